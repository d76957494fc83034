// clinidex-fix: without arguments the window opens; with a command the batch mode
// runs it (command_line.h).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/gui/program.h"

namespace {

// Qt aborts when its platform has no display to open; say so instead.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {
    if (!HasDisplay()) {
      std::cerr << "clinidex-fix: the window needs a display (DISPLAY is not set); without one use the batch mode,"
                   " e.g. clinidex-fix fix --practice NAME --all (clinidex-fix --help)\n";
      return cxfix::kExitFailure;
    }
    return cxfix::RunProgram(argc, argv);
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cxfix::RunCommandLine(args, kiln::TRegistryStore(kiln::TRegistryStore::DefaultFolder()), std::cout,
                               std::cerr);
}
