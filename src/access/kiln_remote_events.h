// The session component's remote events and how they become the hooks of its
// remote connection (TRemoteHooks).
//
// Each event gets the session and answers through its reference arguments, which
// start at the connection's own default: time-out Stop (the connection is dropped
// with 11276), reconnect allowed, procedure not aborted. An event that is not
// assigned leaves its hook empty, so the connection's default applies.
//
// The events run where the connection's hooks run: on the thread of the request,
// which for a ping is the ping thread, under the session's lock. The hooks hold
// copies of the events, so that assigning an event while the connection works is
// safe: the session installs a new set of hooks. An event must not change RemotePing
// or RemotePingInterval nor deactivate the session: stopping the ping waits for a
// ping thread that may be waiting for the lock the event runs under.
//
// Trace records are passed on only while the session's RemoteTrace is on. They carry
// settings, user name, request or result code, its name and the message size, never
// payload bytes or a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "remote/remote_connection.h"

namespace kiln {

class TKilnSession;

using TKilnRemoteTimeoutEvent = std::function<void(TKilnSession& session, TRemoteTimeoutAnswer& answer)>;
using TKilnRemoteProgressEvent = std::function<void(TKilnSession& session, std::size_t bytes, int percent)>;
using TKilnRemoteTraceEvent = std::function<void(TKilnSession& session, const TRemoteTraceRecord& record)>;
// Clearing `reconnect` refuses to set up a lost connection again: the operation ends
// without a message.
using TKilnRemoteReconnectEvent = std::function<void(TKilnSession& session, bool& reconnect)>;
// A server procedure's progress report (its three values, as sent); setting `abort`
// asks the server to stop the procedure.
using TKilnRemoteProcedureProgressEvent =
    std::function<void(TKilnSession& session, std::span<const std::vector<std::uint8_t>> values, bool& abort)>;

struct TKilnRemoteEvents {
  TKilnRemoteTimeoutEvent timeout;
  TKilnRemoteProgressEvent send_progress;
  TKilnRemoteProgressEvent receive_progress;
  TKilnRemoteTraceEvent trace;
  TKilnRemoteReconnectEvent reconnect;
  TKilnRemoteProcedureProgressEvent procedure_progress;
};

// The hooks that call `events` for `session`; `trace_on`: RemoteTrace. The login hook
// is the session's own business and stays empty here.
TRemoteHooks RemoteHooksFor(TKilnSession& session, const TKilnRemoteEvents& events, bool trace_on);

}  // namespace kiln
