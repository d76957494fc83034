/*
 * Tests the server's database requests through a connected TTableClient. These requests open a
 * database by configured name for a user with the read right, list table names and check whether a
 * table exists through the returned handle, and refuse requests on closed, missing or foreign
 * handles. Each test opens a database to get a numeric handle and passes it as the first item of
 * later requests. The last test follows the twins_ count through logout, and through a detached
 * session that expires and is dropped when a new connection arrives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "remote/remote_request_names.h"
#include "table_requests_support.h"

namespace kiln::test {
namespace {

TEST_F(ServerTableRequestTest, OpeningADatabaseNeedsItsNameInTheConfigurationAndTheReadRight) {
  struct Case {
    const char* name;
    const char* user;
    const char* database;
    std::uint16_t code;
    const char* logged;  // nullptr: no refusal logged
  };
  // The "/tmp" case is refused with the same code and log text as an unknown name, so a path is
  // matched only as a name and never opened.
  const Case cases[] = {
      {"served, with read right", "ann", "main", 0, nullptr},
      {"read right alone", "reader", "main", 0, nullptr},
      {"unknown database", "ann", "elsewhere", KILN_REMOTENODB, "database 'elsewhere': not served"},
      {"a path is no database name", "ann", "/tmp", KILN_REMOTENODB, "database '/tmp': not served"},
      {"no read right", "blind", "main", KILN_REMOTENOTAUTH, "user 'blind' database 'main': no read right"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Clearing the log first keeps an earlier case's refusal text from meeting or breaking this
    // case's check.
    log_stream_.str("");
    std::unique_ptr<TTableClient> client = Connect(test.user);
    TReply reply = client->Call(REQUEST_OPENDATADIR, [&](TRemoteMessageBuilder& request) {
      request.AddValue(std::string_view(test.database));
      request.AddNumber<std::uint8_t>(0);
    });
    EXPECT_EQ(reply.code, test.code);
    if (test.code == 0) {
      // value_or(0) turns a missing handle item into the same failure as a zero handle.
      EXPECT_NE(reply.items.ReadNumber<std::uint32_t>().value_or(0), 0u) << "a handle";
      EXPECT_EQ(reply.items.ReadNumber<std::uint8_t>(), std::optional<std::uint8_t>(0)) << "locking works";
    }
    if (test.logged != nullptr) {
      EXPECT_NE(log_stream_.str().find(test.logged), std::string::npos) << log_stream_.str();
    } else {
      // An accepted open must log no refusal at all, not merely not the expected one.
      EXPECT_EQ(log_stream_.str().find("database refused"), std::string::npos) << log_stream_.str();
    }
  }
}

TEST_F(ServerTableRequestTest, ADatabaseHandleServesTableNamesAndExistenceUntilItIsClosed) {
  std::unique_ptr<TTableClient> client = Connect();
  std::uint32_t database = client->OpenDatabase();
  // Reused by every request below whose only item is the handle.
  auto handle = [&](TRemoteMessageBuilder& request) { request.AddNumber(database); };

  TReply names = client->Call(REQUEST_GETTABLENAMES, handle);
  ASSERT_EQ(names.code, 0);
  // The reply holds a count read as int32, then one name per table; only People is expected.
  EXPECT_EQ(names.items.ReadNumber<std::int32_t>(), 1);
  EXPECT_EQ(ReadShortText(names.items), "People");

  struct Case {
    const char* table;
    std::uint16_t code;
    std::uint8_t exists;
  };
  // "PEOPLE" is found, so table lookup ignores case; a relative path and an empty name are refused
  // outright rather than reported as absent, so the existence byte is read only when the code is
  // 0.
  for (const Case& test : {Case{"People", 0, 1}, Case{"PEOPLE", 0, 1}, Case{"Nobody", 0, 0},
                           Case{"../main/People", KILN_REMOTEINVREQUEST, 0}, Case{"", KILN_REMOTEINVREQUEST, 0}}) {
    SCOPED_TRACE(test.table);
    TReply reply = client->Call(REQUEST_TABLEEXISTS, [&](TRemoteMessageBuilder& request) {
      request.AddNumber(database);
      request.AddValue(std::string_view(test.table));
    });
    EXPECT_EQ(reply.code, test.code);
    if (test.code == 0) {
      EXPECT_EQ(reply.items.ReadNumber<std::uint8_t>(), test.exists);
    }
  }

  // After a successful close, closing again and every other request on that number fail as invalid
  // requests.
  EXPECT_EQ(client->Code(REQUEST_CLOSEDATADIR, handle), 0);
  for (std::uint16_t code : {REQUEST_CLOSEDATADIR, REQUEST_GETTABLENAMES, REQUEST_CREATECURSOR, REQUEST_ROLLBACKTRANS}) {
    EXPECT_EQ(client->Code(code, handle), KILN_REMOTEINVREQUEST) << "request " << code << " on a closed handle";
  }
  // The empty builder sends the request with no handle item at all.
  EXPECT_EQ(client->Code(REQUEST_GETTABLENAMES, {}), KILN_REMOTEINVREQUEST) << "no handle item";
}

TEST_F(ServerTableRequestTest, HandlesAreNotReusedAndBelongToTheirSession) {
  std::unique_ptr<TTableClient> first = Connect();
  std::unique_ptr<TTableClient> second = Connect();
  std::uint32_t a = first->OpenDatabase();
  ASSERT_EQ(first->Code(REQUEST_CLOSEDATADIR, [&](TRemoteMessageBuilder& r) { r.AddNumber(a); }), 0);
  std::uint32_t b = first->OpenDatabase();
  // Reopening after a close gives a different number, so a stale handle cannot silently reach the
  // new database.
  EXPECT_NE(a, b) << "a closed handle is not given out again";
  EXPECT_EQ(second->Code(REQUEST_GETTABLENAMES, [&](TRemoteMessageBuilder& r) { r.AddNumber(b); }),
            KILN_REMOTEINVREQUEST)
      << "another session's handle names nothing";
}

TEST_F(ServerTableRequestTest, LogoutFreesTheTwinsAndAnExpiredDetachedSessionDoesToo) {
  std::unique_ptr<TTableClient> client = Connect();
  client->OpenPeople(client->OpenDatabase());
  // Opening People creates one twin, which logout must release.
  EXPECT_EQ(twins_.Count(), 1u);
  client->Logout();
  EXPECT_EQ(twins_.Count(), 0u);

  // A zero-second expiry makes a detached session expire at once; the handler frees the twins held
  // under the expired session's id.
  TServerSessions sessions{std::chrono::seconds(0)};
  sessions.SetExpiredHandler([&](std::int32_t id) { twins_.Free(id); });
  // This context shares the fixture's config, key, log and twins_ but uses its own sessions, so
  // the expiry rule applies only here.
  TServerContext context{config_, kBuiltInSignatureDigest, key_, sessions, log_, &twins_};
  auto dropped = std::make_unique<TTableClient>(context, 100);
  dropped->Login("ann");
  dropped->OpenPeople(dropped->OpenDatabase());
  dropped.reset();  // the connection breaks: the session waits for a reconnect
  EXPECT_EQ(twins_.Count(), 1u);
  // The short sleep lets the zero-second expiry pass before the next connection looks for expired
  // sessions.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TTableClient later(context, 101);  // a new connection drops the expired session
  // The new connection has triggered the handler, which freed the twin left by the broken one.
  EXPECT_EQ(twins_.Count(), 0u);
}

}  // namespace
}  // namespace kiln::test
