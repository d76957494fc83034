// The handlers of the cursor requests, by group; ServeCursorRequest routes to them.
// Each takes the cursor's twin (a live one with a table open, unless said otherwise)
// after the handle item has been read, reads the rest of the request and writes the
// reply's items.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "server/server_table_requests.h"
#include "server/server_twins.h"

namespace kiln {

// Navigation and reading (server_cursor_navigation.cpp): 180 to 260, 330 to 380.
bool ServeCursorNavigation(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                           TRemoteMessageBuilder& reply);
// Record blocks (server_cursor_blocks.cpp): 1270 to 1330, 1360.
bool ServeRecordBlock(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                      TRemoteMessageBuilder& reply);
// Changes, locks and buffers (server_cursor_changes.cpp): 270 to 320, 390 to 410.
bool ServeCursorChange(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                       TRemoteMessageBuilder& reply);

// Filters (server_cursor_filters.cpp): 720, 740 to 760.
bool ServeCursorFilter(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                       TRemoteMessageBuilder& reply);

// BLOB values (server_cursor_blobs.cpp): 640 to 660, and the values of a post.
bool ServeCursorBlob(TCursorTwin& twin, TRemoteMessageReader& request, TRemoteMessageBuilder& reply);
struct TPostedBlob {
  std::uint32_t handle = 0;
  std::vector<std::uint8_t> value;
};
// The BLOB items of a post: a count, then per value its handle, release flag,
// length and bytes.
std::vector<TPostedBlob> NeedPostedBlobs(TRemoteMessageReader& request);
// Each value into the opening whose handle a field of `record` holds (11308 when none
// does), before the record is posted.
void WritePostedBlobs(TDataCursor& cursor, std::span<std::uint8_t> record, const std::vector<TPostedBlob>& blobs,
                      std::uint16_t code);

enum class TChange { Insert, Update, Delete };
// 11288 unless the user has the right for `change` on the cursor's database.
void NeedRight(TTableRequestContext& context, const TCursorTwin& twin, TChange change);

// The twin a cursor handle names; 11308 when it names none, or (`open_table`) when
// no table is open on it.
TCursorTwin& NeedCursor(TTableRequestContext& context, TRemoteMessageReader& request, bool open_table);

}  // namespace kiln
