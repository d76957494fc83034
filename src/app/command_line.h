// The batch command line of clinidex-fix (the window opens without arguments):
//
//   clinidex-fix fix (--practice NAME | --source PATH) [--target DIR]
//                    [--providers] [--referring] [--facilities] [--insurance] [--all]
//                    [--overwrite] [--preview] [--audit FILE] [--no-backup]
//                    [--password-file FILE]
//   clinidex-fix practices            the practice list under the root data path
//   clinidex-fix settings             every registry lookup and the attempt that answered
//   clinidex-fix restore DIR          puts a backup folder back
//
// `fix` runs the same job as the window's Update button (fix_job.h): the source is a
// practice of the list or a practice's data folder (or its CXDDF.DDX); the target is
// the local directory DIR, or by default what the registry names. The summary goes
// to standard output, progress to standard error when that is a terminal; a preview
// lists every field that would change (CSV: table,key,field,old,new). The first
// interrupt (Ctrl-C) stops after the record in hand.
//
// The password of encrypted target tables comes from --password-file (its first
// line) or, when standard input is a terminal, from a prompt that does not echo.
//
// Exit codes: 0 success, 1 failure (the engine's, the component's or this program's
// message on standard error), 2 usage.
//
// Thread-safety: one call at a time (installs a process-wide interrupt handler while
// `fix` runs).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/registry_store.h"

namespace cxfix {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name; the settings are read from `registry`.
int RunCommandLine(const std::vector<std::string>& args, const kiln::TRegistryStore& registry, std::ostream& out,
                   std::ostream& err);

}  // namespace cxfix
