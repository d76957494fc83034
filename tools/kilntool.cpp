// kilntool: looks after Kiln tables from the command line (see kilntool_commands.h).
#include <unistd.h>

#include <iostream>

#include "kilntool_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kilntool::RunKilnTool(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
}
