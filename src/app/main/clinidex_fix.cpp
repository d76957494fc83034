// clinidex-fix: without arguments the window opens; with a command the batch mode
// runs it (command_line.h).
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/gui/program.h"

int main(int argc, char** argv) {
  if (argc <= 1) return cxfix::RunProgram(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return cxfix::RunCommandLine(args, kiln::TRegistryStore(kiln::TRegistryStore::DefaultFolder()), std::cout,
                               std::cerr);
}
