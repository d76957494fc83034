// The record blocks: reads 1270 to 1320 (several records, with their bookmarks, in
// one reply), the refresh of a block 1330 and the delete of a block 1360.
#include <algorithm>

#include "access/engine_error.h"

#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

// Upper bound on the records plus bookmarks of one block: 16 MiB.
constexpr std::size_t kMaxBlockBytes = std::size_t{16} << 20;

struct TRecordBlock {
  std::size_t count = 0;  // slots asked for
  std::size_t read = 0;
  std::uint16_t result = 0;
  std::vector<std::uint8_t> records;
  std::vector<std::uint8_t> bookmarks;
};

std::size_t NeedCount(TRemoteMessageReader& request, const TDataCursor& cursor) {
  std::int32_t count = Need<std::int32_t>(request);
  std::size_t slot_bytes = cursor.RecordSize() + cursor.BookmarkSize();
  // Dividing instead of multiplying keeps count times slot size from overflowing. Example:
  // 1000-byte records and 8-byte bookmarks give 1008-byte slots, so at most 16644 records.
  if (count < 1 || static_cast<std::size_t>(count) > kMaxBlockBytes / slot_bytes) {
    RefuseRequest(request.Code(), "the record count is below 1 or more than a reply holds");
  }
  return static_cast<std::size_t>(count);
}

TRecordBlock EmptyBlock(const TDataCursor& cursor, std::size_t count) {
  TRecordBlock block;
  block.count = count;
  // Zero-filled, so slots left unread go out as zeros.
  block.records.assign(count * cursor.RecordSize(), 0);
  block.bookmarks.assign(count * cursor.BookmarkSize(), 0);
  return block;
}

// Puts the cursor's current record and bookmark into slot `slot`.
void Keep(TDataCursor& cursor, TRecordBlock& block, std::size_t slot, std::span<const std::uint8_t> record) {
  std::copy(record.begin(), record.end(), block.records.begin() + static_cast<std::ptrdiff_t>(slot * cursor.RecordSize()));
  std::vector<std::uint8_t> bookmark = cursor.GetBookmark();
  // Padding or cutting to BookmarkSize keeps every slot the same width.
  bookmark.resize(cursor.BookmarkSize());
  std::copy(bookmark.begin(), bookmark.end(),
            block.bookmarks.begin() + static_cast<std::ptrdiff_t>(slot * cursor.BookmarkSize()));
}

// Reads forward into slots 0, 1, ...; `from_current`: the first slot takes the
// current record.
TRecordBlock ReadForward(TDataCursor& cursor, std::size_t count, bool from_current) {
  TRecordBlock block = EmptyBlock(cursor, count);
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (std::size_t slot = 0; slot < count; ++slot) {
    // block.result keeps the last status, which is 0 when every slot was filled.
    block.result = slot == 0 && from_current ? cursor.GetCurrent(record) : cursor.Next(record);
    if (block.result != 0) {
      // The slot that failed gets a blank record from InitRecord. The loop stops there, so read
      // counts only the filled slots.
      cursor.InitRecord(std::span(block.records).subspan(slot * cursor.RecordSize(), cursor.RecordSize()));
      break;
    }
    Keep(cursor, block, slot, record);
    ++block.read;
  }
  return block;
}

// Reads backward from the last slot, then moves what was read to the front.
TRecordBlock ReadBackward(TDataCursor& cursor, std::size_t count) {
  TRecordBlock block = EmptyBlock(cursor, count);
  std::vector<std::uint8_t> record(cursor.RecordSize());
  // Counts slot down from count - 1 to 0 without wrapping the unsigned index. The first Prior
  // fills the last slot, so the block ends in ascending order.
  for (std::size_t slot = count; slot-- > 0;) {
    block.result = cursor.Prior(record);
    if (block.result != 0) break;
    Keep(cursor, block, slot, record);
    ++block.read;
  }
  std::size_t unread = count - block.read;
  // Example: count 5, with two records read into slots 3 and 4. Unread is 3, the copy moves them
  // to slots 0 and 1, and the fill zeroes slots 2 to 4. std::copy suits this overlap because the
  // destination starts before the source.
  if (unread > 0) {
    std::size_t record_size = cursor.RecordSize();
    std::size_t bookmark_size = cursor.BookmarkSize();
    std::copy(block.records.begin() + static_cast<std::ptrdiff_t>(unread * record_size), block.records.end(),
              block.records.begin());
    std::copy(block.bookmarks.begin() + static_cast<std::ptrdiff_t>(unread * bookmark_size), block.bookmarks.end(),
              block.bookmarks.begin());
    std::fill(block.records.end() - static_cast<std::ptrdiff_t>(unread * record_size), block.records.end(), 0);
    std::fill(block.bookmarks.end() - static_cast<std::ptrdiff_t>(unread * bookmark_size), block.bookmarks.end(), 0);
  }
  return block;
}

// From the record of `bookmark`, moved `offset` - 1 records on (back for less).
TRecordBlock ReadFromBookmark(TDataCursor& cursor, TRemoteMessageReader& request) {
  std::int32_t offset = Need<std::int32_t>(request);
  std::vector<std::uint8_t> bookmark = NeedBytes(request, cursor.BookmarkSize());
  bool nearest = NeedFlag(request);
  std::size_t count = NeedCount(request, cursor);
  std::vector<std::uint8_t> record(cursor.RecordSize());
  // All items, the count included, are read before moving, so a missing bookmark still consumes
  // the request. The block then has no records and KILN_NOCURRREC as its result.
  if (!cursor.GotoBookmark(bookmark, nearest)) {
    TRecordBlock block = EmptyBlock(cursor, count);
    block.result = KILN_NOCURRREC;
    return block;
  }
  // Makes offset - 1 moves: offset 1 stays on the bookmarked record, 3 makes two Next calls, 0
  // makes one Prior call and -1 makes two. The 64-bit step keeps offset - 1 from overflowing.
  for (std::int64_t step = static_cast<std::int64_t>(offset) - 1; step != 0; step += step > 0 ? -1 : 1) {
    std::uint16_t result = step > 0 ? cursor.Next(record) : cursor.Prior(record);
    // A failed move returns an empty block carrying that move's status.
    if (result != 0) {
      TRecordBlock block = EmptyBlock(cursor, count);
      block.result = result;
      return block;
    }
  }
  return ReadForward(cursor, count, true);
}

