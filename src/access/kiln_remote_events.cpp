/*
 * Turns the session's assigned remote events into connection hooks. Each hook captures the session
 * by reference and its own copy of the event. It seeds the answer with the default, calls the
 * event and returns what the event left. An event that is not assigned leaves its hook empty.
 */
#include "access/kiln_remote_events.h"

namespace kiln {

namespace {

std::function<void(std::size_t, int)> ProgressHook(TKilnSession& session, const TKilnRemoteProgressEvent& event) {
  // An empty function leaves the progress hook unset.
  if (!event) return {};
  return [&session, event](std::size_t bytes, int percent) { event(session, bytes, percent); };
}

}  // namespace

TRemoteHooks RemoteHooksFor(TKilnSession& session, const TKilnRemoteEvents& events, bool trace_on) {
  TRemoteHooks hooks;
  if (events.timeout) {
    hooks.timeout = [&session, event = events.timeout] {
      TRemoteTimeoutAnswer answer = TRemoteTimeoutAnswer::Stop;
      event(session, answer);
      return answer;
    };
  }
  if (events.reconnect) {
    hooks.reconnect = [&session, event = events.reconnect] {
      bool reconnect = true;
      event(session, reconnect);
      return reconnect;
    };
  }
  if (events.procedure_progress) {
    hooks.procedure_progress = [&session, event = events.procedure_progress](
                                   std::span<const std::vector<std::uint8_t>> values) {
      bool abort = false;
      event(session, values, abort);
      // The hook answers whether to continue, so the event's abort flag is inverted.
      return !abort;
    };
  }
  hooks.send_progress = ProgressHook(session, events.send_progress);
  hooks.receive_progress = ProgressHook(session, events.receive_progress);
  // The trace hook exists only while RemoteTrace is on. SetRemoteTrace reinstalls the hooks, so
  // switching trace takes effect on a live connection.
  if (trace_on && events.trace) {
    hooks.trace = [&session, event = events.trace](const TRemoteTraceRecord& record) { event(session, record); };
  }
  return hooks;
}

}  // namespace kiln
