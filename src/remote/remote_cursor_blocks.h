// The blocks that cursor requests and their replies carry, written and read the same
// way on both ends of a connection.
//
// Position (three items): the client cursor's bookmark, BOF flag and EOF flag, sent
// so that the server can line its cursor up with the client's before it acts.
//
// Cursor state (ten items): logical position, physical position, visible records,
// physical record count, last auto-increment value, last updated (days since
// 1899-12-30 as a double), live record count, bookmark, BOF flag, EOF flag.
//
// Table description (sent with the first opening of a table under a database
// handle): read only, read only by attribute, the data file header, from server
// version 41600 the matching session password, one field definition per field of the
// header, the index file header, the descriptors of slots 0..n (n = the header's
// secondary count) and of slot 31, the BLOB file header.
//
// Readers take the items with the counts that arrived; they return nullopt when an
// item is missing or has the wrong width, and leave the caller to refuse the message.
//
// Thread-safety: pure functions over the messages given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/remote_cursor_port.h"
#include "engine/handle/remote_table_description.h"
#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"

namespace kiln {

// Servers from this version send the matching session password in a description.
inline constexpr std::int64_t kRemotePasswordInDescriptionVersion = 41600;
// The longest bookmark a message may carry: a key of the longest index.
inline constexpr std::size_t kRemoteMaxBookmarkSize = 1024;

struct TRemotePosition {
  std::vector<std::uint8_t> bookmark;
  bool bof = true;
  bool eof = true;
};


void WritePosition(TRemoteMessageBuilder& message, const TRemotePosition& position);
std::optional<TRemotePosition> ReadPosition(TRemoteMessageReader& message);

void WriteCursorState(TRemoteMessageBuilder& message, const TRemoteCursorState& state);
std::optional<TRemoteCursorState> ReadCursorState(TRemoteMessageReader& message);

// `server_version`: the version the server announced (decides the password item).
void WriteTableDescription(TRemoteMessageBuilder& message, const TRemoteTableDescription& description,
                           std::int64_t server_version);
// Also nullopt when the headers name more fields or indexes than a table can have, or
// fewer items follow than they name.
std::optional<TRemoteTableDescription> ReadTableDescription(TRemoteMessageReader& message,
                                                            std::int64_t server_version);

// One item of exactly `size` bytes into `into`.
bool ReadExact(TRemoteMessageReader& message, std::span<std::uint8_t> into);
std::optional<bool> ReadFlag(TRemoteMessageReader& message);
std::optional<std::string> ReadShortText(TRemoteMessageReader& message);

}  // namespace kiln
