// A sample Clinidex installation: the practice list and, per practice, a data
// dictionary with the identifier and insurance tables the fix-up reads.
//
// GenerateSampleClinidex writes under `root`:
//   CXDBLIST.ntv                free table of practices ("Dataset Name", "Data Path", ...)
//   PRACnn/CXDDF.DDX            one dictionary per practice with tables CXEDI_ID and CXINS
//                               (indexed on Code, the dictionary's default index of each)
//                               and one login user
//   cxsample-manifest.json      what was generated, by edge case (also returned)
// Everything follows from the seed: the same options give the same files' contents
// (salts of the password digests aside). Values look real: NPIs carry a valid Luhn check
// digit over the 80840 prefix, tax ids and social security numbers have nine digits in
// issued ranges, taxonomy codes are real provider taxonomy codes.
//
// Every practice gets each edge case the update passes care about at least once
// (given at least 8 providers): a provider without any identifier row, with rows tied
// only to a provider, class, carrier, category or facility, with two general rows,
// with an empty NPI, and claim type 2 with and without its own ID type 1 row. The
// first practice has a practice-level row (ID type 1, no code), the second has none,
// later ones by chance.
//
// Thread-safety: one generation at a time per root; uses the Arx client engine.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace cxfix {

struct SampleOptions {
  int practices = 3;
  int providers = 40;  // per practice, at most kMaxProviders
  std::uint64_t seed = 1;
  std::string user = "user";
  std::string password = "marigold";
};

inline constexpr int kMaxPractices = 99;
inline constexpr int kMaxProviders = 100000;
inline constexpr const char* kManifestFileName = "cxsample-manifest.json";

class ESampleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ESampleError on bad options, an existing practice list under root, or an
// engine failure (with the engine's message).
nlohmann::json GenerateSampleClinidex(const std::string& root, const SampleOptions& options);

// Ten-digit NPI from a nine-digit base: the Luhn check digit over "80840" + base.
std::string NpiWithCheckDigit(const std::string& nine_digits);
bool IsValidNpi(const std::string& npi);

}  // namespace cxfix
