// The cursor requests that move the cursor or read through it: 180 to 260 and
// 330 to 380.
#include <algorithm>

#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"

#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

// A block of next/prior groups is cut to what a reply of this size holds.
constexpr std::size_t kMaxBlockReplyBytes = std::size_t{16} << 20;
// Per group beside the record and the bookmark: item counts and the fixed items.
constexpr std::size_t kGroupOverhead = 96;

// The length comes from the cursor's record size, not from the request, so the buffer that
// GetCurrent fills or Locate compares has this cursor's record width.
std::vector<std::uint8_t> NeedRecord(TRemoteMessageReader& request, const TDataCursor& cursor) {
  return NeedBytes(request, cursor.RecordSize());
}

// Key buffers for Find and SetRange take the current index's key length; physical order has no
// index layout, so the request is refused there before any key is read.
std::size_t KeyLengthOf(TRemoteMessageReader& request, const TDataCursor& cursor) {
  if (cursor.CurrentIndex() == kPhysicalOrder) RefuseRequest(request.Code(), "the cursor is in physical order");
  return cursor.KeyLayoutOf(cursor.CurrentIndex()).KeyLength();
}

// Items are read in wire order and the cursor is lined up only after all of them are read, the
// order every positioned handler here keeps.
void SelectIndex(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TRemotePosition position = NeedPosition(request);
  std::string name = NeedText(request);
  LineUp(twin, position);
  twin.cursor->SelectIndexByName(name);
  WriteStateOf(reply, *twin.cursor);
}

// The second handle sits between the two positions and must have a table open. Tables are compared
// by object address, and each cursor is lined up with its own client position before the move.
void GotoCursor(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                TRemoteMessageBuilder& reply) {
  TRemotePosition position = NeedPosition(request);
  TCursorTwin& other = NeedCursor(context, request, true);
  TRemotePosition other_position = NeedPosition(request);
  if (&other.cursor->Table() != &twin.cursor->Table()) RefuseRequest(request.Code(), "the cursors are on different tables");
  LineUp(twin, position);
  LineUp(other, other_position);
  twin.cursor->GotoCursor(*other.cursor);
  WriteStateOf(reply, *twin.cursor);
}

void ReadCurrent(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TRemotePosition position = NeedPosition(request);
  // The client sends a full record image that GetCurrent fills; the reply order is result, state,
  // record.
  std::vector<std::uint8_t> record = NeedRecord(request, *twin.cursor);
  bool check = NeedFlag(request);
  LineUp(twin, position);
  std::uint16_t result = twin.cursor->GetCurrent(record, check);
  reply.AddNumber<std::uint16_t>(result);
  WriteStateOf(reply, *twin.cursor);
  reply.AddValue(record);
}

// Groups of result, state and record, up to the block size and through the first
// result that is not 0.
void Step(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply, bool forward) {
  TRemotePosition position = NeedPosition(request);
  std::int32_t block_size = Need<std::int32_t>(request);
  // A block size below 1 is refused, so at least one group is always sent.
  if (block_size < 1) RefuseRequest(request.Code(), "the block size is below 1");
  TDataCursor& cursor = *twin.cursor;
  std::size_t group_bytes = cursor.RecordSize() + cursor.BookmarkSize() + kGroupOverhead;
  // With a 1000-byte record and an 8-byte bookmark a group takes 1104 bytes, and 16777216 / 1104
  // gives 15196, so a request for 50000 groups gets 15196. A group larger than the limit divides
  // to 0, and max keeps one group.
  std::size_t groups = std::min<std::size_t>(static_cast<std::size_t>(block_size),
                                             std::max<std::size_t>(1, kMaxBlockReplyBytes / group_bytes));
  LineUp(twin, position);
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (std::size_t group = 0; group < groups; ++group) {
    std::uint16_t result = forward ? cursor.Next(record) : cursor.Prior(record);
    reply.AddNumber<std::uint16_t>(result);
    WriteStateOf(reply, cursor);
    reply.AddValue(record);
    // A nonzero result ends the block after its own group is added, so the group that stopped the
    // walk is always the last one.
    if (result != 0) break;
  }
  // The client may take fewer groups than were sent: its next positioned request
  // says where it stands.
  if (block_size > 1) twin.in_step = false;
}

// No position is read: the bookmark alone decides where the cursor goes, and in_step is then set
// true as after First, Last and SetRecNo.
void GotoBookmark(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  std::vector<std::uint8_t> bookmark = NeedBytes(request, twin.cursor->BookmarkSize());
  bool nearest = NeedFlag(request);
  NeedFlag(request);  // skip the read section: the server's cursor decides that itself
  bool found = twin.cursor->GotoBookmark(bookmark, nearest);
  twin.in_step = true;
  reply.AddNumber<std::uint8_t>(found);
  WriteStateOf(reply, *twin.cursor);
}

// The record is read after the move and only when asked. The reply is the found byte, the state,
// and then the record only if the client's own flag asked for it.
void FoundReply(TDataCursor& cursor, bool found, bool record_wanted, TRemoteMessageBuilder& reply) {
  std::vector<std::uint8_t> record(cursor.RecordSize());
  if (record_wanted) cursor.GetCurrent(record);
  reply.AddNumber<std::uint8_t>(found);
  WriteStateOf(reply, cursor);
  if (record_wanted) reply.AddValue(record);
}

