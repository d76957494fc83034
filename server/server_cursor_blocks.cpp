// The record block reads 1270 to 1310: several records, with their bookmarks, in
// one reply.
#include <algorithm>

#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

namespace {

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
  if (count < 1 || static_cast<std::size_t>(count) > kMaxBlockBytes / slot_bytes) {
    RefuseRequest(request.Code(), "the record count is below 1 or more than a reply holds");
  }
  return static_cast<std::size_t>(count);
}

TRecordBlock EmptyBlock(const TDataCursor& cursor, std::size_t count) {
  TRecordBlock block;
  block.count = count;
  block.records.assign(count * cursor.RecordSize(), 0);
  block.bookmarks.assign(count * cursor.BookmarkSize(), 0);
  return block;
}

// Puts the cursor's current record and bookmark into slot `slot`.
void Keep(TDataCursor& cursor, TRecordBlock& block, std::size_t slot, std::span<const std::uint8_t> record) {
  std::copy(record.begin(), record.end(), block.records.begin() + static_cast<std::ptrdiff_t>(slot * cursor.RecordSize()));
  std::vector<std::uint8_t> bookmark = cursor.GetBookmark();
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
    block.result = slot == 0 && from_current ? cursor.GetCurrent(record) : cursor.Next(record);
    if (block.result != 0) {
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
  for (std::size_t slot = count; slot-- > 0;) {
    block.result = cursor.Prior(record);
    if (block.result != 0) break;
    Keep(cursor, block, slot, record);
    ++block.read;
  }
  std::size_t unread = count - block.read;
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

void WriteBlock(TRemoteMessageBuilder& reply, TDataCursor& cursor, const TRecordBlock& block) {
  reply.AddNumber<std::uint16_t>(block.result);
  WriteStateOf(reply, cursor);
  reply.AddNumber<std::int32_t>(static_cast<std::int32_t>(block.read));
  reply.AddValue(block.records);
  reply.AddValue(block.bookmarks);
}

}  // namespace

bool ServeRecordBlock(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply) {
  TDataCursor& cursor = *twin.cursor;
  TRecordBlock block;
  switch (request.Code()) {
    case REQUEST_READNEXTRECORDBLOCK:
      block = ReadForward(cursor, NeedCount(request, cursor), false);
      break;
    case REQUEST_READPRIORRECORDBLOCK:
      block = ReadBackward(cursor, NeedCount(request, cursor));
      break;
    case REQUEST_READFIRSTRECORDBLOCK: {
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
