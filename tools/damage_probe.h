// TDamageProbe: damages copies of sample tables at random and checks that kilntool
// copes: every command ends normally (no crash, no sanitizer report, no hang), a
// repair that exits 0 leaves a table that verifies clean and dumps in physical and
// primary order with every live record the damage did not touch, unchanged, and a
// repair that fails leaves the table files exactly as it found them.
//
// Each case copies one table (round robin over the tables given), damages one of its
// files (now and then two), and runs: verify, dump (physical order), dump (primary
// order), info, repair, then verify and both dumps again. Case n draws its damage
// from a generator seeded with (seed, n), so one case can be run again alone.
//
// Which records a damage touches is worked out from the undamaged files: a record
// is damaged when a changed byte (or a cut) falls into its record slot or into a
// block of one of its BLOB values. Damage to headers, definitions and index pages
// touches no record: the repair must keep them all or refuse.
//
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kilntool {

struct TProbeOptions {
  std::string kilntool;                // path of the kilntool program
  std::filesystem::path tables;        // folder with the sample tables
  std::vector<std::string> table_names = {"Provider", "Address", "InsurancePlan"};
  std::filesystem::path work;          // scratch folder (emptied)
  std::filesystem::path keep;          // where failing cases are kept (empty: nowhere)
  int cases = 1500;
  int first_case = 0;
  std::uint64_t seed = 1;
  int timeout_seconds = 120;
  bool verbose = false;
};

struct TProbeTotals {
  int cases = 0;
  std::map<std::string, int> damaged_files;  // ".dat" -> cases that damaged it
  int commands = 0;
  int crashes = 0;             // a command ended by a signal
  int sanitizer_reports = 0;   // AddressSanitizer / UndefinedBehaviorSanitizer output
  int hangs = 0;               // a command killed after the timeout
  int odd_exit_codes = 0;      // anything but 0 and 1
  int found_before_repair = 0; // verify reported the damage
  int silent_before_repair = 0;  // verify said sound, yet a dump failed
  int repairs_ok = 0;
  int repairs_refused = 0;
  int false_repairs = 0;       // repair exited 0, then verify or a dump failed
  int changed_by_failed_repair = 0;  // repair failed but changed the table files
  int cases_losing_records = 0;
  int lost_records = 0;        // undamaged live records missing or changed after repair
  std::vector<std::string> failures;  // one line per failing case

  bool Clean() const {
    return crashes == 0 && sanitizer_reports == 0 && hangs == 0 && odd_exit_codes == 0 && false_repairs == 0 &&
           changed_by_failed_repair == 0 && lost_records == 0;
  }
  void Print(std::ostream& out) const;
};

class TDamageProbe {
 public:
  explicit TDamageProbe(TProbeOptions options);
  TProbeTotals Run(std::ostream& log);

 private:
  struct TRange {
    std::uint64_t begin = 0, end = 0;
  };
  // A sample table as it was before any damage.
  struct TPristine {
    std::string name;
    std::map<std::string, std::vector<std::uint8_t>> files;  // extension -> bytes
    std::map<std::int64_t, nlohmann::ordered_json> rows;     // RecordID -> dumped row
    std::map<std::int64_t, TRange> slots;                    // RecordID -> bytes in the data file
    std::map<std::int64_t, std::vector<TRange>> blob_blocks; // RecordID -> its BLOB blocks
  };
  struct TDamage {
    std::string extension;
    std::string what;
    std::vector<TRange> changed;
    std::uint64_t cut_at = UINT64_MAX;  // the file was cut to this length
  };
  struct TCase;

  void LoadPristine(const std::string& name);
  void MapRecords(TPristine& table);
  TDamage Damage(const TPristine& table, const std::string& extension, std::vector<std::uint8_t>& bytes,
                 std::uint64_t& random);
  void RunCase(int number, TProbeTotals& totals, std::ostream& log);
  bool Damaged(const TPristine& table, const std::vector<TDamage>& damages, std::int64_t record_id) const;

  TProbeOptions options_;
  std::vector<TPristine> tables_;
};

}  // namespace kilntool
