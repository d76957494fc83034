// The dialogs the data-access layer asks for: the login of an Arx connection to a
// data dictionary, and the password of encrypted target tables. Both return false
// when the operator cancels.
//
// Thread-safety: the GUI thread.
#pragma once

#include <string>

class QWidget;

namespace cxfix {

// Shows the component's name; the user name is editable, the password starts empty.
bool ShowLoginDialog(const std::string& component_name, std::string& user, std::string& password);

// Asks for the password of `table` (its name shown); the text is not echoed.
bool ShowTablePasswordDialog(const std::string& table, std::string& password);

// Installs ShowLoginDialog as the Arx layer's standard login dialog.
void InstallLoginDialog();

}  // namespace cxfix
