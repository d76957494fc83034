// A served database for the table request tests: the table "People" (Code Integer
// with the unique primary index, Name String 20 with the index "ByName") holding
// four records, a server context over it, and clients that drive a dispatcher with
// request frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lock/lock_test_support.h"
#include "engine/table/field_definition.h"
#include "remote/remote_cursor_blocks.h"
#include "server/server_dispatcher.h"
#include "server/server_twins.h"

namespace kiln::test {

using Bytes = std::vector<std::uint8_t>;
using TItems = std::function<void(TRemoteMessageBuilder&)>;

inline constexpr char kPassword[] = "s3cret words";
// Code, Name of the four records, in Code order.
inline const std::vector<std::pair<std::int64_t, std::string>> kPeople = {
    {1, "Dora"}, {2, "Abe"}, {3, "Cleo"}, {4, "Bert"}};

struct TReply {
  std::uint16_t code = 0;
  TRemoteMessageReader items;
};

// One connection's dispatcher; the client of a test.
class TTableClient {
 public:
  // Connects (or reconnects to `session`) from the same address and identity.
  TTableClient(TServerContext& context, std::uint64_t serial, std::optional<std::int32_t> session = std::nullopt);

  TReply Call(std::uint16_t code, const TItems& items);
  // The reply's code, its items dropped.
  std::uint16_t Code(std::uint16_t code, const TItems& items) { return Call(code, items).code; }
  void Login(const std::string& user);
  // Lock protocol 0 pessimistic, 1 optimistic; one lock try, no wait.
  void Settings(std::uint8_t lock_protocol);
  void Logout();
  std::int32_t SessionId() const { return dispatcher_->SessionId(); }

  std::uint32_t OpenDatabase(const std::string& name = "main");
  std::uint32_t CreateCursor(std::uint32_t database);
  // Opens "People" on a new cursor of `database` and returns its handle.
  std::uint32_t OpenPeople(std::uint32_t database);

 private:
  TServerContext& context_;
  std::unique_ptr<TServerDispatcher> dispatcher_;
  Bytes last_;
};

// The reply items of a navigation group.
struct TGroup {
  std::uint16_t result = 0;
  TRemoteCursorState state;
  Bytes record;
};
TGroup ReadGroup(TRemoteMessageReader& items);

class ServerTableRequestTest : public ::testing::Test {
 protected:
  ServerTableRequestTest();

  std::unique_ptr<TTableClient> Connect(const std::string& user = "ann");
  std::unique_ptr<TTableClient> Reconnect(std::int32_t session);

  Bytes Record(std::int64_t code, const std::string& name) const;
  std::string NameOf(const Bytes& record) const;
  std::int64_t CodeOf(const Bytes& record) const;
  // Names of the records on disk in Code order, read by an engine of their own.
  std::vector<std::string> NamesOnDisk() const;
  std::size_t RecordSize() const { return record_size_; }

  static TRemotePosition PositionOf(const TRemoteCursorState& state) { return {state.bookmark, state.bof, state.eof}; }

  testing::TTempDir dir_;
  std::vector<TFieldDefinition> fields_;
  std::size_t record_size_ = 0;
  TServerConfig config_;
  TDataEngine engine_;
  TServerTwins twins_{engine_};
  TCipherContext key_{};
  std::ostringstream log_stream_;
  TServerLog log_{log_stream_};
  TServerSessions sessions_{std::chrono::seconds(60)};
  TServerContext context_{config_, kBuiltInSignatureDigest, key_, sessions_, log_, &twins_};
  std::uint64_t next_serial_ = 1;
};

}  // namespace kiln::test
