/*
 * Builds the modal login and table-password dialogs from Qt form layouts: AddField adds a labelled
 * line edit, and Run appends Ok and Cancel and executes the dialog. Text is converted between
 * Windows-1252 and Qt strings at both ends, and the caller's out-parameters are written only when
 * the operator presses Ok.
 */
#include "app/gui/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

#include "app/gui/data_set_model.h"
#include "arx/arx_connection.h"

namespace cxfix {
namespace {

QLineEdit* AddField(QFormLayout* form, const char* label, const std::string& text, bool secret) {
  auto* edit = new QLineEdit(AnsiToQString(text));
  // The label, ampersand included, is also the object name, so each field can be found by its
  // caption.
  edit->setObjectName(label);
  if (secret) edit->setEchoMode(QLineEdit::Password);
  form->addRow(label, edit);
  return edit;
}

bool Run(QDialog& dialog, QFormLayout* form) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  // Ok accepts; Cancel or closing by the title bar rejects, which returns false.
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace

bool ShowLoginDialog(const std::string& component_name, std::string& user, std::string& password) {
  QDialog dialog;
  dialog.setObjectName("LoginDialog");
  dialog.setWindowTitle("Database Login");
  auto* form = new QFormLayout(&dialog);
  form->addRow(new QLabel("Database: " + AnsiToQString(component_name)));
  QLineEdit* name = AddField(form, "&User Name:", user, false);
  // The password field always starts empty, whatever the caller passed; focus goes there so typing
  // starts in it.
  QLineEdit* secret = AddField(form, "&Password:", "", true);
  secret->setFocus();
  // On cancel both out-parameters are left as the caller passed them.
  if (!Run(dialog, form)) return false;
  user = QStringToAnsi(name->text());
  password = QStringToAnsi(secret->text());
  return true;
}

bool ShowTablePasswordDialog(const std::string& table, std::string& password) {
  QDialog dialog;
  dialog.setObjectName("PasswordDialog");
  dialog.setWindowTitle("Enter password");
  auto* form = new QFormLayout(&dialog);
  form->addRow(new QLabel("Table " + AnsiToQString(table) + " is encrypted."));
  QLineEdit* secret = AddField(form, "&Password:", "", true);
  if (!Run(dialog, form)) return false;
  password = QStringToAnsi(secret->text());
  return true;
}

// Registers the function with the Arx layer as its login dialog.
void InstallLoginDialog() { arx::SetArxLoginDialog(ShowLoginDialog); }

}  // namespace cxfix
