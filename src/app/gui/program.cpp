/*
 * Runs the window mode. It shows the main window and builds the settings with a hook that shows
 * registry messages in a box over that window. It then creates the connection data module, wires
 * up the practice chooser and the login and password dialogs, and returns the message loop's exit
 * code.
 */
#include "app/gui/program.h"

#include <QApplication>
#include <QMessageBox>
#include <memory>
#include <optional>

#include "app/dm_last_conn.h"
#include "app/gui/data_set_model.h"
#include "app/gui/dialogs.h"
#include "app/gui/frm_choose_practice.h"
#include "app/gui/frm_main.h"
#include "app/settings.h"
#include "arx/arx_connection.h"

namespace cxfix {

int RunProgram(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Clinidex 17 to Vantora Fix");

  TfrmMain frmMain;
  frmMain.show();

  TSettings settings = TSettings::ForDefaultFolder([&frmMain](const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, frmMain.windowTitle(), AnsiToQString(text), QMessageBox::Ok, &frmMain);
    box.exec();
  });
  std::unique_ptr<TdmLastConn> dmLastConn;
  frmMain.Guarded([&] { dmLastConn = std::make_unique<TdmLastConn>(settings); });
  // If the guarded construction failed, a default-built module takes its place, so the calls below
  // always have an object.
  if (!dmLastConn) dmLastConn = std::make_unique<TdmLastConn>();
  dmLastConn->SetRemoteLoginPrompt([](std::string& user, std::string& password) {
    return ShowLoginDialog("Vantora database server", user, password);
  });
  frmMain.Guarded([&] { dmLastConn->DataModuleCreate(settings); });

  // The chooser gets a callable rather than a value, so each call reads the root data path from
  // the registry anew.
  TfrmChoosePractice frmChoosePractice([&settings] { return settings.RootDataPath(); }, &frmMain);
  frmMain.Attach(dmLastConn.get(), &frmChoosePractice);
  InstallLoginDialog();
  kiln::TKilnSession::SetPasswordDialog([](const std::string& table) -> std::optional<std::string> {
    std::string password;
    if (!ShowTablePasswordDialog(table, password)) return std::nullopt;
    return password;
  });
  const int result = application.exec();
  // Both dialog hooks are reset once the loop has returned, before the main window and the other
  // locals are destroyed.
  kiln::TKilnSession::SetPasswordDialog({});
  arx::SetArxLoginDialog({});
  return result;
}

}  // namespace cxfix
