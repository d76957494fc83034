// cxfix-sample: the bundled sample of the fix-up, source and target together.
//
//   cxfix-sample make DIR [--practices N] [--providers N] [--seed S] [--password TEXT]
//       DIR/clinidex   a Clinidex installation (practice list and dictionaries)
//       DIR/vantora    the Vantora tables Provider, Address, InsurancePlan whose codes
//                      match the first practice
//       DIR/registry   HKEY_CURRENT_USER.reg pointing at both (CXFIX_REGISTRY_DIR)
//   cxfix-sample copy DIR COPY
//       COPY/vantora   a fresh copy of DIR/vantora
//       COPY/registry  pointing at COPY/vantora and DIR/clinidex (the source is only read)
// Exit codes: 0 done, 1 failure, 2 usage. Nothing existing is replaced.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/ansi_text.h"
#include "tools/sample_clinidex.h"
#include "tools/sample_vantora.h"

namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

void Make(const std::string& dir, const cxfix::SampleOptions& source, const std::string& password) {
  const fs::path root = Absolute(dir);
  if (fs::exists(root / "vantora") || fs::exists(root / "clinidex"))
    throw std::runtime_error(root.string() + " holds a sample already.");
  const nlohmann::json manifest = cxfix::GenerateSampleClinidex((root / "clinidex").string(), source);
  const nlohmann::json& practice = manifest.at("practices").at(0);
  cxfix::VantoraSampleOptions target;
  target.seed = source.seed;
  target.password = password;
  const nlohmann::json counts = cxfix::GenerateSampleVantora((root / "vantora").string(), practice, target);
  cxfix::WriteSampleRegistry((root / "registry").string(), (root / "vantora").string(), (root / "clinidex").string());
  std::cout << "Sample in " << root.string() << ": " << manifest["practices"].size() << " Clinidex practices; Vantora "
            << counts.dump() << " matching \"" << practice["name"].get<std::string>() << "\"\n";
}

void Copy(const std::string& dir, const std::string& copy) {
  const fs::path from = Absolute(dir);
  const fs::path to = Absolute(copy);
  if (!fs::is_directory(from / "vantora")) throw std::runtime_error(from.string() + " holds no sample.");
  if (fs::exists(to / "vantora")) throw std::runtime_error((to / "vantora").string() + " exists already.");
  fs::create_directories(to / "vantora");
  for (const fs::directory_entry& entry : fs::directory_iterator(from / "vantora")) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / "vantora" / entry.path().filename());
  }
  cxfix::WriteSampleRegistry((to / "registry").string(), (to / "vantora").string(), (from / "clinidex").string());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The bundled sample of Clinidex 17 to Vantora Fix", "cxfix-sample");
  app.require_subcommand(1);
  cxfix::SampleOptions source;
  source.practices = 3;
  std::string dir, copy, password;
  CLI::App* make = app.add_subcommand("make", "writes a sample source, target and registry under DIR");
  make->add_option("DIR", dir, "folder of the sample")->required();
  make->add_option("--practices", source.practices, "Clinidex practices")->check(CLI::Range(1, cxfix::kMaxPractices));
  make->add_option("--providers", source.providers, "providers per practice")
      ->check(CLI::Range(1, cxfix::kMaxProviders));
  make->add_option("--seed", source.seed, "random seed");
  make->add_option("--password", password, "encrypt the target tables with this password");
  CLI::App* copy_command = app.add_subcommand("copy", "a fresh copy of the sample's target with its own registry");
  copy_command->add_option("DIR", dir, "folder of the sample")->required();
  copy_command->add_option("COPY", copy, "folder of the copy")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  try {
    if (*make) Make(dir, source, password);
    if (*copy_command) Copy(dir, copy);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "cxfix-sample: " << kiln::AnsiToUtf8(error.what()) << "\n";
    return 1;
  }
}
