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
// A refused repair writes nothing and says why.
//
// The new table is built beside the old one (TTableFileSwap's staging folder): the
// header and definitions fixed; every record slot copied (deleted slots linked into
// a new free chain, a RecordHash that does not match recomputed, a RecordID that is
// not positive or repeats another given a new one, KeeperOf choosing the record that
// keeps a repeated one); each BLOB value whose chain is
// whole copied into a new BLOB file, the others set to null; the record count, next
// record number, last RecordID, last auto-increment value and BLOB change counter
// taken from the records (never lowered); every index, the text index included,
// built from the records. Each of these fixes is reported. The new table must then
// verify clean, or it is thrown away and the old table stays as it was. Otherwise
// the old files are copied to the backup extensions (".dbk", ".ibk", ".bbk") and
// the new set replaces the old in one commit; a last verification of the table in
// place decides the outcome.
//
// Thread-safety: runs under the owning session; the table is held exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/index/index_structure.h"
#include "engine/table/table_structure.h"

namespace kiln {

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
  struct TPlan;

  // Each false with the reason when the repair must refuse.
  bool PlanFields(TPlan& plan, std::string& reason);
  bool PlanIndexes(TPlan& plan, std::string& reason);
  // The header and descriptor block of an index file that did not open, when they
  // can be read; false otherwise.
  bool ReadDamagedDescriptors(TIndexStructure& found, bool encrypted);
  std::int32_t PlanBlobBlockSize(TPlan& plan);
  void Build(TPlan& plan, const std::string& folder);
  // Of records that carry one RecordID, the one that keeps it: the one the old
  // indexes file under it, else the one between lower and higher RecordIDs
  // (`ids`: every slot's, none for deleted slots), else the first.
  std::int32_t KeeperOf(const std::vector<std::int32_t>& records, const std::vector<TFieldDefinition>& fields,
                        const std::vector<std::optional<std::int32_t>>& ids);
  int VerifyStaged(const std::string& folder, const TRepairLog& log);
  void KeepBackups();
  TRepairOutcome Refuse(const std::string& reason);

  TDataDirectory& directory_;
  std::string name_;
  TRepairDefinitions definitions_;
  TRepairLog log_;
  TDataTable* table_ = nullptr;
};

}  // namespace kiln
