/*
 * Tests RemoteHooksFor, which turns a session's TKilnRemoteEvents into the TRemoteHooks a remote
 * connection calls. Each assigned event becomes a hook that passes the session as the first
 * argument, and it turns the handler's by-reference answer into a return value. A handler that
 * leaves the answer alone keeps the default. An unassigned event gives an empty hook, and the
 * trace hook exists only when tracing is on. The fixture's callers_ records which session each
 * handler was handed.
 */
#include "access/kiln_remote_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/kiln_session.h"

namespace kiln {
namespace {

using Bytes = std::vector<std::uint8_t>;

class KilnRemoteEvents : public ::testing::Test {
 protected:
  TKilnSession session_{"events"};
  std::vector<TKilnSession*> callers_;  // the session each event was given
};

TEST_F(KilnRemoteEvents, UnassignedEventsLeaveTheConnectionsDefaults) {
  for (bool trace_on : {false, true}) {
    // With no handler assigned every hook stays empty, with tracing on or off.
    TRemoteHooks hooks = RemoteHooksFor(session_, {}, trace_on);
    EXPECT_FALSE(hooks.login || hooks.timeout || hooks.reconnect || hooks.server_password ||
                 hooks.procedure_progress || hooks.send_progress || hooks.receive_progress || hooks.trace);
  }
}

TEST_F(KilnRemoteEvents, TimeoutAnswersStopUnlessTheEventSaysOtherwise) {
  struct Case {
    const char* name;
    std::optional<TRemoteTimeoutAnswer> event_answer;  // nullopt: the event leaves it
    TRemoteTimeoutAnswer expected;
  };
  // The answer starts at Stop before the handler runs, so a handler that writes nothing gives
  // Stop, while Wait and NoAnswer pass through.
  const Case cases[] = {
      {"untouched", std::nullopt, TRemoteTimeoutAnswer::Stop},
      {"wait", TRemoteTimeoutAnswer::Wait, TRemoteTimeoutAnswer::Wait},
      {"no answer", TRemoteTimeoutAnswer::NoAnswer, TRemoteTimeoutAnswer::NoAnswer},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TKilnRemoteEvents events;
    events.timeout = [&](TKilnSession& session, TRemoteTimeoutAnswer& answer) {
      callers_.push_back(&session);
      if (test.event_answer) answer = *test.event_answer;
    };
    EXPECT_EQ(RemoteHooksFor(session_, events, false).timeout(), test.expected);
  }
  // Three cases, one call each, all handed session_.
  EXPECT_EQ(callers_, std::vector<TKilnSession*>(3, &session_));
}

TEST_F(KilnRemoteEvents, ReconnectAndProcedureProgressGoOnUnlessRefused) {
  // The hooks start reconnect at true and abort at false and return reconnect and the negation of
  // abort, so a refusing handler flips both results.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "untouched");
    std::vector<std::string> seen;
    TKilnRemoteEvents events;
    events.reconnect = [&](TKilnSession& session, bool& reconnect) {
      callers_.push_back(&session);
      if (refuse) reconnect = false;
    };
    events.procedure_progress = [&](TKilnSession& session, std::span<const Bytes> values, bool& abort) {
      callers_.push_back(&session);
      for (const Bytes& value : values) seen.emplace_back(value.begin(), value.end());
      if (refuse) abort = true;
    };
    TRemoteHooks hooks = RemoteHooksFor(session_, events, false);
    EXPECT_EQ(hooks.reconnect(), !refuse);
    // Values reach the handler unchanged as byte vectors, including the non-printable byte 1.
    const std::vector<Bytes> values{{'4', '0'}, {'r', 'u', 'n'}, {1}};
    EXPECT_EQ(hooks.procedure_progress(values), !refuse);
    EXPECT_EQ(seen, (std::vector<std::string>{"40", "run", "\x01"}));
  }
  // Two rounds of two handlers make four calls.
  EXPECT_EQ(callers_, std::vector<TKilnSession*>(4, &session_));
}

TEST_F(KilnRemoteEvents, ProgressPassesBytesAndPercentage) {
  std::vector<std::string> reports;
  TKilnRemoteEvents events;
  events.send_progress = [&](TKilnSession&, std::size_t bytes, int percent) {
    reports.push_back("send " + std::to_string(bytes) + " " + std::to_string(percent));
  };
  events.receive_progress = [&](TKilnSession&, std::size_t bytes, int percent) {
    reports.push_back("receive " + std::to_string(bytes) + " " + std::to_string(percent));
  };
  TRemoteHooks hooks = RemoteHooksFor(session_, events, false);
  // Byte count and percentage pass through unchanged.
  hooks.send_progress(64, 50);
  hooks.receive_progress(4096, 100);
  EXPECT_EQ(reports, (std::vector<std::string>{"send 64 50", "receive 4096 100"}));
}

TEST_F(KilnRemoteEvents, TraceRecordsPassOnlyWhileTracing) {
  std::vector<std::uint16_t> codes;
  TKilnRemoteEvents events;
  events.trace = [&](TKilnSession&, const TRemoteTraceRecord& record) { codes.push_back(record.code); };
  // With tracing off the trace hook is empty even though a handler is assigned.
  EXPECT_FALSE(RemoteHooksFor(session_, events, false).trace);
  TRemoteTraceRecord record;
  record.code = 20;
  RemoteHooksFor(session_, events, true).trace(record);
  EXPECT_EQ(codes, std::vector<std::uint16_t>{20});
}

}  // namespace
}  // namespace kiln
