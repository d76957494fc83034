/*
 * Parses the clinidex-fix command line with CLI11 into exactly one of four subcommands and runs
 * it: fix copies identifiers through a TFixJob, practices and settings report what the registry
 * store gives, and restore puts a backup back. RunCommandLine maps failures to exit codes: parse
 * errors and EUsage to kExitUsage, any other std::exception to kExitFailure. For fix, the checks
 * of arguments, files and folders come before the data module opens, and the interrupt handler,
 * password prompt and progress display are scoped objects whose lifetimes bracket the run.
 */
#include "app/command_line.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>

#include "access/kiln_session.h"
#include "app/fix_job.h"
#include "app/practice_list.h"
#include "app/settings.h"
#include "app/source_path.h"
#include "app/target_backup.h"
#include "platform/ansi_text.h"
#include "platform/csv_text.h"
#include "platform/os_file.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;

// A mistake in the command line found after parsing (exit code 2).
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure this program detects itself (exit code 1).
class EFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Set by the signal handler and read by the progress callback, which turns it into a stop request;
// atomic so the handler's write is seen by the run.
std::atomic<bool> interrupted{false};

extern "C" void OnInterrupt(int) { interrupted = true; }

// The first interrupt asks the run to stop after the record in hand; the default
// action is back for a second one.
class InterruptScope {
 public:
  InterruptScope() {
    // Cleared so that an interrupt from an earlier scope does not stop this run.
    interrupted = false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // SA_RESETHAND restores the default action once the handler has run, so a second Ctrl-C ends
    // the process.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  // Puts back the handler that was installed before, so interrupts outside the run behave as they
  // did.
  ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

struct FixArguments {
  std::string practice;
  std::string source;
  std::string target;
  bool providers = false, referring = false, facilities = false, insurance = false, all = false;
  bool overwrite = false, preview = false, no_backup = false;
  std::string audit;
  std::string password_file;
  std::string server_login_file;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A registry file that cannot be read stops a batch run before anything else.
TSettings ReadableSettings(const kiln::TRegistryStore& store, std::ostream& err) {
  // Both roots must be readable; the first refusal stops the command with the registry-denied
  // message and the store's reason.
  for (kiln::RegistryRoot root : {kiln::RegistryRoot::HKEY_CURRENT_USER, kiln::RegistryRoot::HKEY_LOCAL_MACHINE}) {
    try {
      store.CheckAccess(root, kiln::RegistryAccess::kRead);
    } catch (const kiln::ERegistryException& error) {
      throw EFailure(std::string(kRegistryDeniedMessage) + ": " + error.what());
    }
  }
  // Later problems with single values are only reported as warnings on err.
  return TSettings(store, [&err](const std::string& text) { err << "clinidex-fix: warning: " << text << "\n"; });
}

std::string PracticeSource(const TSettings& settings, const std::string& name) {
  const std::string root = settings.RootDataPath();
  if (root.empty()) {
    throw EFailure(
        "The Clinidex root data path is not set (HKEY_CURRENT_USER\\Software\\Clinidex, \"Root Data Path\" in " +
        settings.Store().FileOf(kiln::RegistryRoot::HKEY_CURRENT_USER).string() + ")");
  }
  if (!fs::is_directory(root)) throw EFailure("The Clinidex root data path " + kiln::AnsiToUtf8(root) + " does not exist");
  const std::vector<TPractice> practices = ReadPracticeList(root);
  // Names in the practice list are 8-bit text, so the UTF-8 argument is converted before
  // comparing.
  const std::string wanted = kiln::Utf8ToAnsi(name);
  const TPractice* found = nullptr;
  // An exact match is preferred; the second loop falls back to a case-insensitive match only when
  // none was found. With several exact matches the last wins, with several case-insensitive ones
  // the first, so "smith" listed before "Smith" still yields "Smith" for --practice Smith.
  for (const TPractice& practice : practices) {
    if (practice.name == wanted) found = &practice;
  }
  for (const TPractice& practice : practices) {
    if (found == nullptr && kiln::SameText(practice.name, wanted)) found = &practice;
  }
  if (found == nullptr) {
    throw EFailure("No practice named " + Quoted(name) + " in the practice list under " + kiln::AnsiToUtf8(root) +
                   " (clinidex-fix practices lists them)");
  }
  return NormaliseSourcePath(found->data_path);
}

// --source: a practice's data folder or its data dictionary.
std::string FolderSource(const std::string& path) {
  // A folder must hold the dictionary file; its name is resolved within the folder and the
  // resolved path is what the connection gets.
  if (fs::is_directory(path)) {
    const std::string dictionary = kiln::ResolveFileName((fs::path(path) / kDictionaryFileName).string());
    if (!kiln::IsExistingFile(dictionary)) throw EFailure("The folder " + path + " holds no " + kDictionaryFileName);
    return dictionary;
  }
  if (!fs::exists(path)) throw EFailure("The source " + path + " does not exist");
  // A file is accepted only when its name equals the dictionary file name under SameText.
  if (!kiln::SameText(fs::path(path).filename().string(), kDictionaryFileName))
    throw EFailure("The source " + path + " is neither a practice's data folder nor its " + kDictionaryFileName);
  return path;
}

void CheckTargetFolder(const std::string& directory) {
  if (!fs::is_directory(directory)) throw EFailure("The target folder " + directory + " does not exist");
  // All three tables must exist as .dat files, or the run stops before anything is opened.
  for (const char* table : {"Provider", "Address", "InsurancePlan"}) {
    if (!kiln::IsExistingFile(kiln::ResolveFileName((fs::path(directory) / (std::string(table) + ".dat")).string())))
      throw EFailure("The target folder " + directory + " holds no table " + table + " (" + table + ".dat)");
  }
}

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFailure("Cannot read the password file " + path);
  std::string line;
  // Only the first line counts and a trailing CR is dropped, so files with CRLF line ends work; an
  // empty file yields an empty password, which RunFix then ignores.
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The login for a Vantora database server: the user on the first line, the
// password on the second (kept in a file so that it shows in no process list).
std::pair<std::string, std::string> ReadServerLogin(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFailure("Cannot read the server login file " + path);
  std::string lines[2];
  for (std::string& line : lines) {
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // Only the user is required; the password on the second line may be empty or missing.
  if (lines[0].empty()) throw EFailure("The server login file " + path + " names no user on its first line");
  return {lines[0], lines[1]};
}

// The password of an encrypted table, asked on the terminal without echo; nullopt
// when there is no terminal or the operator gives an empty line.
std::optional<std::string> PromptPassword(const std::string& table) {
  // Opening /dev/tty keeps the prompt on the terminal even when standard output or error is
  // redirected; when it cannot be opened the table gets no password.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return std::nullopt;
  std::fprintf(tty, "Password of the table %s (empty to cancel): ", kiln::AnsiToUtf8(table).c_str());
  std::fflush(tty);
  termios saved{};
  // Echo is switched off only if the terminal settings could be read, and the saved settings are
  // restored before the newline, so a failed read never leaves echo off.
  const bool echo_off = tcgetattr(fileno(tty), &saved) == 0;
  if (echo_off) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  // fgets reads at most 511 characters; the line end it keeps is stripped below.
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, tty) != nullptr;
  if (echo_off) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  std::fprintf(tty, "\n");
  std::fclose(tty);
  std::string password = read ? line : "";
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (password.empty()) return std::nullopt;
  // Converted with Utf8ToAnsi, the same conversion applied to the practice name.
  return kiln::Utf8ToAnsi(password);
}

// Installs the terminal prompt as the sessions' password dialog while it lives, when
// standard input is a terminal.
class PasswordPromptScope {
 public:
  // Without a terminal on standard input the sessions' password dialog is left unchanged.
  PasswordPromptScope() : on_(::isatty(STDIN_FILENO) == 1) {
    if (on_) kiln::TKilnSession::SetPasswordDialog(PromptPassword);
  }
  ~PasswordPromptScope() {
    // An empty function removes the prompt again when the scope ends.
    if (on_) kiln::TKilnSession::SetPasswordDialog({});
  }

 private:
  bool on_;
};

// Passes come in a fixed order whatever the order of the flags, and --all together with single
// flags adds each pass once.
std::vector<TPass> ChosenPasses(const FixArguments& a) {
  std::vector<TPass> passes;
  if (a.all || a.providers) passes.push_back(TPass::kProviders);
  if (a.all || a.referring) passes.push_back(TPass::kRefProviders);
  if (a.all || a.facilities) passes.push_back(TPass::kFacilities);
  if (a.all || a.insurance) passes.push_back(TPass::kInsurance);
  if (passes.empty()) throw EUsage("Choose at least one pass: --providers, --referring, --facilities, --insurance or --all");
  return passes;
}

// Progress on a terminal: one line per pass, rewritten at most ten times a second.
class TerminalProgress {
 public:
  explicit TerminalProgress(std::ostream& err) : err_(err), on_(::isatty(STDERR_FILENO) == 1) {}
  void Show(TPass pass, int done, int total) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool last = done == total;
    // The first call (done 0) and the last (done equal to total) are always drawn; others only
    // when 100 ms have passed since the previous draw. The carriage return overwrites the line,
    // and only the last call ends it with a newline.
    if (!last && done != 0 && now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    err_ << "\r" << PassTitle(pass) << ": " << done << " / " << total << (last ? "\n" : "") << std::flush;
  }

 private:
  std::ostream& err_;
  bool on_;
  std::chrono::steady_clock::time_point shown_{};
};

int RunFix(const FixArguments& a, const kiln::TRegistryStore& store, std::ostream& out, std::ostream& err) {
  // Passes are checked first, so a usage mistake is reported before the registry or any file is
  // read.
  const std::vector<TPass> passes = ChosenPasses(a);
  TSettings settings = ReadableSettings(store, err);
  const std::string source = a.practice.empty() ? FolderSource(a.source) : PracticeSource(settings, a.practice);
  // An explicit target is checked before anything is opened; a target the registry names can only
  // be checked after DataModuleCreate below.
  if (!a.target.empty()) CheckTargetFolder(a.target);
  // Read before the data module exists, so an unreadable password file stops the run early.
  const std::string password = a.password_file.empty() ? "" : ReadPasswordFile(a.password_file);

  // Installed before the data module is created and opened, and removed only when RunFix returns.
  PasswordPromptScope password_prompt;
  TdmLastConn data_module(settings);
  if (!a.server_login_file.empty()) {
    auto [user, server_password] = ReadServerLogin(a.server_login_file);
    data_module.SetRemoteLogin(user, server_password);
  }
  if (a.target.empty()) {
    data_module.DataModuleCreate(settings);
    if (!data_module.TargetDirectory().empty()) CheckTargetFolder(data_module.TargetDirectory());
  } else {
    data_module.OpenLocalTarget(settings, a.target);
  }
  if (!password.empty()) data_module.AddTablePassword(password);
  data_module.ArxConnection1().Disconnect();
  data_module.ArxConnection1().SetConnectPath(source);

  // Overwrite is handed over as a function, here always answering the --overwrite flag; backup is
  // on unless --no-backup was given.
  TFixJob job(data_module, {.passes = passes,
                            .overwrite = [&a] { return a.overwrite; },
                            .preview = a.preview,
                            .backup = !a.no_backup,
                            .audit_path = a.audit});
  TerminalProgress progress(err);
  job.SetOnProgress([&](TPass pass, int done, int total) {
    progress.Show(pass, done, total);
    // The interrupt flag is polled only here, so a Ctrl-C takes effect at the next progress report
    // and the job finishes the record in hand.
    if (interrupted) job.RequestStop();
  });
  out << "Source: " << kiln::AnsiToUtf8(source) << "\nTarget: " << kiln::AnsiToUtf8(data_module.TargetPath()) << "\n";
  if (a.preview) {
    // In preview mode each change is printed to out as a CSV line under this header.
    out << kiln::CsvLine({"table", "key", "field", "old", "new"}) << "\n";
    job.SetOnChange([&out](const TChange& c) {
      out << kiln::CsvLine({c.table, kiln::AnsiToUtf8(c.key), c.field.field, kiln::AnsiToUtf8(c.field.old_value),
                            kiln::AnsiToUtf8(c.field.new_value)})
          << "\n";
    });
  }
  job.SetOnBackup([&out](const std::string& folder) { out << "Backup: " << folder << "\n"; });
  // Created just before Run, so an interrupt during the checks and opening above still ends the
  // process at once.
  InterruptScope interrupt_scope;
  try {
    job.Run();
  } catch (...) {
    // On any failure the summaries of the passes done so far and the place of the failure are
    // printed, then the exception goes on to RunCommandLine for the exit code.
    if (!job.Result().summaries.empty()) out << "\n" << FormatSummary(job.Result().summaries, a.preview);
    const std::string place = job.FailurePlace();
    if (!place.empty()) err << "clinidex-fix: stopped at the " << place << "; the records before it are stored\n";
    throw;
  }
  const TFixJobResult& result = job.Result();
  out << "\n" << FormatSummary(result.summaries, a.preview);
  if (!result.audit_path.empty())
    out << "Audit: " << result.audit_path << " (" << result.audit_lines << " fields written)\n";
  if (a.preview) out << "Preview: nothing was written.\n";
  if (result.stopped) out << "Stopped on request after the record in hand.\n";
  return kExitSuccess;
}

int RunPractices(const kiln::TRegistryStore& store, std::ostream& out, std::ostream& err) {
  TSettings settings = ReadableSettings(store, err);
  const std::string root = settings.RootDataPath();
  if (root.empty()) throw EFailure("The Clinidex root data path is not set (HKEY_CURRENT_USER\\Software\\Clinidex, \"Root Data Path\")");
  for (const TPractice& practice : ReadPracticeList(root))
    out << kiln::AnsiToUtf8(practice.name) << "\t" << kiln::AnsiToUtf8(practice.data_path) << "\n";
  return kExitSuccess;
}

std::string AttemptText(const TRegistryAttempt& attempt) {
  return std::string(kiln::RootName(attempt.root)) + "\\" + attempt.key + ", " + Quoted(attempt.value);
}

int RunSettings(const kiln::TRegistryStore& store, std::ostream& out, std::ostream& err) {
  TSettings settings = ReadableSettings(store, err);
  out << "Registry folder: " << store.Folder().string() << "\n";
  for (const TRegistryChain& chain : RegistryChains()) {
    const TChainResult result = settings.Lookup(chain);
    // A negative attempt means no registry value answered and the chain's default was used;
    // otherwise it indexes the chain's attempts.
    out << chain.lookup << " = " << Quoted(kiln::AnsiToUtf8(result.value)) << "  ("
        << (result.attempt < 0 ? "default" : AttemptText(chain.attempts[static_cast<std::size_t>(result.attempt)]))
        << ")\n";
  }
  const char* const clinidex = "HKEY_CURRENT_USER\\Software, section Clinidex, ";
  out << "RootDataPath = " << Quoted(kiln::AnsiToUtf8(settings.RootDataPath())) << "  (" << clinidex
      << "\"Root Data Path\")\n";
  out << "SourceUser = " << Quoted(kiln::AnsiToUtf8(settings.SourceUser())) << "  (" << clinidex
      << "\"Dictionary User\", default \"" << kDefaultSourceUser << "\")\n";
  // The source password itself is never printed, only whether it equals the default.
  out << "SourcePassword = " << (settings.SourcePassword() == kDefaultSourcePassword ? "(the default)" : "(set)")
      << "  (" << clinidex << "\"Dictionary Password\")\n";
  return kExitSuccess;
}

int RunRestore(const std::string& folder, std::ostream& out) {
  const TBackup backup = RestoreBackup(folder);
  out << "Restored " << backup.files.size() << " files of " << backup.created << " into " << backup.directory << ":";
  for (const TBackupFile& file : backup.files) out << " " << file.name;
  out << "\n";
  return kExitSuccess;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, const kiln::TRegistryStore& registry, std::ostream& out,
                   std::ostream& err) {
  CLI::App app("Copies provider, facility and insurance identifiers from a Clinidex practice into the Vantora "
               "database. Without arguments the window opens.",
               "clinidex-fix");
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  FixArguments fix;
  CLI::App* fix_command = app.add_subcommand("fix", "runs the update passes");
  auto* practice = fix_command->add_option("--practice", fix.practice, "a practice of the practice list, by name");
  auto* source = fix_command->add_option("--source", fix.source, "a practice's data folder or its CXDDF.DDX");
  // CLI11 rejects --practice together with --source; that neither is given is checked after
  // parsing.
  practice->excludes(source);
  fix_command->add_option("--target", fix.target,
                          "a local target directory (default: the one the registry names, as the window uses)");
  fix_command->add_flag("--providers", fix.providers, "the Provider pass");
  fix_command->add_flag("--referring", fix.referring, "the referring providers pass (Address Type 10)");
  fix_command->add_flag("--facilities", fix.facilities, "the facilities pass (Address Type 11)");
  fix_command->add_flag("--insurance", fix.insurance, "the InsurancePlan pass");
  fix_command->add_flag("--all", fix.all, "all four passes");
  fix_command->add_flag("--overwrite", fix.overwrite, "replace target values with non-empty source values");
  fix_command->add_flag("--preview", fix.preview, "list what would change; write nothing");
  fix_command->add_option("--audit", fix.audit, "append every field written to this CSV file");
  fix_command->add_flag("--no-backup", fix.no_backup, "no backup of the target tables before writing");
  fix_command->add_option("--password-file", fix.password_file, "the password of encrypted target tables");
  fix_command->add_option("--server-login", fix.server_login_file,
                          "a file with the user and the password (one line each) for a remote Vantora database");
  app.add_subcommand("practices", "lists the practices under the Clinidex root data path");
  app.add_subcommand("settings", "shows every registry lookup and the attempt that answered");
  std::string restore_folder;
  CLI::App* restore = app.add_subcommand("restore", "puts a backup folder back (refused while the tables are open)");
  restore->add_option("DIR", restore_folder, "the backup folder (cxfix-backup-...)")->required();

  try {
    const std::vector<std::string> known = {"fix", "practices", "settings", "restore"};
    // Checked before CLI11 so a mistyped command gets its own message; an argument starting with a
    // dash, such as --help, is left to the parser.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-' &&
        std::find(known.begin(), known.end(), args[0]) == known.end())
      throw EUsage("Unknown command \"" + args[0] + "\" (commands: fix, practices, settings, restore)");
    // The vector form of CLI::App::parse expects the arguments in reverse order, last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    if (*fix_command && fix.practice.empty() && fix.source.empty())
      throw EUsage("fix needs --practice NAME or --source PATH");
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    err << "clinidex-fix: " << error.what() << "\n" << "Run clinidex-fix --help for the commands and options.\n";
    return kExitUsage;
  } catch (const EUsage& error) {
    err << "clinidex-fix: " << error.what() << "\n";
    return kExitUsage;
  }
  try {
    // Because exactly one subcommand is required, the final branch is always restore.
    if (*fix_command) return RunFix(fix, registry, out, err);
    if (app.got_subcommand("practices")) return RunPractices(registry, out, err);
    if (app.got_subcommand("settings")) return RunSettings(registry, out, err);
    return RunRestore(restore_folder, out);
  } catch (const EUsage& error) {
    err << "clinidex-fix: " << error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& error) {
    // Messages may carry 8-bit text such as paths, so they are converted to UTF-8 before printing.
    err << "clinidex-fix: " << kiln::AnsiToUtf8(error.what()) << "\n";
    return kExitFailure;
  }
}

}  // namespace cxfix