// The records and bookmarks of a block the client holds: `count` slots of each.
struct TClientBlock {
  std::size_t count = 0;
  std::vector<std::uint8_t> records;
  std::vector<std::uint8_t> bookmarks;
  // slot must be below count; each span is one slot wide within the client's buffers.
  std::span<std::uint8_t> Record(const TDataCursor& cursor, std::size_t slot) {
    return std::span(records).subspan(slot * cursor.RecordSize(), cursor.RecordSize());
  }
  std::span<const std::uint8_t> Bookmark(const TDataCursor& cursor, std::size_t slot) const {
    return std::span(bookmarks).subspan(slot * cursor.BookmarkSize(), cursor.BookmarkSize());
  }
};

TClientBlock NeedClientBlock(TRemoteMessageReader& request, const TDataCursor& cursor) {
  TClientBlock block;
  block.count = NeedCount(request, cursor);
  // Both buffers are sized from the checked count, so each holds exactly count slots.
  block.records = NeedBytes(request, block.count * cursor.RecordSize());
  block.bookmarks = NeedBytes(request, block.count * cursor.BookmarkSize());
  return block;
}

// Each slot whose bookmark still names a record takes that record as it is now.
void RefreshBlock(TDataCursor& cursor, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TClientBlock block = NeedClientBlock(request, cursor);
  for (std::size_t slot = 0; slot < block.count; ++slot) {
    // A slot whose bookmark no longer finds a record keeps the bytes the client sent.
    if (cursor.GotoBookmark(block.Bookmark(cursor, slot), false)) cursor.GetCurrent(block.Record(cursor, slot));
  }
  WriteStateOf(reply, cursor);
  reply.AddValue(block.records);
  reply.AddValue(block.bookmarks);
}

// Deletes the record of each slot whose bookmark still names it.
void DeleteBlock(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                 TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TClientBlock block = NeedClientBlock(request, cursor);
  // The right is checked only after the whole block is read, and before any record is deleted.
  NeedRight(context, twin, TChange::Delete);
  std::int32_t deleted = 0;
  for (std::size_t slot = 0; slot < block.count; ++slot) {
    if (!cursor.GotoBookmark(block.Bookmark(cursor, slot), false)) continue;
    cursor.DeleteRecord(block.Record(cursor, slot));
    // deleted counts the slots whose bookmark was found; the other slots are skipped.
    ++deleted;
  }
  WriteStateOf(reply, cursor);
  reply.AddNumber(deleted);
  // The reply carries the records but not the bookmarks.
  reply.AddValue(block.records);
}

void WriteBlock(TRemoteMessageBuilder& reply, TDataCursor& cursor, const TRecordBlock& block) {
  // Reply layout: result, cursor state, read count, then all count slots of records and bookmarks.
  reply.AddNumber<std::uint16_t>(block.result);
  WriteStateOf(reply, cursor);
  reply.AddNumber<std::int32_t>(static_cast<std::int32_t>(block.read));
  reply.AddValue(block.records);
  reply.AddValue(block.bookmarks);
}

}  // namespace

// Returns false for codes outside the block group. Refresh and delete write their own replies and
// return early.
bool ServeRecordBlock(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                      TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRecordBlock block;
  switch (request.Code()) {
    case REQUEST_READBOOKMARKRECORDBLOCK:
      block = ReadFromBookmark(cursor, request);
      break;
    case REQUEST_REFRESHRECORDBLOCK:
      RefreshBlock(cursor, request, reply);
      twin.in_step = false;
      return true;
    case REQUEST_DELETERECORDBLOCK:
      DeleteBlock(context, twin, request, reply);
      twin.in_step = false;
      return true;
    case REQUEST_READNEXTRECORDBLOCK:
      block = ReadForward(cursor, NeedCount(request, cursor), false);
      break;
    case REQUEST_READPRIORRECORDBLOCK:
      block = ReadBackward(cursor, NeedCount(request, cursor));
      break;
    case REQUEST_READFIRSTRECORDBLOCK: {
      // The count is read before the cursor moves, so a refused count leaves the position
      // unchanged.
      std::size_t count = NeedCount(request, cursor);
      cursor.First();
      block = ReadForward(cursor, count, false);
      break;
    }
    case REQUEST_READLASTRECORDBLOCK: {
      std::size_t count = NeedCount(request, cursor);
      cursor.Last();
      block = ReadBackward(cursor, count);
      break;
    }
    case REQUEST_READABSOLUTERECORDBLOCK: {
      std::int32_t number = Need<std::int32_t>(request);
      // Both items are read before SetRecNo. ReadForward starts from the current record, so slot 0
      // is the record of that number.
      std::size_t count = NeedCount(request, cursor);
      cursor.SetRecNo(number);
      block = ReadForward(cursor, count, true);
      break;
    }
    default:
      return false;
  }
  // The client keeps its own position over a block; its next positioned request
  // says where that is.
  twin.in_step = false;
  WriteBlock(reply, cursor, block);
  return true;
}

}  // namespace kiln
