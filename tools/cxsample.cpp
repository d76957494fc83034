// cxsample ROOT [--practices N] [--providers N] [--seed S] [--user NAME] [--password TEXT]
// Writes a sample Clinidex installation under ROOT and its manifest.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/sample_clinidex.h"

namespace {

int Usage() {
  std::cerr << "usage: cxsample ROOT [--practices N] [--providers N] [--seed S] [--user NAME] [--password TEXT]\n";
  return 2;
}

// Only unsigned decimal digits are accepted, at most 19 of them, so stoull cannot overflow:
// nineteen nines is below the 64-bit limit of about 1.8e19.
bool ParseNumber(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
  value = std::stoull(text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cxfix::SampleOptions options;
  std::string root;
  // Any argument not starting with -- is taken as ROOT, and a second one is a usage error. Every
  // option consumes the next argument as its value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (!root.empty()) return Usage();
      root = arg;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    unsigned long long number = 0;
    if (arg == "--user") {
      options.user = value;
    } else if (arg == "--password") {
      options.password = value;
    } else if (!ParseNumber(value, number)) {
      return Usage();
    } else if (arg == "--practices") {
      // Counts are clamped instead of rejected, so --practices 5000 becomes 1000.
      options.practices = number > 1000 ? 1000 : static_cast<int>(number);
    } else if (arg == "--providers") {
      options.providers = number > 1000000 ? 1000000 : static_cast<int>(number);
    } else if (arg == "--seed") {
      options.seed = number;
    } else {
      return Usage();
    }
  }
  // ROOT is required, and the options may come before or after it.
  if (root.empty()) return Usage();
  try {
    const nlohmann::json manifest = cxfix::GenerateSampleClinidex(root, options);
    std::cout << "Wrote " << manifest["practices"].size() << " practices under " << manifest["root"].get<std::string>()
              << "; manifest " << cxfix::kManifestFileName << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "cxsample: " << error.what() << "\n";
    return 1;
  }
}
