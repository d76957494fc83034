// The credentials of the source connection: settings with the former built-in values
// as defaults.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "platform/registry_test_support.h"

namespace cxfix {
namespace {

using kiln::RegistryRoot;

TEST(SourceCredentials, DefaultsUntilTheClinidexSectionNamesThem) {
  kiln::testing::TempFolder temp;
  kiln::TRegistryStore store(temp.Path());
  TSettings settings(store, [](const std::string&) {});
  EXPECT_EQ(settings.SourceUser(), "user");
  EXPECT_EQ(settings.SourcePassword(), "marigold");

  kiln::testing::WriteBytes(store.FileOf(RegistryRoot::HKEY_CURRENT_USER),
                            "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Clinidex]\r\n"
                            "\"Dictionary User\"=\"clerk\"\r\n\"Dictionary Password\"=\"\"\r\n");
  EXPECT_EQ(settings.SourceUser(), "clerk");
  EXPECT_EQ(settings.SourcePassword(), "");  // an existing empty value means no password
}

}  // namespace
}  // namespace cxfix
