/*
 * Writes and reads the position, cursor state and table description blocks. Each Write emits its
 * items in exactly the order the matching Read takes them. Readers chain Take helpers that assign
 * only on success and stop at the first missing or wrongly sized item, returning nullopt. Item
 * counts of a description are not sent: the reader decodes them from headers it has just read.
 * That is why the data header must come before the field definitions and the index header before
 * the descriptors. Both ends must pass the same server version, since it decides whether the
 * password item is present.
 */
#include "remote/remote_cursor_blocks.h"

#include <algorithm>

namespace kiln {

namespace {

// ReadShortText refuses a longer item as malformed.
constexpr std::size_t kMaxShortText = 255;

// Leaves `into` untouched when the number is missing, and returns a bool so calls can chain with
// && and stop at the first failure.
template <typename T>
bool Take(TRemoteMessageReader& message, T& into) {
  std::optional<T> value = message.ReadNumber<T>();
  if (value) into = *value;
  return value.has_value();
}

bool TakeFlag(TRemoteMessageReader& message, bool& into) {
  std::optional<bool> value = ReadFlag(message);
  if (value) into = *value;
  return value.has_value();
}

// An item longer than kRemoteMaxBookmarkSize fails before anything is copied, so `into` keeps its
// old contents.
bool TakeBookmark(TRemoteMessageReader& message, std::vector<std::uint8_t>& into) {
  std::optional<std::span<const std::uint8_t>> value = message.ReadValue();
  if (!value || value->size() > kRemoteMaxBookmarkSize) return false;
  into.assign(value->begin(), value->end());
  return true;
}

template <std::size_t N>
bool TakeImage(TRemoteMessageReader& message, std::array<std::uint8_t, N>& into) {
  return ReadExact(message, into);
}

// Resizes to `count` first, then reads one image per element in order; all_of stops at the first
// image of the wrong width.
template <std::size_t N>
bool TakeImages(TRemoteMessageReader& message, std::size_t count, std::vector<std::array<std::uint8_t, N>>& into) {
  into.resize(count);
  return std::all_of(into.begin(), into.end(), [&](auto& image) { return TakeImage(message, image); });
}

}  // namespace

// The width must match exactly: an 8-byte `into` refuses a 7- or 9-byte item.
bool ReadExact(TRemoteMessageReader& message, std::span<std::uint8_t> into) {
  std::optional<std::span<const std::uint8_t>> value = message.ReadValue();
  if (!value || value->size() != into.size()) return false;
  std::copy(value->begin(), value->end(), into.begin());
  return true;
}

// Any nonzero byte reads as true; the writers here send 0 or 1.
std::optional<bool> ReadFlag(TRemoteMessageReader& message) {
  std::optional<std::uint8_t> value = message.ReadNumber<std::uint8_t>();
  if (!value) return std::nullopt;
  return *value != 0;
}

std::optional<std::string> ReadShortText(TRemoteMessageReader& message) {
  std::optional<std::span<const std::uint8_t>> value = message.ReadValue();
  if (!value || value->size() > kMaxShortText) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// The bookmark goes first, then one byte per flag; ReadPosition takes the same three items in this
// order.
void WritePosition(TRemoteMessageBuilder& message, const TRemotePosition& position) {
  message.AddValue(position.bookmark);
  message.AddNumber<std::uint8_t>(position.bof);
  message.AddNumber<std::uint8_t>(position.eof);
}

std::optional<TRemotePosition> ReadPosition(TRemoteMessageReader& message) {
  TRemotePosition position;
  if (!TakeBookmark(message, position.bookmark) || !TakeFlag(message, position.bof) ||
      !TakeFlag(message, position.eof)) {
    return std::nullopt;
  }
  return position;
}

// This order is the contract with ReadCursorState: a new field must be added to both at the same
// place.
void WriteCursorState(TRemoteMessageBuilder& message, const TRemoteCursorState& state) {
  message.AddNumber(state.logical_position);
  message.AddNumber(state.physical_position);
  message.AddNumber(state.visible_count);
  message.AddNumber(state.physical_count);
  message.AddNumber(state.last_auto_inc);
  message.AddNumber(state.last_updated);
  message.AddNumber(state.record_count);
  message.AddValue(state.bookmark);
  message.AddNumber<std::uint8_t>(state.bof);
  message.AddNumber<std::uint8_t>(state.eof);
}

std::optional<TRemoteCursorState> ReadCursorState(TRemoteMessageReader& message) {
  TRemoteCursorState state;
  bool whole = Take(message, state.logical_position) && Take(message, state.physical_position) &&
               Take(message, state.visible_count) && Take(message, state.physical_count) &&
               Take(message, state.last_auto_inc) && Take(message, state.last_updated) &&
               Take(message, state.record_count) && TakeBookmark(message, state.bookmark) &&
               TakeFlag(message, state.bof) && TakeFlag(message, state.eof);
  if (!whole) return std::nullopt;
  return state;
}

void WriteTableDescription(TRemoteMessageBuilder& message, const TRemoteTableDescription& description,
                           std::int64_t server_version) {
  message.AddNumber<std::uint8_t>(description.read_only);
  message.AddNumber<std::uint8_t>(description.read_only_by_attribute);
  message.AddValue(description.data_header);
  // Without the version check on both sides, the reader would take the password as the first field
  // definition and misalign every later item.
  if (server_version >= kRemotePasswordInDescriptionVersion) message.AddValue(description.password);
  // No count precedes the fields; the reader derives it from the data header's field count.
  for (const TFieldDefinitionImage& field : description.fields) message.AddValue(field);
  message.AddValue(description.index_header);
  for (const TIndexDescriptorImage& index : description.indexes) message.AddValue(index);
  message.AddValue(description.blob_header);
}

std::optional<TRemoteTableDescription> ReadTableDescription(TRemoteMessageReader& message,
                                                            std::int64_t server_version) {
  TRemoteTableDescription description;
  if (!TakeFlag(message, description.read_only) || !TakeFlag(message, description.read_only_by_attribute) ||
      !TakeImage(message, description.data_header)) {
    return std::nullopt;
  }
  if (server_version >= kRemotePasswordInDescriptionVersion) {
    std::optional<std::string> password = ReadShortText(message);
    if (!password) return std::nullopt;
    description.password = std::move(*password);
  }
  // The count is checked against kMaxFieldCount before TakeImages resizes the vector to it.
  int field_count = TTableHeader::Decode(description.data_header).field_count;
  if (field_count > kMaxFieldCount || !TakeImages(message, field_count, description.fields) ||
      !TakeImage(message, description.index_header)) {
    return std::nullopt;
  }
  int secondary_count = TIndexHeader::Decode(description.index_header).secondary_count;
  // Slots 0..n plus slot 31 make n+2 descriptors: a header with 3 secondaries yields 5 items
  // (slots 0, 1, 2, 3 and 31).
  if (secondary_count > kMaxSecondaryIndexes ||
      !TakeImages(message, static_cast<std::size_t>(secondary_count) + 2, description.indexes) ||
      !TakeImage(message, description.blob_header)) {
    return std::nullopt;
  }
  return description;
}

}  // namespace kiln
