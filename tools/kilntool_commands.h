// The kilntool command line: parsing the arguments and running one subcommand.
//
//   kilntool info   DIR TABLE
//   kilntool dump   DIR TABLE [--index NAME] [--format csv|json] [--with-hidden]
//   kilntool create DIR TABLE --schema FILE.json [--replace]
//   kilntool load   DIR TABLE --csv FILE [--truncate]
//   kilntool verify DIR TABLE [--quick]
//   kilntool repair DIR TABLE [--schema FILE.json]
// with --password TEXT for encrypted tables and --help. TABLE names a table in DIR,
// never a path.
//
// Results go to `out`; failures print the engine's (or the tool's) message to `err`.
// Exit codes: 0 success (verify: the table is sound; repair: the table is sound or
// was repaired and verifies clean), 1 a failure or, for verify, findings, 2 a usage
// error. With `terminal`, load shows its progress (and its waiting for a table in
// use elsewhere) on `err`.
//
// Thread-safety: one call at a time per table; each call has its own engine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kilntool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name.
int RunKilnTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal = false);

std::string UsageText();

}  // namespace kilntool
