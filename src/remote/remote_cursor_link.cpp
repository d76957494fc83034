/*
 * Client half of a server cursor. Each method builds one request through a TRemoteExchange, and
 * BeginCursorRequest puts the handle and, for most requests, the client's position at its head.
 * The method then runs the request and copies back the server's cursor state through TakeState or
 * ReadGroup. Open must come first: it creates the server handle once, opens the table, and
 * registers the opening with the database link. It also caches the description, record size and
 * decoded fields before taking the initial state and slot. Next and Prior keep a multi-record
 * reply in reply_copy_ and hand out one group per call. edit_lock_ records the lock a checked
 * GetCurrent takes under the pessimistic protocol.
 */
#include "remote/remote_cursor_link.h"

#include <algorithm>

#include "engine/table/record_rules.h"
#include "remote/remote_request_names.h"

namespace kiln {

namespace {

constexpr std::size_t kLocateFieldNumbersSize = 256;
// Servers before this version take a zero byte before the cost estimation flag.
constexpr std::int64_t kRemoteFilterZeroByteBefore = 41100;
// Servers from this version send the time an activation took.
constexpr std::int64_t kRemoteActivationTimeVersion = 40600;

}  // namespace

// A block size of 0 becomes 1, so Step always asks for at least one record; SetBlockSize applies
// the same rule.
TRemoteCursorLink::TRemoteCursorLink(TRemoteDatabaseLink& database, std::uint32_t block_size)
    : database_(database), connection_(database.Connection()), block_size_(block_size == 0 ? 1 : block_size) {}

// Close must run before Free: Close sends handle_, and Free zeroes it. A throw from Close skips
// Free, and any exception is swallowed because a destructor must not throw.
TRemoteCursorLink::~TRemoteCursorLink() {
  try {
    Close();
    Free();
  } catch (...) {
    // The server frees its cursor with the session.
  }
}

// Reopening closes the current table first. The server handle is created only when none exists and
// is reused across later opens.
void TRemoteCursorLink::Open(const std::string& table, bool exclusive, bool read_only) {
  Close();
  if (handle_ == 0) {
    TRemoteExchange exchange(connection_, REQUEST_CREATECURSOR);
    exchange.Request().AddNumber(database_.Handle());
    handle_ = exchange.Take(exchange.Run().ReadNumber<std::int32_t>());
  }
  TRemoteExchange exchange(connection_, REQUEST_OPENCURSOR);
  exchange.Request().AddNumber(handle_);
  exchange.Request().AddValue(table);
  exchange.Request().AddNumber<std::uint8_t>(exclusive);
  exchange.Request().AddNumber<std::uint8_t>(read_only);
  TRemoteMessageReader& reply = exchange.Run();
  // From here the server counts the opening: so does the database, whatever follows.
  bool described = database_.TableOpened(table);
  table_ = table;
  open_ = true;
  if (described) {
    database_.KeepDescription(table, exchange.Take(ReadTableDescription(reply, connection_.ServerVersion())));
  }
  // Null means neither this reply nor an earlier opening left a description for the table, which
  // is treated as a malformed reply.
  description_ = database_.DescriptionOf(table);
  if (description_ == nullptr) connection_.RaiseMalformed();
  // The record size from the data header bounds records that are sent, received and blanked.
  record_size_ = TTableHeader::Decode(description_->data_header).record_size;
  fields_.clear();
  for (const TFieldDefinitionImage& image : description_->fields) fields_.push_back(DecodeFieldDefinition(image));
  // Any one of the request, the two description flags or disabled locking in the database makes
  // the cursor read only.
  read_only_ = read_only || description_->read_only || description_->read_only_by_attribute ||
               database_.LockingDisabled();
  // The state and the selected slot follow the description in the reply, so they must be taken
  // after it.
  state_ = exchange.Take(ReadCursorState(reply));
  slot_ = exchange.Take(reply.ReadNumber<std::uint8_t>());
  edit_lock_ = 0;
  // Drops groups left from a previous table so Next cannot hand them out.
  reply_copy_.reset();
}

void TRemoteCursorLink::Close() {
  if (!open_) return;
  // Local state and the database's count are cleared before the request runs, so they stay
  // consistent even if the close request fails.
  open_ = false;
  edit_lock_ = 0;
  reply_copy_.reset();
  database_.TableClosed(table_);
  description_ = nullptr;
  record_size_ = 0;
  TRemoteExchange exchange(connection_, REQUEST_CLOSECURSOR);
  exchange.Request().AddNumber(handle_);
  exchange.Run();
}

void TRemoteCursorLink::Free() {
  if (handle_ == 0) return;
  std::int32_t handle = handle_;
  // Zeroed before the request: a failing free is not retried, and the next Open creates a fresh
  // server cursor.
  handle_ = 0;
  TRemoteExchange exchange(connection_, REQUEST_FREECURSOR);
  exchange.Request().AddNumber(handle);
  exchange.Run();
}


TRemotePosition TRemoteCursorLink::Position() const { return {state_.bookmark, state_.bof, state_.eof}; }

// Step drops the copy itself before a new next or prior request, so only other codes need to drop
// it here.
void TRemoteCursorLink::BeginCursorRequest(TRemoteExchange& exchange, bool with_position) {
  if (exchange.Request().Code() != REQUEST_GETNEXTRECORD && exchange.Request().Code() != REQUEST_GETPRIORRECORD) {
    reply_copy_.reset();
  }
  exchange.Request().AddNumber(handle_);
  // Moves that set the position outright (first, last, record number, bookmark) and the BLOB,
  // flush and unlock requests send no position.
  if (with_position) WritePosition(exchange.Request(), Position());
}

void TRemoteCursorLink::TakeState(TRemoteExchange& exchange) { state_ = exchange.Take(ReadCursorState(exchange.Reply())); }

// The shared shape for requests whose reply is just a cursor state. `items` appends any arguments
// after the handle and position.
void TRemoteCursorLink::SimpleMove(std::uint16_t code, bool with_position,
                                   const std::function<void(TRemoteMessageBuilder&)>& items) {
  TRemoteExchange exchange(connection_, code);
  BeginCursorRequest(exchange, with_position);
  if (items) items(exchange.Request());
  exchange.Run();
  TakeState(exchange);
}

void TRemoteCursorLink::SelectIndex(const std::string& name) {
  SimpleMove(REQUEST_SETINDEXNAME, true, [&](TRemoteMessageBuilder& request) { request.AddValue(name); });
}

void TRemoteCursorLink::First() { SimpleMove(REQUEST_SETTOBEGIN, false); }

void TRemoteCursorLink::Last() { SimpleMove(REQUEST_SETTOEND, false); }

void TRemoteCursorLink::SetRecNo(std::int32_t number) {
  SimpleMove(REQUEST_SETTORECNO, false, [&](TRemoteMessageBuilder& request) { request.AddNumber(number); });
}

void TRemoteCursorLink::CancelRange() { SimpleMove(REQUEST_RESETRANGE, true); }

void TRemoteCursorLink::Resync() { SimpleMove(REQUEST_REFRESH, true); }

void TRemoteCursorLink::LockTable() { SimpleMove(REQUEST_LOCKTABLE, false); }

void TRemoteCursorLink::SetRange(std::span<const std::uint8_t> start_key, std::int32_t start_fields,
                                 std::span<const std::uint8_t> end_key, std::int32_t end_fields) {
  SimpleMove(REQUEST_SETRANGE, true, [&](TRemoteMessageBuilder& request) {
    request.AddValue(start_key);
    request.AddNumber(start_fields);
    request.AddValue(end_key);
    request.AddNumber(end_fields);
  });
}

// A record may be at most max(buffer, record size) bytes, and only what fits the buffer is copied.
// With a record size of 100 and an 80-byte buffer, 100 bytes are accepted and cut to 80, while 101
// bytes are malformed.
void TRemoteCursorLink::ReadRecordInto(TRemoteMessageReader& reply, std::span<std::uint8_t> buffer) {
  std::optional<std::span<const std::uint8_t>> record = reply.ReadValue();
  if (!record || record->size() > std::max(buffer.size(), RecordSize())) connection_.RaiseMalformed();
  std::copy_n(record->begin(), std::min(record->size(), buffer.size()), buffer.begin());
}

// A full blank record needs a buffer of at least RecordSize and decoded fields. Only its first
// RecordSize bytes are initialised; otherwise the whole buffer is zeroed.
void TRemoteCursorLink::FillBlank(std::span<std::uint8_t> buffer) const {
  if (buffer.size() >= RecordSize() && !fields_.empty()) {
    InitRecord(buffer.first(RecordSize()), fields_, TValueSources::System());
  } else {
    std::fill(buffer.begin(), buffer.end(), 0);
  }
}

std::uint16_t TRemoteCursorLink::ReadGroup(TRemoteMessageReader& reply, std::span<std::uint8_t> buffer) {
  std::optional<std::uint16_t> result = reply.ReadNumber<std::uint16_t>();
  // The state is read only if the result was present, so a group cut short at either item is
  // malformed.
  std::optional<TRemoteCursorState> state = result ? ReadCursorState(reply) : std::nullopt;
  if (!state) connection_.RaiseMalformed();
  state_ = std::move(*state);
  if (*result == 0) {
    ReadRecordInto(reply, buffer);
  } else {
    // A failed group still carries a record item. It is consumed so the next group in a cached
    // reply starts aligned.
    if (!reply.ReadValue()) connection_.RaiseMalformed();
    FillBlank(buffer);
  }
  return *result;
}

std::uint16_t TRemoteCursorLink::GetCurrent(std::span<std::uint8_t> buffer, bool check) {
  TRemoteExchange exchange(connection_, REQUEST_GETCURRECORD);
  BeginCursorRequest(exchange, true);
  // The record sent is exactly RecordSize: with a record size of 100 and a 60-byte buffer, it is
  // 60 copied bytes and 40 zeros.
  std::vector<std::uint8_t> sent(RecordSize(), 0);
  std::copy_n(buffer.begin(), std::min(buffer.size(), sent.size()), sent.begin());
  exchange.Request().AddValue(sent);
  exchange.Request().AddNumber<std::uint8_t>(check);
  std::uint16_t result = ReadGroup(exchange.Run(), buffer);
  // Only a successful checked read under the pessimistic protocol notes the lock, at the physical
  // position the server just reported.
  if (result == 0 && check && pessimistic_) edit_lock_ = state_.physical_position;
  return result;
}

std::uint16_t TRemoteCursorLink::Step(std::uint16_t code, std::span<std::uint8_t> buffer) {
  // The cached groups are used only for the same direction while unread groups remain; a Prior
  // after a Next discards them and asks the server again.
  if (reply_copy_ && reply_copy_code_ == code && !reply_copy_->AtEnd()) return ReadGroup(*reply_copy_, buffer);
  reply_copy_.reset();
  TRemoteExchange exchange(connection_, code);
  BeginCursorRequest(exchange, true);
  exchange.Request().AddNumber(block_size_);
  // A copy of the reader is kept so later calls with the same code can continue reading groups
  // after this exchange ends.
  reply_copy_ = exchange.Run();
  reply_copy_code_ = code;
  return ReadGroup(*reply_copy_, buffer);
}

std::uint16_t TRemoteCursorLink::Next(std::span<std::uint8_t> buffer) { return Step(REQUEST_GETNEXTRECORD, buffer); }

std::uint16_t TRemoteCursorLink::Prior(std::span<std::uint8_t> buffer) { return Step(REQUEST_GETPRIORRECORD, buffer); }

// Reply order: found flag, then state, then a record item only when the request asked for one.
// Callers must send that request flag to match `record_out`.
bool TRemoteCursorLink::ReadFound(TRemoteExchange& exchange, std::span<std::uint8_t> record_out) {
  TRemoteMessageReader& reply = exchange.Run();
  bool found = exchange.Take(ReadFlag(reply));
  TakeState(exchange);
  if (!record_out.empty()) ReadRecordInto(reply, record_out);
  return found;
}

bool TRemoteCursorLink::GotoBookmark(std::span<const std::uint8_t> bookmark, bool nearest) {
  TRemoteExchange exchange(connection_, REQUEST_SETTOBOOKMARK);
  BeginCursorRequest(exchange, false);
  exchange.Request().AddValue(bookmark);
  exchange.Request().AddNumber<std::uint8_t>(nearest);
  exchange.Request().AddNumber<std::uint8_t>(0);
  // An empty span, so no record item is read from the reply.
  return ReadFound(exchange, {});
}

bool TRemoteCursorLink::FindKey(std::span<const std::uint8_t> key, std::int32_t field_count, bool nearest,
                                std::uint16_t partial_length, std::span<std::uint8_t> record_out) {
  TRemoteExchange exchange(connection_, REQUEST_FIND);
  BeginCursorRequest(exchange, true);
  exchange.Request().AddValue(key);
  exchange.Request().AddNumber(field_count);
  exchange.Request().AddNumber<std::uint8_t>(nearest);
  exchange.Request().AddNumber(partial_length);
  exchange.Request().AddNumber<std::uint8_t>(!record_out.empty());
  return ReadFound(exchange, record_out);
}

bool TRemoteCursorLink::Locate(const TRemoteLocate& locate, std::span<std::uint8_t> record_out) {
  // Field numbers go as little-endian 16-bit pairs in a fixed 256-byte block, so at most 128
  // fields are sent and the rest are dropped. Field 300 becomes bytes 44 and 1.
  std::vector<std::uint8_t> numbers(kLocateFieldNumbersSize, 0);
  std::size_t count = std::min(locate.field_numbers.size(), kLocateFieldNumbersSize / 2);
  for (std::size_t i = 0; i < count; ++i) {
    numbers[2 * i] = static_cast<std::uint8_t>(locate.field_numbers[i]);
    numbers[2 * i + 1] = static_cast<std::uint8_t>(locate.field_numbers[i] >> 8);
  }
  TRemoteExchange exchange(connection_, REQUEST_LOCATE);
  BeginCursorRequest(exchange, true);
  exchange.Request().AddNumber(static_cast<std::uint16_t>(count));
  exchange.Request().AddValue(numbers);
  exchange.Request().AddValue(locate.values);
  exchange.Request().AddNumber(locate.options);
  exchange.Request().AddNumber(locate.partial_length);
  exchange.Request().AddNumber<std::uint8_t>(!record_out.empty());
  return ReadFound(exchange, record_out);
}

// Request layout: record, an unlock byte only for a modify, reposition, then the BLOB list. The
// list is a count, then per value its handle, release flag and length, with the bytes only if the
// value is non-empty.
void TRemoteCursorLink::Post(std::uint16_t code, std::span<const std::uint8_t> record, std::optional<bool> unlock,
                             bool reposition, std::optional<std::span<const TRemoteBlobValue>> blobs) {
  TRemoteExchange exchange(connection_, code);
  BeginCursorRequest(exchange, true);
  TRemoteMessageBuilder& request = exchange.Request();
  request.AddValue(record);
  if (unlock) request.AddNumber<std::uint8_t>(*unlock);
  request.AddNumber<std::uint8_t>(reposition);
  if (blobs) {
    request.AddNumber(static_cast<std::int32_t>(blobs->size()));
    for (const TRemoteBlobValue& blob : *blobs) {
      request.AddNumber(blob.handle);
      request.AddNumber<std::uint8_t>(blob.release_at_post);
      request.AddNumber(static_cast<std::int32_t>(blob.value.size()));
      // An empty value sends only its length 0, with no bytes item after it.
      if (!blob.value.empty()) request.AddValue(blob.value);
    }
  }
  exchange.Run();
  TakeState(exchange);
}

void TRemoteCursorLink::Insert(std::span<const std::uint8_t> record, bool reposition,
                               std::span<const TRemoteBlobValue> blobs) {
  // An insert carries no unlock byte.
  Post(REQUEST_APPENDRECORD, record, std::nullopt, reposition, blobs);
}

void TRemoteCursorLink::Modify(std::span<const std::uint8_t> record, bool unlock, bool reposition,
                               std::span<const TRemoteBlobValue> blobs) {
  Post(REQUEST_MODIFYRECORD, record, unlock, reposition, blobs);
  // The noted lock is forgotten only when this modify released it.
  if (unlock) edit_lock_ = 0;
}

void TRemoteCursorLink::Delete(std::span<const std::uint8_t> record, bool reposition) {
  Post(REQUEST_DELETERECORD, record, std::nullopt, reposition, std::nullopt);
  edit_lock_ = 0;
}

// The value comes whole with the reply: its length and bytes follow the record
// unless the value is empty.
std::vector<std::uint8_t> TRemoteCursorLink::OpenBlob(int field, std::span<std::uint8_t> record, std::uint8_t mode,
                                                      bool release_at_post) {
  TRemoteExchange exchange(connection_, REQUEST_OPENBLOB);
  BeginCursorRequest(exchange, false);
  exchange.Request().AddNumber(static_cast<std::uint16_t>(field));
  exchange.Request().AddValue(record);
  exchange.Request().AddNumber(mode);
  exchange.Request().AddNumber<std::uint8_t>(0);  // the field list of the table
  exchange.Request().AddNumber<std::uint8_t>(release_at_post);
  TRemoteMessageReader& reply = exchange.Run();
  // The server returns the record with the same width as sent, and it overwrites the caller's
  // record. The BLOB value is empty when the reply ends here or its length is not positive.
  if (!ReadExact(reply, record)) connection_.RaiseMalformed();
  if (reply.AtEnd()) return {};
  std::int32_t length = exchange.Take(reply.ReadNumber<std::int32_t>());
  if (length <= 0) return {};
  std::optional<std::span<const std::uint8_t>> bytes = reply.ReadValue();
  // The bytes item must be exactly as long as the length announced before it.
  if (!bytes || bytes->size() != static_cast<std::size_t>(length)) connection_.RaiseMalformed();
  return {bytes->begin(), bytes->end()};
}

void TRemoteCursorLink::CloseBlob(int field, std::span<const std::uint8_t> record) {
  TRemoteExchange exchange(connection_, REQUEST_FREEBLOB);
  BeginCursorRequest(exchange, false);
  exchange.Request().AddNumber(static_cast<std::uint16_t>(field));
  exchange.Request().AddValue(record);
  exchange.Request().AddNumber<std::uint8_t>(0);  // the field list of the table
  exchange.Request().AddNumber<std::uint8_t>(0);
  exchange.Run();
}

void TRemoteCursorLink::ReleaseBlobs(bool all) {
  TRemoteExchange exchange(connection_, REQUEST_FREEALLBLOBS);
  BeginCursorRequest(exchange, false);
  exchange.Request().AddNumber<std::uint8_t>(all);
  exchange.Run();
}

void TRemoteCursorLink::CancelEdit() {
  TRemoteExchange exchange(connection_, REQUEST_CANCELRECORD);
  BeginCursorRequest(exchange, false);
  exchange.Run();
  edit_lock_ = 0;
}

void TRemoteCursorLink::Flush(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed) {
  TRemoteExchange exchange(connection_, REQUEST_FLUSHBUFFERS);
  BeginCursorRequest(exchange, false);
  // The five flags always go in this fixed order as single bytes.
  for (bool flag : {force, trim, data_changed, index_changed, blob_changed}) {
    exchange.Request().AddNumber<std::uint8_t>(flag);
  }
  exchange.Run();
}

void TRemoteCursorLink::UnlockTable() {
  TRemoteExchange exchange(connection_, REQUEST_UNLOCKTABLE);
  BeginCursorRequest(exchange, false);
  exchange.Run();
}

void TRemoteCursorLink::UnlockRecord(std::int32_t number) {
  TRemoteExchange exchange(connection_, REQUEST_UNLOCKRECORD);
  BeginCursorRequest(exchange, true);
  exchange.Request().AddNumber(number);
  exchange.Run();
  // The noted edit lock is cleared only when the unlocked record is that one.
  if (number == edit_lock_) edit_lock_ = 0;
}

std::int32_t TRemoteCursorLink::AddExpressionFilter(std::span<const std::uint8_t> stream,
                                                   const TRemoteFilterOptions& options) {
  TRemoteExchange exchange(connection_, REQUEST_ADDEXPRFILTER);
  BeginCursorRequest(exchange, false);
  // The stream's length goes as a number and again as the item's own length.
  exchange.Request().AddNumber(static_cast<std::int32_t>(stream.size()));
  exchange.Request().AddValue(stream);
  exchange.Request().AddNumber<std::uint8_t>(1);  // the server owns the tree it builds
  exchange.Request().AddNumber<std::uint8_t>(options.after_expressions);
  // Older servers expect an extra zero byte here, so the layout depends on the announced version.
  if (connection_.ServerVersion() < kRemoteFilterZeroByteBefore) exchange.Request().AddNumber<std::uint8_t>(0);
  exchange.Request().AddNumber<std::uint8_t>(options.estimate_costs);
  TRemoteMessageReader& reply = exchange.Run();
  std::int32_t filter = exchange.Take(reply.ReadNumber<std::int32_t>());
  // Reply order: the filter id, then the optimisation level the server gave it.
  last_filter_level_ = exchange.Take(reply.ReadNumber<std::uint8_t>());
  return filter;
}

void TRemoteCursorLink::FilterRequest(std::uint16_t code, std::int32_t filter) {
  TRemoteExchange exchange(connection_, code);
  BeginCursorRequest(exchange, true);
  exchange.Request().AddNumber(filter);
  TRemoteMessageReader& reply = exchange.Run();
  // Newer servers put the activation time before the state. It is read and discarded so that
  // TakeState finds the state block.
  if (code == REQUEST_ACTIVATEFILTER && connection_.ServerVersion() >= kRemoteActivationTimeVersion) {
    exchange.Take(reply.ReadNumber<double>());
  }
  TakeState(exchange);
}

void TRemoteCursorLink::ActivateFilter(std::int32_t filter) { FilterRequest(REQUEST_ACTIVATEFILTER, filter); }

void TRemoteCursorLink::DeactivateFilter(std::int32_t filter) { FilterRequest(REQUEST_DEACTIVATEFILTER, filter); }

void TRemoteCursorLink::DropFilter(std::int32_t filter) { FilterRequest(REQUEST_DROPFILTER, filter); }

}  // namespace kiln