void FindKey(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRemotePosition position = NeedPosition(request);
  std::vector<std::uint8_t> key = NeedBytes(request, KeyLengthOf(request, cursor));
  std::int32_t field_count = Need<std::int32_t>(request);
  bool nearest = NeedFlag(request);
  std::int16_t partial_length = Need<std::int16_t>(request);
  bool record_wanted = NeedFlag(request);
  int key_fields = cursor.IndexDescriptorOf(cursor.CurrentIndex()).field_count;
  // The field count may run from 0 to the index's field count, and the partial length from 0 to
  // one less than the key length: with a 20-byte key, 19 passes and 20 is refused.
  if (field_count < 0 || field_count > key_fields || partial_length < 0 ||
      static_cast<std::size_t>(partial_length) >= key.size()) {
    RefuseRequest(request.Code(), "the field count or partial length does not fit the index");
  }
  LineUp(twin, position);
  bool found = cursor.GotoKey(true, key, field_count, partial_length, nearest);
  FoundReply(cursor, found, record_wanted, reply);
}

// Field numbers travel as 128 16-bit numbers, the first `count` of them used.
constexpr std::size_t kLocateFieldSlots = 128;

// Wire order: position, count, 128 two-byte field-number slots, a record-sized image holding the
// values, the options byte, a partial length, and the record flag.
void Locate(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRemotePosition position = NeedPosition(request);
  std::uint16_t count = Need<std::uint16_t>(request);
  std::vector<std::uint8_t> numbers = NeedBytes(request, kLocateFieldSlots * 2);
  std::vector<std::uint8_t> values = NeedRecord(request, cursor);
  std::uint8_t options = Need<std::uint8_t>(request);
  Need<std::int16_t>(request);  // partial length: a partial locate compares whole values' beginnings
  bool record_wanted = NeedFlag(request);
  int field_total = static_cast<int>(std::as_const(cursor.Table().DataFile()).Fields().size());
  if (count == 0 || count > kLocateFieldSlots) RefuseRequest(request.Code(), "the field count does not fit");
  std::vector<int> fields;
  for (std::size_t at = 0; at < count; ++at) {
    // Low byte first, and shift binds tighter than OR: bytes 5, 0 give field 5 and bytes 0, 1 give
    // 256. Numbers are 1-based, so 0 or anything past the table's last field is refused.
    int number = numbers[2 * at] | numbers[2 * at + 1] << 8;
    if (number < 1 || number > field_total) RefuseRequest(request.Code(), "a field number names no field");
    fields.push_back(number);
  }
  LineUp(twin, position);
  // Bit 0 asks for a case-insensitive compare and bit 1 for a partial one; options 3 sets both,
  // and other bits are ignored.
  bool found = cursor.Locate(fields, values, {.case_insensitive = (options & 1) != 0, .partial = (options & 2) != 0});
  FoundReply(cursor, found, record_wanted, reply);
}

void SetRange(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRemotePosition position = NeedPosition(request);
  std::size_t key_length = KeyLengthOf(request, cursor);
  std::vector<std::uint8_t> start = NeedKey(request, key_length, true);
  std::int32_t start_fields = Need<std::int32_t>(request);
  std::vector<std::uint8_t> end = NeedKey(request, key_length, true);
  std::int32_t end_fields = Need<std::int32_t>(request);
  int key_fields = cursor.IndexDescriptorOf(cursor.CurrentIndex()).field_count;
  // Each end may name from 0 up to the index's field count; the reply is the state alone, with no
  // record.
  if (start_fields < 0 || start_fields > key_fields || end_fields < 0 || end_fields > key_fields) {
    RefuseRequest(request.Code(), "a field count does not fit the index");
  }
  LineUp(twin, position);
  cursor.SetRange(true, start, start_fields, end, end_fields);
  WriteStateOf(reply, cursor);
}

// Requests of a position alone, then one operation and the state.
template <typename Operation>
void Positioned(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply, Operation operation) {
  // Refresh and range reset send only a position; the operation runs after LineUp.
  TRemotePosition position = NeedPosition(request);
  LineUp(twin, position);
  operation(*twin.cursor);
  WriteStateOf(reply, *twin.cursor);
}

}  // namespace

// Returns false for codes it does not serve, so ServeCursorRequest offers them to the next group;
// that caller has already demanded an open table.
bool ServeCursorNavigation(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                           TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  switch (request.Code()) {
    case REQUEST_SETINDEXNAME:
      SelectIndex(twin, request, reply);
      return true;
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
      // Going to an end needs no position, so there is no LineUp, and in_step is set true
      // directly.
      request.Code() == REQUEST_SETTOBEGIN ? cursor.First() : cursor.Last();
      twin.in_step = true;
      WriteStateOf(reply, cursor);
      return true;
    case REQUEST_SETTORECNO:
      cursor.SetRecNo(Need<std::int32_t>(request));
      twin.in_step = true;
      WriteStateOf(reply, cursor);
      return true;
    case REQUEST_SETTOCURSOR:
      GotoCursor(context, twin, request, reply);
      return true;
    case REQUEST_GETCURRECORD:
      ReadCurrent(twin, request, reply);
      return true;
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
      Step(twin, request, reply, request.Code() == REQUEST_GETNEXTRECORD);
      return true;
    case REQUEST_REFRESH:
      Positioned(twin, request, reply, [](TDataCursor& c) { c.Resync(); });
      return true;
    case REQUEST_SETTOBOOKMARK:
      GotoBookmark(twin, request, reply);
      return true;
    case REQUEST_FIND:
      FindKey(twin, request, reply);
      return true;
    case REQUEST_LOCATE:
      Locate(twin, request, reply);
      return true;
    case REQUEST_SETRANGE:
      SetRange(twin, request, reply);
      return true;
    case REQUEST_RESETRANGE:
      Positioned(twin, request, reply, [](TDataCursor& c) { c.CancelRange(); });
      return true;
    default:
      return false;
  }
}

}  // namespace kiln
