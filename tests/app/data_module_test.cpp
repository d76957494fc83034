// The data module's creation handler against registry settings: where the target is
// opened, and what the session is given.
#include "app/dm_last_conn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry_test_support.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;
using kiln::RegistryRoot;
using kiln::testing::TempFolder;
using kiln::testing::WriteBytes;

// Each test gets its own temporary registry store and a settings object that reads it. A test
// writes the current-user hive with Registry before it constructs the data module, because the
// handler reads its values from there.
class DataModuleTest : public ::testing::Test {
 protected:
  // Callers pass only key sections and value lines; the export header and blank line are put in
  // front here. The store folder is created first, since the hive is a file inside it.
  void Registry(const std::string& current_user) {
    fs::create_directories(store_.Folder());
    WriteBytes(store_.FileOf(RegistryRoot::HKEY_CURRENT_USER), "REGEDIT4\r\n\r\n" + current_user);
  }
  // Turns a path into a quoted string value for the export text, as the Directory value needs.
  std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

  TempFolder temp_;
  kiln::TRegistryStore store_{temp_.Path() / "registry"};
  // The settings read from store_, and store_ lives under temp_, so these three members must stay
  // in this order: members are initialized in declaration order.
  TSettings settings_{store_, [](const std::string&) {}};
};

// Construction alone sets the components' stored properties and opens nothing; the session and the
// three tables stay inactive until DataModuleCreate runs.
TEST_F(DataModuleTest, StoredPropertiesBeforeTheHandlerRuns) {
  TdmLastConn dm(settings_);
  EXPECT_EQ(dm.KilnSession1().SessionName(), "snName");
  EXPECT_EQ(dm.KilnSession1().LockRetryCount(), 15);
  EXPECT_EQ(dm.KilnSession1().LockWaitTime(), 100);
  EXPECT_EQ(dm.KilnSession1().RemotePort(), 12005);
  EXPECT_EQ(dm.KilnDatabase1().DatabaseName(), "dbName");
  EXPECT_FALSE(dm.KilnSession1().Active());
  EXPECT_EQ(dm.ArxConnection1().Username(), "user");
  EXPECT_FALSE(dm.ArxConnection1().LoginPrompt());
  for (kiln::TDataSet* table : {dm.GetComponents().tblVantoraProviders, dm.GetComponents().tblVantoraAddress,
                                dm.GetComponents().tblVantoraInsurance})
    EXPECT_FALSE(table->Active());
}

TEST_F(DataModuleTest, AnyConnectTypeButRemoteOpensTheLocalDirectory) {
  fs::create_directories(temp_.Path() / "data");
  // Only the exact text "Remote" selects a remote session. An empty value, "Local", and the
  // lower-case and upper-case spellings all open the local directory. Each iteration rewrites the
  // hive and builds a fresh module.
  for (const char* type : {"", "Local", "remote", "REMOTE"}) {
    SCOPED_TRACE(type);
    Registry("[HKEY_CURRENT_USER\\software\\Vantora\\data]\r\n\"ConnectType\"=\"" + std::string(type) +
             "\"\r\n\"Directory\"=" + Quoted(temp_.Path() / "data") + "\r\n");
    TdmLastConn dm(settings_);
    dm.DataModuleCreate(settings_);
    EXPECT_TRUE(dm.SessionActive());
    EXPECT_TRUE(dm.KilnDatabase1().Connected());
    EXPECT_EQ(dm.TargetPath(), (temp_.Path() / "data").string());
    EXPECT_EQ(dm.TargetDirectory(), (temp_.Path() / "data").string());
    // After the handler runs, the private directory exists and is the one the session was given.
    EXPECT_TRUE(fs::is_directory(TdmLastConn::PrivateDirectory()));
    EXPECT_EQ(dm.KilnSession1().PrivateDir(), TdmLastConn::PrivateDirectory());
  }
}

// No server address is set anywhere: the session cannot connect and says so.
TEST_F(DataModuleTest, RemoteTakesThePortAndAddressFromTheRegistryAndFailsClearlyWithoutAServer) {
  // Remote connect type, a database name and a port under the server key, but no server address
  // value.
  Registry("[HKEY_CURRENT_USER\\software\\Vantora\\data]\r\n\"ConnectType\"=\"Remote\"\r\n"
           "\"RemoteDatabase\"=\"Practice1\"\r\n[HKEY_CURRENT_USER\\software\\Vantora\\server]\r\n\"Port\"=\"6262\"\r\n");
  TdmLastConn dm(settings_);
  try {
    dm.DataModuleCreate(settings_);
    // Reached only if activation did not throw, which would mean a session connected with no
    // server.
    FAIL() << "a remote session activated";
  } catch (const kiln::EDatabaseError& error) {
    // Only the message's leading text, code included, is matched, so wording after it may vary.
    EXPECT_NE(std::string(error.what()).find("11280 A connection to the database server"), std::string::npos)
        << error.what();
  }
  // The port and session type were applied before activation failed, so they can still be read
  // from the session.
  EXPECT_FALSE(dm.SessionActive());
  EXPECT_EQ(dm.KilnSession1().RemotePort(), 6262);
  EXPECT_EQ(dm.KilnSession1().RemoteAddress(), "");  // "Server IP" is set nowhere
  EXPECT_EQ(dm.KilnSession1().SessionType(), kiln::stRemote);
}

TEST_F(DataModuleTest, APortThatIsNoNumberStopsTheHandler) {
  // Only the server key is set, so the port is parsed even with no connect type. The non-numeric
  // "12x" throws a conversion error before the session becomes active.
  Registry("[HKEY_CURRENT_USER\\software\\Vantora\\server]\r\n\"Port\"=\"12x\"\r\n");
  TdmLastConn dm(settings_);
  EXPECT_THROW(dm.DataModuleCreate(settings_), kiln::EConvertError);
  EXPECT_FALSE(dm.SessionActive());
}

}  // namespace
}  // namespace cxfix
