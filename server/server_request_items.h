// Reading the items of a table request and writing the blocks of its reply, for
// the server's request handlers.
//
// Every Need* reads one item and throws TRequestRefusal (11308, naming the request)
// when it is missing or does not have the width asked for, so a handler never acts
// on a request it could not read whole. Texts are at most 255 characters; records
// and keys must have exactly the size the cursor uses.
//
// Thread-safety: pure functions over the objects given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "remote/remote_cursor_blocks.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "server/server_request_error.h"
#include "server/server_twins.h"

namespace kiln {

[[noreturn]] void RefuseRequest(std::uint16_t code, const std::string& why);

template <typename T>
T Need(TRemoteMessageReader& request) {
  std::optional<T> value = request.ReadNumber<T>();
  if (!value) RefuseRequest(request.Code(), "an item is missing or has the wrong width");
  return *value;
}
bool NeedFlag(TRemoteMessageReader& request);
std::string NeedText(TRemoteMessageReader& request);
// A table name: a plain name inside the database, never a path.
std::string NeedTableName(TRemoteMessageReader& request);
TRemotePosition NeedPosition(TRemoteMessageReader& request);
std::vector<std::uint8_t> NeedBytes(TRemoteMessageReader& request, std::size_t size);
// A key of `size` bytes, or an empty item (allowed only when `empty_allowed`).
std::vector<std::uint8_t> NeedKey(TRemoteMessageReader& request, std::size_t size, bool empty_allowed);

// The state block of the server cursor as it stands.
TRemoteCursorState CursorStateOf(TDataCursor& cursor);
void WriteStateOf(TRemoteMessageBuilder& reply, TDataCursor& cursor);

// Puts the server cursor where the client's is, unless the two are in step.
void LineUp(TCursorTwin& twin, const TRemotePosition& position);

}  // namespace kiln
