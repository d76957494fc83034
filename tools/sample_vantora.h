// A sample Vantora database: the three Kiln tables the fix-up writes ("Provider",
// "Address", "InsurancePlan"), filled with records whose codes match the practices of
// a sample Clinidex installation (sample_clinidex.h), and the sample registry that
// points the program at both.
//
// GenerateSampleVantora writes into `directory` (created when missing; existing table
// files of these names are refused, never replaced):
//   Provider       one record per source provider code (P000001 ...) plus a few codes
//                  the source does not know; realistic names, a memo of notes
//   Address        type 10 (referring providers, R... codes), type 11 (facilities,
//                  F... codes) and other types (1 office, 12 billing, 30 carrier) some
//                  of which reuse R/F codes, so that a pass touching them shows
//   InsurancePlan  one record per carrier code (I000001 ...) plus a few unknown ones
// Identifier fields start empty, equal to nothing in the source (a different valid
// value), or, for NPIs, in the form the source has; which one follows from the seed.
// A non-empty password makes all three tables encrypted with it.
//
// WriteSampleRegistry writes `folder`/HKEY_CURRENT_USER.reg naming the target
// directory (software\Vantora\data "Directory", local connection) and the Clinidex
// root data path (Software\Clinidex "Root Data Path").
//
// Thread-safety: one generation at a time per directory.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace cxfix {

struct VantoraSampleOptions {
  std::uint64_t seed = 1;
  std::string password;   // non-empty: encrypted tables
};

// The table names of the target database, in pass order.
inline constexpr const char* kVantoraTables[] = {"Provider", "Address", "InsurancePlan"};

// `practice` is one entry of the Clinidex sample's manifest ("practices"): its code
// lists name the records. Returns counts by table; throws std::runtime_error (engine
// errors keep their own types) and removes the tables it made when it fails.
nlohmann::json GenerateSampleVantora(const std::string& directory, const nlohmann::json& practice,
                                     const VantoraSampleOptions& options);

void WriteSampleRegistry(const std::string& folder, const std::string& target_directory,
                         const std::string& clinidex_root);

// The registry file's text for one string value: "\" and '"' escaped.
std::string RegistryQuoted(const std::string& text);

}  // namespace cxfix
