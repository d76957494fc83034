// The server's side of the requests of a table user: the session's passwords (80,
// 90, 100), databases (50, 60, 70, 110, 120, 130, 450) and cursors (140 to 430,
// 440, 451, the BLOB values 640 to 660, the filters 720 and 740 to 760, the record
// blocks 1270 to 1330 and 1360; not 1340 and 1350), run on the session's twins with
// the same engine operations a local session runs. A password goes back to a client
// (in a table's description, or with a data header) only over an enciphered
// connection.
//
// A request names its objects by handle; a handle that names no live twin of the
// session is refused with 11308, and so is a request whose items cannot be read
// whole. Rights come from the server configuration: opening a database needs the
// read right on it (11288, and 11294 for a database the server does not serve;
// either refusal is logged), an insert the insert right, a modify the update right
// and a delete the delete right (11288, before anything is written). A table opened
// by a user with none of insert, update and delete is described as read only.
//
// Positioned requests first line the server cursor up with the client's (see
// LineUp); next and prior with a block size above 1 leave the cursor out of step.
// The BLOB values of a post go into their openings before the record is posted.
//
// Thread-safety: the caller holds the session's engine lock for the whole request.
#pragma once

#include <cstdint>
#include <string>

#include "remote/remote_message_builder.h"
#include "remote/remote_message_reader.h"
#include "server/server_config.h"
#include "server/server_log.h"
#include "server/server_twins.h"

namespace kiln {

// What every table request of one connection needs.
struct TTableRequestContext {
  TSessionTwins& twins;
  const TServerConfig& config;
  TServerLog& log;
  const std::string& user;
  const std::string& peer;
  std::int64_t server_version;
  // The connection enciphers its messages: only then may a reply carry a password.
  bool encrypted = false;
};

bool IsTableRequest(std::uint16_t code);

// Reads the request's items and writes the reply's into `reply` (begun with result
// 0). Throws TRequestRefusal for a refusal, EKilnEngineError for an engine failure.
void ServeTableRequest(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply);

// The two halves of ServeTableRequest; each returns false for a code it does not serve.
bool ServeDatabaseRequest(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply);
bool ServeCursorRequest(TTableRequestContext& context, TRemoteMessageReader& request, TRemoteMessageBuilder& reply);

}  // namespace kiln
