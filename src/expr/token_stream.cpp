/*
 * Serialises an expression tree to a flat byte stream and rebuilds it. StreamWriter walks the tree
 * in pre-order and wraps every field, single bytes included, as a length-prefixed item. It
 * reserves 4-byte offset slots for the children and patches each slot with the stream position
 * just before that child's record is written. StreamReader consumes the items in the same order
 * and rejects any size mismatch, excess depth or leftover bytes. Both sides translate the token
 * kind when the server version is 40500 or lower.
 */
#include "expr/token_stream.h"

#include <cstring>
#include <string>

#include "engine/core/data_engine.h"
#include "expr/expression_parser.h"

namespace kiln {
namespace {

class StreamWriter {
 public:
  explicit StreamWriter(bool old_server) : old_server_(old_server) {}

  void Write(const TExpToken& token) {
    Item(token.text.data(), token.text.size());
    Byte(old_server_ ? KindForOldServer(static_cast<std::uint8_t>(token.kind)) : static_cast<std::uint8_t>(token.kind));
    Byte(token.code);
    Byte(token.optimisation_level);
    Item(token.column_name.data(), token.column_name.size());
    Fixed<std::int16_t>(token.field_number);
    Fixed<std::uint32_t>(token.value_size);
    // Exactly value_size bytes are written, padded with zeros when the token holds fewer, because
    // the reader requires the value item to equal the declared size.
    std::vector<std::uint8_t> value(token.value_size, 0);
    std::size_t stored = std::min<std::size_t>(token.value.size(), token.value_size);
    if (stored > 0) std::memcpy(value.data(), token.value.data(), stored);
    Item(value.data(), value.size());
    Byte(token.null_flag ? 1 : 0);
    Fixed<std::int32_t>(token.partial_length);
    Byte(token.flag);
    Byte(token.spare);
    Byte(token.value_type);
    Byte(token.value_subtype);
    Byte(token.scale);
    // Slots are reserved before any child is written, so the record's layout is fixed; the patches
    // then fill in the offsets.
    std::size_t first_slot = Placeholder();
    std::size_t second_slot = Placeholder();
    Fixed<std::uint32_t>(static_cast<std::uint32_t>(token.arguments.size()));
    std::size_t argument_slot = Placeholder();
    // Patching right before the recursive Write stores the child's starting offset. Only the first
    // argument's offset is kept, since the arguments follow one another.
    if (token.first) Patch(first_slot), Write(*token.first);
    if (token.second) Patch(second_slot), Write(*token.second);
    for (std::size_t i = 0; i < token.arguments.size(); ++i) {
      if (i == 0) Patch(argument_slot);
      Write(*token.arguments[i]);
    }
  }

  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  void Length(std::size_t length) {
    auto value = static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void Item(const void* data, std::size_t size) {
    Length(size);
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void Byte(std::uint8_t value) { Item(&value, 1); }
  template <typename T>
  void Fixed(T value) {
    std::uint8_t little[sizeof(T)];
    // Going through the unsigned type keeps negative values as their two's-complement bytes, which
    // the reader casts back.
    auto bits = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    for (std::size_t i = 0; i < sizeof(T); ++i) little[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Item(little, sizeof(T));
  }
  // A 4-byte offset item filled in once the child's position is known.
  std::size_t Placeholder() {
    Fixed<std::uint32_t>(0);
    // Points at the 4 data bytes, after the item's own length prefix.
    return bytes_.size() - 4;
  }
  void Patch(std::size_t slot) {
    auto offset = static_cast<std::uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i) bytes_[slot + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  }

  bool old_server_;
  std::vector<std::uint8_t> bytes_;
};

class StreamReader {
 public:
  StreamReader(std::span<const std::uint8_t> stream, bool old_server, TDataEngine& engine)
      : stream_(stream), old_server_(old_server), engine_(engine) {}

  std::unique_ptr<TExpToken> ReadTree() {
    auto root = Read(1);
    // Anything after the root's subtree makes the stream invalid.
    if (pos_ != stream_.size()) Invalid();
    return root;
  }

 private:
  [[noreturn]] void Invalid() { engine_.RaiseError(KILN_REMOTEINVREQUEST); }

  std::span<const std::uint8_t> Item() {
    // pos_ never passes the stream size, so these subtractions cannot wrap, and the checks come
    // before each read.
    if (stream_.size() - pos_ < 4) Invalid();
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(stream_[pos_ + i]) << (8 * i);
    pos_ += 4;
    if (stream_.size() - pos_ < length) Invalid();
    auto item = stream_.subspan(pos_, length);
    pos_ += length;
    return item;
  }
  std::string Text() {
    auto item = Item();
    return {reinterpret_cast<const char*>(item.data()), item.size()};
  }
  template <typename T>
  T Fixed() {
    auto item = Item();
    // Each fixed field must have exactly its own width; a 1-byte item read as a 4-byte field is
    // rejected.
    if (item.size() != sizeof(T)) Invalid();
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(item[i]) << (8 * i);
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
  }

  std::unique_ptr<TExpToken> Read(std::uint32_t level) {
    // Depth is checked before any allocation, so a deeply nested stream fails here instead of
    // recursing without bound.
    if (level > kMaxExpressionHeight) Invalid();
    auto token = std::make_unique<TExpToken>();
    token->text = Text();
    auto kind = Fixed<std::uint8_t>();
    token->kind = static_cast<TokenKind>(old_server_ ? KindFromOldServer(kind) : kind);
    token->code = Fixed<std::uint8_t>();
    token->optimisation_level = Fixed<std::uint8_t>();
    token->column_name = Text();
    token->field_number = Fixed<std::int16_t>();
    std::uint32_t value_size = Fixed<std::uint32_t>();
    auto value = Item();
    if (value.size() != value_size) Invalid();
    token->SetValueSize(value_size);
    if (value_size > 0) std::memcpy(token->value.data(), value.data(), value_size);
    token->null_flag = Fixed<std::uint8_t>() != 0;
    token->partial_length = Fixed<std::int32_t>();
    token->flag = Fixed<std::uint8_t>();
    token->spare = Fixed<std::uint8_t>();
    token->value_type = Fixed<std::uint8_t>();
    token->value_subtype = Fixed<std::uint8_t>();
    token->scale = Fixed<std::uint8_t>();
    // Offsets serve only as presence flags here: a nonzero offset means that child follows.
    bool has_first = Fixed<std::uint32_t>() != 0;
    bool has_second = Fixed<std::uint32_t>() != 0;
    std::uint32_t argument_count = Fixed<std::uint32_t>();
    bool has_arguments = Fixed<std::uint32_t>() != 0;
    // Argument count and first-argument offset must agree: both zero, or both nonzero.
    if (has_arguments != (argument_count > 0)) Invalid();
    std::unique_ptr<TExpToken> first, second;
    if (has_first) first = Read(level + 1);
    if (has_second) second = Read(level + 1);
    token->SetOperands(std::move(first), std::move(second));
    // Every record takes well over 4 bytes, so the count cannot outrun the stream.
    if (argument_count > (stream_.size() - pos_) / 4) Invalid();
    for (std::uint32_t i = 0; i < argument_count; ++i) token->AddArgument(Read(level + 1));
    return token;
  }

  std::span<const std::uint8_t> stream_;
  std::size_t pos_ = 0;
  bool old_server_;
  TDataEngine& engine_;
};

}  // namespace

std::vector<std::uint8_t> WriteTokenStream(const TExpToken& root, std::int32_t server_version) {
  // 40500 and lower use the old kind numbers; 40501 and up send the kinds as they are.
  StreamWriter writer(server_version <= kLastOldKindServerVersion);
  writer.Write(root);
  return writer.Take();
}

std::unique_ptr<TExpToken> ReadTokenStream(std::span<const std::uint8_t> stream, std::int32_t server_version,
                                           TDataEngine& engine) {
  StreamReader reader(stream, server_version <= kLastOldKindServerVersion, engine);
  return reader.ReadTree();
}

}  // namespace kiln
