/*
 * Repairs a damaged table by rebuilding it beside the old files and swapping the result in. Run
 * opens the table with its damaged files kept and verifies it. If anything is found, it plans the
 * field layout, the indexes, the BLOB block size and the RecordIDs into a TPlan, then lets
 * TTableRebuilder write new files into the swap's staging folder. It verifies that staged copy,
 * backs up the old files, commits the swap and verifies the table in place. The open handle
 * `table_` is held from Run until the commit, and the destructor closes it if Run left early.
 */
#include "engine/core/table_repair.h"

#include <algorithm>
#include <map>

#include "engine/blob/blob_chain_reader.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/table_rebuilder.h"
#include "engine/core/table_verifier.h"
#include "engine/handle/data_table.h"
#include "engine/handle/table_file_swap.h"
#include "engine/index/index_file.h"
#include "engine/index/index_walker.h"
#include "engine/index/text_parameter_pages.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "platform/os_file.h"

namespace kiln {

namespace {

// Live records read to judge a record layout by their RecordHash.
constexpr int kHashSample = 200;
// Records whose BLOB values are read to judge a BLOB block size.
constexpr int kBlobSample = 200;
// Block sizes a BLOB file whose size the data header lost may have been written with.
constexpr std::int32_t kBlobBlockSizes[] = {512, 64, 128, 256, 1024, 2048, 4096, 8192, 16384, 32768, 65536};

// True when the repaired definitions keep every field where the stored records have
// it; `reason` tells which field would move otherwise. `size_only` tells that the
// fields agree and only the record size differs.
bool KeepsFields(const TTableStructure& stored, const TTableStructure& repaired, bool& size_only,
                 std::string& reason) {
  const std::vector<TFieldDefinition>& before = stored.Fields();
  const std::vector<TFieldDefinition>& after = repaired.Fields();
  bool all_agree = true;
  for (std::size_t k = 0; k < after.size(); ++k) {
    const TFieldDefinition& a = after[k];
    const TFieldDefinition& b = before[k];
    if (!IsKnownFieldType(a.type)) {
      reason = "field " + a.name + " has no known type";
      return false;
    }
    // Only the position of a field may be repaired: any change of its size, type or subtype
    // refuses the repair.
    if (a.size != b.size || a.type != b.type || a.subtype != b.subtype) {
      reason = "the size of field " + b.name + " would change";
      return false;
    }
    // A field whose offset and width both agree needs no further check and leaves all_agree
    // untouched.
    if (a.offset == b.offset && a.physical_size == b.physical_size) continue;
    all_agree = false;
    // One damaged offset or width byte: the neighbours still say where the field is.
    const bool last = k + 1 == after.size();
    const bool next_agrees = !last && after[k + 1].offset == before[k + 1].offset;
    const bool width_kept = a.physical_size == b.physical_size;
    if (!(last ? width_kept : next_agrees)) {
      reason = "field " + b.name + " would move or change its width in the records";
      return false;
    }
  }
  // Refused when the record size and some field position both change at once. So size_only is true
  // on return only when every field agreed.
  size_only = stored.Header().record_size != repaired.Header().record_size;
  if (size_only && !all_agree) {
    reason = "the record size would change from " + std::to_string(stored.Header().record_size) + " to " +
             std::to_string(repaired.Header().record_size);
    return false;
  }
  return true;
}

// Of the first live records read with `structure`'s layout, how many carry the
// RecordHash their bytes give, and how many were read.
std::pair<int, int> HashAgreement(TDataFile& file, const TTableStructure& structure, int sample) {
  const std::uint16_t size = structure.Header().record_size;
  const std::uint64_t first = static_cast<std::uint64_t>(structure.FirstRecordOffset());
  const std::uint64_t length = file.GetSize();
  int matching = 0, read = 0;
  std::vector<std::uint8_t> image(size);
  // The record_size >= kRecordHeaderSize test also keeps a zero size from looping forever at the
  // same offset. The loop ends at the end of the file or once `sample` live records have been
  // read.
  for (std::uint64_t at = first; size >= kRecordHeaderSize && at + size <= length && read < sample; at += size) {
    file.ReadAt(at, image.data(), size);
    // Each image is decrypted in place before its hash is computed, because the hash is taken over
    // the plain bytes.
    if (file.Encrypted()) file.Engine().DecryptBuffer(file.Password().Context(), image);
    TConstRecordView view(image);
    // Deleted slots are skipped and not counted, so `read` counts live records only.
    if (view.IsDeleted()) continue;
    ++read;
    if (view.RecordHash() == ComputeRecordHash(image, structure.Fields())) ++matching;
  }
  return {matching, read};
}

// Index slots and key fields a repair pass would drop.
bool KeepsIndexes(const TIndexStructure& found, const TIndexStructure& repaired, std::string& reason) {
  // A different count of secondary indexes would change which slots exist, so it refuses before
  // the slots are compared.
  if (found.SecondaryCount() != repaired.SecondaryCount()) {
    reason = "an index definition would be dropped";
    return false;
  }
  // Slot 0 is the primary index, so the loop runs to SecondaryCount inclusive. The text index slot
  // is compared separately below.
  for (int slot = 0; slot <= found.SecondaryCount(); ++slot) {
    if (found.Descriptor(slot).FieldList() != repaired.Descriptor(slot).FieldList()) {
      reason = "the key fields of index " + (slot == 0 ? std::string("Primary") : found.Descriptor(slot).name) +
               " would change";
      return false;
    }
  }
  if (found.Descriptor(kTextIndexSlot).FieldList() != repaired.Descriptor(kTextIndexSlot).FieldList()) {
    reason = "the fields of the text index would change";
    return false;
  }
  return true;
}

}  // namespace

TTableRepair::TTableRepair(TDataDirectory& directory, std::string table, TRepairDefinitions definitions,
                           TRepairLog log)
    : directory_(directory), name_(std::move(table)), definitions_(std::move(definitions)), log_(std::move(log)) {}

// A destructor must not throw, so any error while closing is swallowed.
TTableRepair::~TTableRepair() {
  if (table_ == nullptr) return;
  try {
    directory_.CloseTable(table_, true, true);
  } catch (const std::exception&) {
    // The outcome has been reported; the files close with the handle all the same.
  }
}

TRepairOutcome TTableRepair::Refuse(const std::string& reason) {
  // The old table is verified again with the caller's log, so its findings are reported before the
  // refusal.
  TTableVerifier(*table_, log_).Run(false);
  if (log_) log_("Repair refused: " + reason + "; the table was left as it was");
  return TRepairOutcome::Refused;
}

TRepairOutcome TTableRepair::Run() {
  // Repair needs files it can replace on disk, so a memory directory or a remote session is
  // rejected outright.
  if (directory_.IsMemory() || directory_.Session().Remote())
    throw std::invalid_argument("only tables in a directory on disk can be repaired");
  table_ = OpenKeepingDamagedFiles(directory_, name_);
  std::vector<std::string> findings;
  // The first findings are only gathered here. They are logged after a successful swap, and a
  // table with none is reported Sound without any change.
  if (TTableVerifier(*table_, [&](const std::string& line) { findings.push_back(line); }, true).Run(false) == 0)
    return TRepairOutcome::Sound;

  TPlan plan;
  std::string reason;
  // PlanIndexes reads the fields from plan.structure, so PlanFields must run first. A refusal from
  // either stops the repair before anything is written.
  if (!PlanFields(plan, reason) || !PlanIndexes(plan, reason)) return Refuse(reason);
  plan.blob_block_size = PlanBlobBlockSize(plan);
  TTableFileSwap swap(directory_.Engine(), directory_.Path(), table_->Name(), table_->FileExtensions());
  // A non-empty result means the rebuild failed or the staged table is unsound. In both cases the
  // staging has already been abandoned.
  const std::vector<std::string> staged_findings = BuildAndVerify(plan, swap);
  if (!staged_findings.empty()) {
    // The old table is verified again so its own findings reach the log next to the staged ones.
    TTableVerifier(*table_, log_).Run(false);
    if (log_) {
      log_("The rebuilt table is not sound:");
      for (const std::string& line : staged_findings) log_("  " + line);
      log_("Repair failed; the table was left as it was");
    }
    return TRepairOutcome::Failed;
  }
  // Backups are taken while the old handle still has its files open.
  KeepBackups();
  // The old files are held until the new ones are in place.
  swap.Commit();
  TDataTable* old = table_;
  // table_ is cleared before the close, so the destructor does not close the same handle a second
  // time.
  table_ = nullptr;
  directory_.CloseTable(old, true, true);

  if (log_) {
    for (const std::string& line : findings) log_(line);
    for (const std::string& line : plan.actions) log_(line);
  }
  // The table is verified again in place. If it is unsound, the backups still hold the old files.
  if (VerifyTable(directory_, name_, log_) > 0) {
    if (log_) log_("The repaired table is not sound; the old files are kept with the backup extensions");
    return TRepairOutcome::Failed;
  }
  return TRepairOutcome::Repaired;
}

std::vector<std::string> TTableRepair::BuildAndVerify(TPlan& plan, TTableFileSwap& swap) {
  // The staged table is opened as a directory of its own and verified there. Any failure other
  // than ERebuildFailed abandons the staging and passes the error on.
  swap.PrepareStaging();
  std::vector<std::string> findings;
  try {
    Build(plan, swap.StagingFolder());
    TDataSession& session = directory_.Session();
    TDataDirectory* staged = session.OpenDirectory("kiln-repair", swap.StagingFolder(), false, false);
    try {
      VerifyTable(*staged, table_->Name(), [&](const std::string& line) { findings.push_back(line); });
    } catch (...) {
      // The staged directory is closed on every path before the error goes on.
      session.CloseDirectory(staged);
      throw;
    }
    session.CloseDirectory(staged);
    // The lock file named in the engine settings is removed from the staging folder after the
    // staged directory has been closed.
    RemoveFile(swap.StagingFolder() + directory_.Engine().Settings().lock_file_name);
  } catch (const ERebuildFailed& error) {
    // A table the indexes cannot take becomes a finding, so the caller reports Failed instead of
    // throwing.
    findings.push_back(error.what());
  } catch (...) {
    swap.Abandon();
    throw;
  }
  // Staged files that failed verification are thrown away here, so the caller never commits them.
  if (!findings.empty()) swap.Abandon();
  return findings;
}

TDataTable* TTableRepair::OpenKeepingDamagedFiles(TDataDirectory& directory, const std::string& name) {
  TDataTable* table = directory.OpenTable(name, name, false, true, true, false);
  // Damaged files are kept open, so the repair can read what survives. A failed Open closes the
  // handle before the error passes on.
  table->SetKeepDamagedFiles(true);
  try {
    table->Open(false);
  } catch (...) {
    directory.CloseTable(table, true, true);
    throw;
  }
  return table;
}

int TTableRepair::VerifyTable(TDataDirectory& directory, const std::string& name, const TRepairLog& log) {
  // Opens the table, counts what the verifier finds and closes the handle on both the normal and
  // the throwing path.
  TDataTable* table = OpenKeepingDamagedFiles(directory, name);
  int findings = 0;
  try {
    findings = TTableVerifier(*table, log).Run(false);
  } catch (...) {
    directory.CloseTable(table, true, true);
    throw;
  }
  directory.CloseTable(table, true, true);
  return findings;
}

// ---- deciding

bool TTableRepair::PlanFields(TPlan& plan, std::string& reason) {
  TDataFile& data = table_->DataFile();
  const TTableStructure& stored = data.Structure();
  const std::int64_t length = static_cast<std::int64_t>(data.GetSize());
  std::int64_t kept_length = length;
  TTableStructure repaired = stored;
  // Repair may shorten kept_length, the part of the file it judges usable. That value later bounds
  // whole_records.
  repaired.Repair(kept_length, {});
  // Given definitions are used only when the stored layout is not sound. They must match the
  // stored record size and field count, or the records would be misread.
  if (definitions_.fields && !stored.RecordLayoutSound()) {
    TTableStructure given(repaired.Header());
    given.SetFieldDefinitions(*definitions_.fields, directory_.Engine(), name_);
    if (given.Header().record_size != stored.Header().record_size || given.FieldCount() != stored.FieldCount()) {
      reason = "the field definitions given do not fit the records (record size " +
               std::to_string(given.Header().record_size) + " for " + std::to_string(stored.Header().record_size) +
               ")";
      return false;
    }
    // kept_length is reset, so the given layout judges the file afresh rather than keeping the
    // first Repair's cut.
    kept_length = length;
    given.Repair(kept_length, {});
    repaired = std::move(given);
    plan.actions.push_back("Field definitions taken from the definitions given");
  } else {
    bool size_only = false;
    if (!KeepsFields(stored, repaired, size_only, reason)) return false;
    // Only the header's record size is off when the records read with the size the
    // definitions give carry their RecordHash.
    if (size_only) {
      const auto [matching, read] = HashAgreement(data, repaired, kHashSample);
      // More than half of the sampled records must match. Example: 200 read, 100 matching gives
      // 200 <= 200 and refuses, while 101 matching passes. Reading no live record at all also
      // refuses.
      if (read == 0 || matching * 2 <= read) {
        reason = "the record size would change from " + std::to_string(stored.Header().record_size) + " to " +
                 std::to_string(repaired.Header().record_size);
        return false;
      }
    }
  }
  // Records whose RecordHash mostly disagrees are read with a layout they were not
  // written with: recomputing their hashes would make garbage look whole.
  const auto [matching, read] = HashAgreement(data, repaired, kHashSample);
  // Fewer than two live records pass unchecked. Example: 3 read and 1 matching gives 2 <= 3, so
  // the repair is refused.
  if (read >= 2 && matching * 2 <= read) {
    reason = "most records do not match their RecordHash, so the field definitions or the record size do not fit them";
    return false;
  }
  plan.structure = std::move(repaired);
  // Example: kept_length 10240, first record at 1024 and record size 512 give 18 whole slots. A
  // partial slot at the end is dropped, and a negative remainder counts as none.
  const std::int64_t records = std::max<std::int64_t>(0, kept_length - plan.structure.FirstRecordOffset());
  plan.whole_records =
      static_cast<std::int32_t>(std::min<std::int64_t>(records / plan.structure.Header().record_size, INT32_MAX - 1));
  return true;
}

bool TTableRepair::PlanIndexes(TPlan& plan, std::string& reason) {
  const std::vector<TFieldDefinition>& fields = plan.structure.Fields();
  TTableHeader& header = plan.structure.Header();
  // An out-of-range index page size is replaced by the default before any index structure is built
  // with it.
  if (header.index_page_size < kMinIndexPageSize || header.index_page_size > kMaxIndexPageSize) {
    header.index_page_size = kDefaultIndexPageSize;
    plan.actions.push_back("Invalid index page size in table header, error fixed");
  }
  TDataEngine& engine = directory_.Engine();
  TIndexFile* index = table_->IndexFile();
  TIndexStructure found(header.index_page_size);
  bool found_readable = index != nullptr;
  // Descriptors come from the opened index file when there is one. Otherwise they are read raw
  // from its first bytes.
  if (index != nullptr) {
    found = index->Structure();
  } else {
    found_readable = ReadDamagedDescriptors(found, header.encrypted);
    // Without readable descriptors and without given ones there is nothing to rebuild the indexes
    // from.
    if (!found_readable && !definitions_.indexes) {
      reason = "the index file cannot be read, so its index definitions are lost; give them with the table's "
               "definitions (--schema)";
      return false;
    }
  }
  if (definitions_.indexes) {
    // Given index definitions replace the found ones entirely.
    TIndexStructure given = TIndexStructure::CreateNew(header.index_page_size, engine.SignatureDigest());
    if (definitions_.indexes->primary) given.SetPrimary(*definitions_.indexes->primary, fields, engine, name_);
    for (const TIndexDescriptor& secondary : definitions_.indexes->secondary)
      given.AddSecondary(secondary, fields, engine, name_);
    plan.indexes = std::move(given);
    plan.actions.push_back("Index definitions taken from the definitions given");
  } else {
    TIndexStructure repaired = found;
    repaired.Repair(fields, false, {});
    // The structural repair must keep every slot and key field list. Otherwise the user has to
    // supply the definitions.
    if (!KeepsIndexes(found, repaired, reason)) {
      reason += "; give the index definitions with the table's definitions (--schema)";
      return false;
    }
    plan.indexes = std::move(repaired);
  }
  const TIndexDescriptor& text = found.Descriptor(kTextIndexSlot);
  // When the repaired or given structure has no text index but a readable old one had, the old
  // text index definition is carried over.
  if (found_readable && !text.FieldList().empty() && plan.indexes.Descriptor(kTextIndexSlot).FieldList().empty())
    plan.indexes.SetDescriptorDefinition(kTextIndexSlot, text);
  // Text index parameters are read only from an opened index file whose text slot has an auxiliary
  // page. An unreadable page is noted and the defaults apply.
  if (index != nullptr && index->AuxPage(kTextIndexSlot) != 0) {
    try {
      plan.text_parameters = index->TextIndexParameters();
    } catch (const EKilnEngineError&) {
      plan.actions.push_back("Text index parameters cannot be read, the defaults apply");
    }
  }
  return true;
}

bool TTableRepair::ReadDamagedDescriptors(TIndexStructure& found, bool encrypted) {
  TDataEngine& engine = directory_.Engine();
  TEngineFile raw(engine);
  raw.SetFileName(table_->IndexFileName());
  raw.SetReadOnly(true);
  std::vector<std::uint8_t> image(kDescriptorBlockOffset + kDescriptorBlockSize);
  try {
    raw.Open();
    // Any failure to open the file, or a short read, counts as unreadable descriptors rather than
    // an error.
    if (raw.ReadAt(0, image.data(), static_cast<std::uint32_t>(image.size()), true) < image.size()) return false;
  } catch (const EKilnEngineError&) {
    return false;
  }
  auto header = std::span(image).first(kIndexHeaderSize);
  auto block = std::span(image).subspan(kDescriptorBlockOffset);
  // The header and the descriptor block are decrypted separately, and the bytes between them are
  // left untouched.
  if (encrypted) {
    engine.DecryptBuffer(table_->Password().Context(), header);
    engine.DecryptBuffer(table_->Password().Context(), block);
  }
  found.LoadHeader(std::span<const std::uint8_t, kIndexHeaderSize>(header.data(), kIndexHeaderSize));
  // The secondary count is checked before the descriptors are loaded, so a damaged count cannot
  // drive LoadDescriptors past its limit.
  if (found.SecondaryCount() > kMaxSecondaryIndexes) return false;
  found.LoadDescriptors(std::span<const std::uint8_t, kDescriptorBlockSize>(block.data(), kDescriptorBlockSize));
  return true;
}

std::int32_t TTableRepair::PlanBlobBlockSize(TPlan& plan) {
  TTableHeader& header = plan.structure.Header();
  // A table without BLOB fields keeps the header's value unchecked.
  if (header.blob_field_count == 0) return header.blob_block_size;
  const bool valid = ValidBlobBlockSize(header.blob_block_size);
  // A damaged header may name a block size that is valid but not the file's: the
  // size under which the most values of the first records read whole wins, the
  // header's on a tie.
  std::vector<std::int32_t> candidates;
  if (valid) candidates.push_back(header.blob_block_size);
  for (std::int32_t size : kBlobBlockSizes)
    if (size != header.blob_block_size) candidates.push_back(size);
  // Candidates are tried in order and only a strictly higher count replaces the choice. Example:
  // 512 in the header reads 40 values whole and 1024 also reads 40, so 512 stays. An invalid size
  // falls back to the default unless some candidate reads at least one value.
  std::int32_t chosen = valid ? header.blob_block_size : kDefaultBlobBlockSize;
  TEngineFile raw(directory_.Engine());
  TEngineFile* blob = table_->BlobFile();
  try {
    if (blob == nullptr) {
      raw.SetFileName(table_->BlobFileName());
      raw.SetReadOnly(true);
      // The BLOB file is opened raw when the table could not open it, so its chains can still be
      // sampled.
      raw.Open();
      blob = &raw;
    }
    std::size_t best = 0;
    for (std::int32_t size : candidates) {
      const std::size_t whole = WholeBlobValues(plan, *blob, size);
      if (whole > best) {
        best = whole;
        chosen = size;
      }
    }
  } catch (const EKilnEngineError&) {
    // No BLOB file to read: the values are reported as lost when the records are copied.
  }
  // An action is reported only when the chosen size differs from the header.
  if (chosen == header.blob_block_size) return chosen;
  plan.actions.push_back(valid ? "BLOB block size in table header does not fit the BLOB file, error fixed"
                               : "Invalid BLOB block size in table header, error fixed");
  header.blob_block_size = chosen;
  return chosen;
}

std::size_t TTableRepair::WholeBlobValues(const TPlan& plan, TEngineFile& blob, std::int32_t block_size) {
  TBlobChainReader chains(blob, block_size, plan.structure.Header().encrypted, table_->Password());
  std::size_t whole = 0;
  // Only the first kBlobSample slots that the plan will copy are sampled. Deleted slots count for
  // nothing.
  for (std::int32_t n = 1; n <= std::min(plan.whole_records, kBlobSample); ++n) {
    const std::vector<std::uint8_t> image = ReadRecordSlot(table_->DataFile(), n);
    TConstRecordView view(image);
    if (view.IsDeleted()) continue;
    for (const TFieldDefinition& field : plan.structure.Fields()) {
      std::string ignored;
      // A reference with first_block 0 holds no value and is not counted. Only values whose chain
      // reads through are counted.
      if (field.IsBlob() && view.GetBlobReference(field).first_block > 0 &&
          chains.ReadValue(view.GetBlobReference(field), ignored))
        ++whole;
    }
  }
  return whole;
}

// ---- building

std::int32_t TTableRepair::KeeperOf(const std::vector<std::int32_t>& records, const std::vector<TFieldDefinition>& fields,
                                    const std::vector<std::optional<std::int32_t>>& ids) {
  // The old index files know which record had the RecordID: an index whose keys
  // carry it points at that record only.
  if (TIndexFile* index = table_->IndexFile()) {
    // Every index slot is tried in turn until one names exactly one candidate as the holder of the
    // key.
    for (int slot = 0; slot <= index->SecondaryCount(); ++slot) {
      try {
        TKeyLayout layout = index->Layout(slot, fields);
        TIndexWalker walker(*index, slot, [&layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
        std::vector<std::int32_t> found;
        for (std::int32_t record : records) {
          const std::vector<std::uint8_t> key = layout.BuildKey(TConstRecordView(ReadRecordSlot(table_->DataFile(), record)));
          // A candidate counts only when the first entry at or after its key points at that very
          // record and carries an equal key.
          if (walker.SeekFirstAtLeast(key) && walker.Pointer() == record && layout.Compare(walker.Key(), key) == 0)
            found.push_back(record);
        }
        if (found.size() == 1) return found.front();
      } catch (const std::exception&) {
        // A damaged index tells nothing; the next may.
      }
    }
  }
  // Records are mostly appended, with rising RecordIDs: the record whose live
  // neighbours bracket the RecordID is in its place.
  std::vector<std::int32_t> in_order;
  for (std::int32_t record : records) {
    // The nearest live slots before and after give the bracket. A missing neighbour leaves 0 or
    // INT32_MAX in its place.
    const std::int32_t id = ids[static_cast<std::size_t>(record - 1)].value_or(0);
    std::int32_t before = 0, after = INT32_MAX;
    for (std::int32_t n = record - 1; n >= 1; --n)
      if (ids[static_cast<std::size_t>(n - 1)]) {
        before = *ids[static_cast<std::size_t>(n - 1)];
        break;
      }
    for (std::size_t n = static_cast<std::size_t>(record); n < ids.size(); ++n)
      if (ids[n]) {
        after = *ids[n];
        break;
      }
    // Example: slot 5 carries ID 11 between neighbours 10 and 12, so it is in order. A copy at
    // slot 9 between 30 and 32 is not.
    if (before < id && id < after) in_order.push_back(record);
  }
  // With no single answer, the lowest slot keeps the ID, because holders lists its slots in
  // ascending order.
  return in_order.size() == 1 ? in_order.front() : records.front();
}


void TTableRepair::PlanRecordIds(TPlan& plan) {
  TDataFile& old = table_->DataFile();
  const std::int32_t slots = plan.whole_records;
  // The last ID starts at the header's value, raised to the highest live RecordID, so new IDs
  // never collide with existing ones.
  std::int32_t last_id = std::max(0, plan.structure.Header().last_record_id);
  std::vector<std::optional<std::int32_t>> ids(static_cast<std::size_t>(slots));  // none: deleted
  for (std::int32_t n = 1; n <= slots; ++n) {
    const std::vector<std::uint8_t> image = ReadRecordSlot(old, n);
    TConstRecordView view(image);
    if (view.IsDeleted()) continue;
    ids[static_cast<std::size_t>(n - 1)] = view.RecordID();
    last_id = std::max(last_id, view.RecordID());
  }
  std::map<std::int32_t, std::vector<std::int32_t>> holders;  // RecordID -> records that carry it
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] && *ids[i] > 0) holders[*ids[i]].push_back(static_cast<std::int32_t>(i + 1));
  plan.new_ids.assign(static_cast<std::size_t>(slots), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    if (*ids[i] > 0) {
      const std::vector<std::int32_t>& group = holders[*ids[i]];
      // An ID carried once stays. Among duplicates only KeeperOf's choice keeps it, and a new_ids
      // entry of 0 means the slot keeps its own ID.
      if (group.size() == 1 || KeeperOf(group, plan.structure.Fields(), ids) == static_cast<std::int32_t>(i + 1))
        continue;
    }
    // Example: header last ID 50, live IDs 3, 3, 0 with slot 1 as keeper. Slot 2 gets the
    // successor of 50 and slot 3 the successor of that.
    last_id = TTableHeader::Successor(last_id);
    plan.new_ids[i] = last_id;
  }
  plan.last_record_id = last_id;
}

void TTableRepair::Build(TPlan& plan, const std::string& folder) {
  // The rebuilder reads new_ids and last_record_id from the plan, so IDs are planned first.
  PlanRecordIds(plan);
  // The old BLOB file is read whether or not its header let it open.
  TEngineFile* old_blob = table_->BlobFile();
  // raw must outlive Write, because old_blob may point into it.
  std::optional<TEngineFile> raw;
  if (old_blob == nullptr && plan.structure.Header().blob_field_count > 0) {
    raw.emplace(directory_.Engine());
    raw->SetFileName(table_->BlobFileName());
    raw->SetReadOnly(true);
    try {
      raw->Open();
      old_blob = &*raw;
    } catch (const EKilnEngineError&) {
      // Missing: every value is reported as lost.
    }
  }
  TTableRebuilder(directory_.Engine(), table_->Name(), table_->Password(), plan, table_->DataFile(), old_blob)
      .Write(folder, table_->FileExtensions());
}

void TTableRepair::KeepBackups() {
  const TEngineSettings& settings = directory_.Engine().Settings();
  const std::string base = directory_.Path() + table_->Name();
  // The data file is backed up through its open handle.
  table_->DataFile().BackupTo(base + settings.table_data_backup_extension, 0);
  std::pair<TEngineFile*, std::string> companions[] = {
      {table_->IndexFile(), table_->IndexFileName()}, {table_->BlobFile(), table_->BlobFileName()}};
  const std::string backup_extensions[] = {settings.table_index_backup_extension, settings.table_blob_backup_extension};
  for (std::size_t i = 0; i < 2; ++i) {
    auto [open, name] = companions[i];
    const std::string backup = base + backup_extensions[i];
    // A companion file the table has open is backed up through that handle. One it could not open
    // is opened raw if it exists, and one that is absent is skipped.
    if (open != nullptr) {
      open->BackupTo(backup, 0);
      continue;
    }
    if (!IsExistingFile(name)) continue;
    TEngineFile raw(directory_.Engine());
    raw.SetFileName(name);
    raw.SetReadOnly(true);
    raw.Open();
    raw.BackupTo(backup, 0);
  }
}

}  // namespace kiln
