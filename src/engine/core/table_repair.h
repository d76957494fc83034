// TTableRepair: the repair of one table of a directory on disk, which never loses
// what it cannot rebuild.
//
// The table is opened exclusively (damaged index and BLOB files are tolerated) and
// verified in full. A sound table is left alone. Otherwise the repair decides
// first, then writes:
// - Field definitions: the fixes of the header pass are applied only when they keep
//   every field where the stored records have it (same offset and width, a single
//   damaged offset or width byte being told by its neighbours); a fix that would
//   read the records with another layout (a field size or type the pass would
//   change, a record size the records' RecordHashes do not bear out) is refused, and
//   so is any repair while most records disagree with their RecordHash, unless the
//   caller supplies definitions that fit the stored record size.
// - Index definitions are kept while the index file's header and descriptor block
//   can be read; a fix that would drop an index or a key field, or descriptors that
//   cannot be read at all, make the repair refuse unless the caller supplies the
//   index definitions.
// A refused repair writes nothing and says why. RecordIDs that are not positive or
// repeat are renumbered, KeeperOf choosing which record keeps a repeated one.
//
// The new table is written beside the old one (TTableRebuilder, into TTableFileSwap's
// staging folder) and must verify clean, or it is thrown away and the old table
// stays as it was. Otherwise the old files are copied to the backup extensions
// (".dbk", ".ibk", ".bbk") and the new set replaces the old in one commit; a last
// verification of the table in place decides the outcome. The findings are reported
// as fixed, then each fix the rebuild made.
//
// Thread-safety: runs under the owning session; the table is held exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/table_rebuilder.h"
#include "engine/index/index_structure.h"
#include "engine/table/table_structure.h"

namespace kiln {

class TEngineFile;
class TTableFileSwap;

// Definitions an administrator gives for what the files lost.
struct TRepairDefinitions {
  std::optional<std::vector<TFieldDefinition>> fields;  // used only when the stored ones do not fit
  std::optional<TTableIndexes> indexes;                 // replace the stored index definitions
};

enum class TRepairOutcome {
  Sound,     // nothing to repair, nothing written
  Repaired,  // the rebuilt table is in place and verifies clean
  Refused,   // a fix would lose data or definitions: nothing written
  Failed,    // the rebuilt table did not verify: the old table is in place
};

class TTableRepair {
 public:
  TTableRepair(TDataDirectory& directory, std::string table, TRepairDefinitions definitions, TRepairLog log);
  ~TTableRepair();
  TTableRepair(const TTableRepair&) = delete;
  TTableRepair& operator=(const TTableRepair&) = delete;

  TRepairOutcome Run();

 private:
  using TPlan = TRebuildPlan;

  // Each false with the reason when the repair must refuse.
  bool PlanFields(TPlan& plan, std::string& reason);
  bool PlanIndexes(TPlan& plan, std::string& reason);
  // The header and descriptor block of an index file that did not open, when they
  // can be read; false otherwise.
  bool ReadDamagedDescriptors(TIndexStructure& found, bool encrypted);
  std::int32_t PlanBlobBlockSize(TPlan& plan);
  // How many BLOB values of the first records read whole with `block_size`.
  std::size_t WholeBlobValues(const TPlan& plan, TEngineFile& blob, std::int32_t block_size);
  // The RecordIDs the records keep or take (plan.new_ids, plan.last_record_id).
  void PlanRecordIds(TPlan& plan);
  void Build(TPlan& plan, const std::string& folder);
  // Of records that carry one RecordID, the one that keeps it: the one the old
  // indexes file under it, else the one between lower and higher RecordIDs
  // (`ids`: every slot's, none for deleted slots), else the first.
  std::int32_t KeeperOf(const std::vector<std::int32_t>& records, const std::vector<TFieldDefinition>& fields,
                        const std::vector<std::optional<std::int32_t>>& ids);
  // Builds the new table in the staging folder and verifies it; the findings (none:
  // the table is ready to be committed). A table that is not sound is thrown away.
  std::vector<std::string> BuildAndVerify(TPlan& plan, TTableFileSwap& swap);
  // The table opened exclusively with damaged index and BLOB files kept closed.
  static TDataTable* OpenKeepingDamagedFiles(TDataDirectory& directory, const std::string& name);
  // The full verification of a table of `directory`; the number of findings.
  static int VerifyTable(TDataDirectory& directory, const std::string& name, const TRepairLog& log);
  void KeepBackups();
  TRepairOutcome Refuse(const std::string& reason);

  TDataDirectory& directory_;
  std::string name_;
  TRepairDefinitions definitions_;
  TRepairLog log_;
  TDataTable* table_ = nullptr;
};

}  // namespace kiln
