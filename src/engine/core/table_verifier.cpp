/*
 * Runs the checks of one table's verification in a fixed order, counting each finding and logging
 * it as one line. CheckDataFile comes first because it sets layout_sound_: only when the field
 * definitions fit the record size does ScanRecords run. ScanRecords fills slots_ (liveness and
 * RecordID per record number) and the maxima that CheckCounters, the index-entry, text-index and
 * BLOB-value checks then read. The index and BLOB checks run in any case, narrowed to their
 * structure when quick or when the layout is not sound. Finding caps repeated kinds, and
 * FlushRepeats sums up the rest at the end.
 */
#include "engine/core/table_verifier.h"

#include <algorithm>

#include "engine/base/zlib_compression.h"
#include "engine/blob/blob_chain_reader.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_file.h"
#include "engine/index/index_walker.h"
#include "engine/index/text_indexer.h"
#include "engine/index/text_parameter_pages.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// Lines written per kind before further findings of that kind are only counted. With 25 findings
// of one kind, 25 are counted, 10 are logged, and FlushRepeats later writes "... and 15 more".
constexpr int kLinesPerKind = 10;

// kPrimarySlot has no descriptor name worth showing, so it is labelled "Primary"; every other slot
// shows its descriptor's name.
std::string IndexLabel(const TIndexFile& index, int slot) {
  if (slot == kPrimarySlot) return "Primary";
  return index.Descriptor(slot).name;
}

// The text of a text-indexed field as the text index reads it (null: no words).
std::optional<std::string> TextOf(const TFieldDefinition& field, const TConstRecordView& record,
                                  const std::function<std::optional<std::string>(const TFieldDefinition&)>& memo) {
  // Memo text lives in the BLOB file, so it comes from the caller's reader. Narrow string fields
  // are read from the record itself. Wide, GUID and all other field types give no words.
  if (field.IsMemo()) return memo(field);
  if (field.IsString() && !field.IsWide() && !field.IsGuid()) return record.GetString(field);
  return std::nullopt;
}

}  // namespace

// data_ is bound once to the table's data file, so the table must outlive the verifier.
TTableVerifier::TTableVerifier(TDataTable& table, TRepairLog log, bool repair_wording)
    : table_(table), data_(table.DataFile()), log_(std::move(log)), repair_wording_(repair_wording) {}

// Every finding counts toward Run's result, but only the first kLinesPerKind of each kind reach
// the log.
void TTableVerifier::Finding(const std::string& kind, const std::string& line) {
  ++findings_;
  if (++repeats_[kind] <= kLinesPerKind && log_) log_(line);
}

// Writes one summary line for each kind that went past the cap. It then clears the counts, so the
// next Run caps each kind from zero again.
void TTableVerifier::FlushRepeats() {
  for (const auto& [kind, count] : repeats_) {
    if (count > kLinesPerKind && log_)
      log_("... and " + std::to_string(count - kLinesPerKind) + " more: " + kind + Fixed());
  }
  repeats_.clear();
}

// The order matters. CheckDataFile decides layout_sound_, which gates the record scan and the deep
// index and BLOB checks. The scan must come before CheckCounters and before the index and BLOB
// checks that read slots_. The returned count includes findings that were only summarised.
int TTableVerifier::Run(bool quick) {
  findings_ = 0;
  CheckDataFile();
  if (!quick && layout_sound_) {
    ScanRecords();
    CheckCounters();
  }
  CheckIndexFile(quick);
  CheckBlobFile(quick);
  FlushRepeats();
  return findings_;
}

// ---- data file

void TTableVerifier::CheckDataFile() {
  // Header findings bypass the per-kind cap: each one is logged and counted on its own.
  auto count = [this](const std::string& line) {
    ++findings_;
    if (log_) log_(line);
  };
  // With repair wording, the findings come from running the structure's repair against the file
  // length, so they read as fixes. The repair runs on a copy, which leaves the stored structure
  // untouched.
  if (repair_wording_) {
    TTableStructure copy = data_.Structure();
    std::int64_t length = static_cast<std::int64_t>(data_.GetSize());
    copy.Repair(length, count);
  } else {
    data_.Verify(count);
  }
  // Read from the stored structure, not from the repaired copy. It decides whether records can be
  // read with the current field definitions at all.
  layout_sound_ = data_.Structure().RecordLayoutSound();
}

std::vector<std::uint8_t> TTableVerifier::ReadRecord(std::int32_t number) { return data_.ReadRecord(number); }

void TTableVerifier::ScanRecords() {
  const std::uint64_t first = data_.FirstBlockOffset();
  const std::uint64_t size = data_.GetSize();
  // Only whole blocks after the first block offset count, and never more than the header's block
  // count or INT32_MAX - 1. For example, first offset 512, block size 100 and file size 1,062 give
  // 5 whole blocks, so at most five slots are read.
  const std::uint64_t whole = size > first ? (size - first) / data_.DiskBlockSize() : 0;
  const auto slots = static_cast<std::int32_t>(std::min<std::uint64_t>({whole, data_.BlockCount(), INT32_MAX - 1}));
  slots_.assign(static_cast<std::size_t>(slots), TSlot{});
  std::vector<std::pair<std::int32_t, std::int32_t>> ids;  // RecordID, record number
  for (std::int32_t n = 1; n <= slots; ++n) {
    const std::vector<std::uint8_t> image = ReadRecord(n);
    TConstRecordView view(image);
    // Deleted slots keep the default TSlot (not live) and add nothing to the counts or maxima.
    if (view.IsDeleted()) continue;
    TSlot& slot = slots_[static_cast<std::size_t>(n - 1)];
    slot.live = true;
    slot.record_id = view.RecordID();
    ++live_records_;
    ids.emplace_back(slot.record_id, n);
    max_record_id_ = std::max(max_record_id_, slot.record_id);
    // Compares the stored RecordHash with the hash the data file computes over the whole image.
    if (view.RecordHash() != data_.RecordHash(image))
      Finding("records whose RecordHash does not match", "Invalid record hash for record " + std::to_string(n) + Fixed());
    if (slot.record_id <= 0)
      Finding("invalid RecordIDs", "Invalid RecordID " + std::to_string(slot.record_id) + " in record " +
                                       std::to_string(n) + Fixed());
    // Keeps the highest auto-increment value and the highest BLOB stamp among non-empty BLOB
    // references; CheckCounters compares these with the header.
    for (const TFieldDefinition& field : data_.Fields()) {
      if (field.IsAutoInc() && !view.IsNull(field))
        max_auto_inc_ = std::max(max_auto_inc_, static_cast<std::int32_t>(*view.GetInteger(field)));
      if (field.IsBlob() && view.GetBlobReference(field).first_block != 0)
        max_blob_stamp_ = std::max(max_blob_stamp_, view.GetBlobReference(field).stamp);
    }
  }
  // Sorting by (RecordID, record number) puts repeats side by side. Three records with RecordID 7
  // give two findings, each naming a neighbouring pair in record-number order.
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i].first == ids[i - 1].first)
      Finding("repeated RecordIDs", "Duplicate RecordID " + std::to_string(ids[i].first) + " in records " +
                                        std::to_string(ids[i - 1].second) + " and " + std::to_string(ids[i].second) +
                                        Fixed());
  }
  CheckFreeChain(slots);
}

// Follows the chain from the header's first free record through each record's Link. The first link
// that is out of range, names a live record, or revisits a record already chained (a loop) ends
// the walk with one finding. Otherwise the chain must hold every non-live slot: with 10 slots and
// 7 live records, exactly 3 must be chained.
void TTableVerifier::CheckFreeChain(std::int32_t slots) {
  std::vector<bool> on_chain(static_cast<std::size_t>(slots), false);
  std::int32_t chained = 0;
  for (std::int32_t n = data_.Header().first_free_record; n != 0;) {
    // The range test comes first, so slots_ and on_chain are never indexed out of bounds.
    if (n < 0 || n > slots || slots_[static_cast<std::size_t>(n - 1)].live || on_chain[static_cast<std::size_t>(n - 1)]) {
      Finding("free chain", "Invalid free record chain at record " + std::to_string(n) + Fixed());
      return;
    }
    on_chain[static_cast<std::size_t>(n - 1)] = true;
    ++chained;
    n = TConstRecordView(ReadRecord(n)).Link();
  }
  if (chained != slots - live_records_)
    Finding("free chain", "Deleted records missing from the free record chain" + Fixed());
}

// The record count must equal the live records exactly. The last RecordID, last auto-increment
// value and BLOB change counter may run ahead of the records but not behind them.
void TTableVerifier::CheckCounters() {
  const TTableHeader& header = data_.Header();
  if (header.record_count != live_records_) Finding("record count", "Record count not correct" + Fixed());
  if (header.last_record_id < max_record_id_)
    Finding("last RecordID", "Last record ID behind the records" + Fixed());
  if (header.last_auto_inc < max_auto_inc_)
    Finding("last auto-increment value", "Last auto-increment value behind the records" + Fixed());
  if (header.blob_change_counter < max_blob_stamp_)
    Finding("BLOB change counter", "BLOB change counter behind the BLOB values" + Fixed());
}

// ---- index file

void TTableVerifier::CheckIndexFile(bool quick) {
  TIndexFile* index = table_.IndexFile();
  // Without an open index file nothing else about the indexes can be checked; the line carries the
  // open error.
  if (index == nullptr) {
    Finding("index file", "Index file missing or unreadable (" + table_.IndexOpenError() + ")" +
                              (repair_wording_ ? ", index file rebuilt" : ""));
    return;
  }
  auto count = [this](const std::string& line) {
    ++findings_;
    if (log_) log_(line);
  };
  TIndexStructure copy = index->Structure();
  // The descriptors are checked by repairing a copy against the data file's fields. Only sound
  // descriptors let the trees be walked below.
  const bool descriptors_sound = copy.Repair(data_.Fields(), !repair_wording_, count);
  // Pages the header counts beyond the end of the file would be read as garbage.
  const std::uint64_t size = index->GetSize();
  const auto first_page = static_cast<std::uint64_t>(kFirstPageOffset);
  const std::uint64_t body = size > first_page ? size - first_page : 0;
  const auto page_size = static_cast<std::uint64_t>(index->PageSize());
  // The header's next page number, less one, must equal the whole pages after kFirstPageOffset,
  // with no partial page. For example, a body of 8,192 bytes with 1,024-byte pages must give a
  // next page number of 9.
  if (static_cast<std::int64_t>(index->NextPageNumber()) - 1 != static_cast<std::int64_t>(body / page_size) ||
      body % page_size != 0) {
    Finding("index page count", "Physical index page count not correct" + Fixed());
    return;
  }
  // With an unsound layout the records cannot be read, so the trees get only the quick key-count
  // check.
  if (descriptors_sound) CheckIndexTrees(*index, quick || !layout_sound_);
}

void TTableVerifier::CheckIndexTrees(TIndexFile& index, bool quick) {
  try {
    // A structural tree fault ends the index checks, since the walks below would read through it.
    if (auto fault = index.CheckTrees(data_.Fields())) {
      Finding("index trees", "Index tree fault on page " + std::to_string(fault->page) + ": " + fault->what + Fixed());
      return;
    }
    // Slots run from 0 (primary) through SecondaryCount inclusive.
    for (int slot = 0; slot <= index.SecondaryCount(); ++slot) {
      if (quick) {
        TKeyLayout layout = index.Layout(slot, data_.Fields());
        TIndexTree tree(index, slot, [layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
        const std::int64_t keys = tree.KeyCount();
        // The quick form compares each index's key count with the header's record count. The full
        // form, in CheckIndexEntries, compares it with the live records the scan counted.
        if (keys != data_.Header().record_count)
          Finding("index key counts", "Index " + IndexLabel(index, slot) + " holds " + std::to_string(keys) +
                                          " keys for " + std::to_string(data_.Header().record_count) + " records" +
                                          Fixed());
      } else {
        CheckIndexEntries(index, slot);
      }
    }
    // The text index is checked only in the full form, and only when its descriptor lists fields.
    if (!quick && !index.Descriptor(kTextIndexSlot).FieldList().empty()) CheckTextIndex(index);
  } catch (const EKilnEngineError& error) {
    // Any engine error while reading pages becomes a single finding and ends the index checks.
    Finding("index trees", std::string("Index pages cannot be read (") + error.what() + ")" + Fixed());
  }
}

// Walks one index in key order. Each entry must point at a live slot and carry exactly the key
// rebuilt from that record. Entries at dead or out-of-range slots are reported without reading a
// record. The entry total must equal the live records, which catches both missing and extra
// entries.
void TTableVerifier::CheckIndexEntries(TIndexFile& index, int slot) {
  const std::string label = IndexLabel(index, slot);
  TKeyLayout layout = index.Layout(slot, data_.Fields());
  TIndexWalker walker(index, slot, [layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  std::int64_t keys = 0;
  const auto slots = static_cast<std::int32_t>(slots_.size());
  for (bool more = walker.SeekFirst(); more; more = walker.Next()) {
    ++keys;
    const std::int32_t record = walker.Pointer();
    if (record < 1 || record > slots || !slots_[static_cast<std::size_t>(record - 1)].live) {
      Finding("index entries", "Index " + label + " points at record " + std::to_string(record) +
                                   ", which is not a live record" + Fixed());
      continue;
    }
    const std::vector<std::uint8_t> image = ReadRecord(record);
    const KeyView key = walker.Key();
    const std::vector<std::uint8_t> expected = layout.BuildKey(TConstRecordView(image));
    if (!std::equal(key.begin(), key.end(), expected.begin(), expected.end()))
      Finding("index entries", "Index " + label + " holds a key that does not match record " +
                                   std::to_string(record) + Fixed());
  }
  if (keys != live_records_)
    Finding("index key counts", "Index " + label + " holds " + std::to_string(keys) + " keys for " +
                                    std::to_string(live_records_) + " records" + Fixed());
}

// Builds the full list of (word key, record) pairs the text indexer would produce for the live
// records, then walks the stored text index beside it. The first mismatch in key, pointer or
// length ends the walk and gives a single finding.
void TTableVerifier::CheckTextIndex(TIndexFile& index) {
  TTextIndexer indexer = MakeTableTextIndexer(table_.Engine(), table_.Name(), LoadTextParameters(index));
  auto* blob_file = dynamic_cast<TBlobFile*>(table_.BlobFile());
  std::vector<std::pair<KeyBytes, std::int32_t>> expected;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live) continue;
    const auto record = static_cast<std::int32_t>(i + 1);
    const std::vector<std::uint8_t> image = ReadRecord(record);
    TConstRecordView view(image);
    std::vector<TTextFieldValue> values;
    for (int number : index.Descriptor(kTextIndexSlot).FieldList()) {
      const TFieldDefinition* field = data_.FieldByNumber(number);
      // Fields the descriptor lists but the data file lacks are skipped.
      if (field == nullptr) continue;
      values.push_back({number, TextOf(*field, view, [&](const TFieldDefinition& memo) -> std::optional<std::string> {
                          std::vector<std::uint8_t> stored;
                          // A memo gives no words when there is no BLOB file, its reference has no
                          // first block, or the read does not succeed. A non-empty value of a
                          // compressed field is uncompressed first.
                          if (blob_file == nullptr || view.GetBlobReference(memo).first_block <= 0 ||
                              blob_file->ReadValue(view.GetBlobReference(memo), stored) != TBlobFile::TReadResult::Read)
                            return std::nullopt;
                          if (memo.compression != 0 && !stored.empty()) stored = table_.Engine().Decompress(stored);
                          return std::string(stored.begin(), stored.end());
                        })});
    }
    for (KeyBytes& key : indexer.TextKeys(values, view.RecordID())) expected.emplace_back(std::move(key), record);
  }
  const TKeyLayout layout = TKeyLayout::TextIndex();
  // Sorted with the same text-index comparator the walker uses, so expected[at] lines up with the
  // at-th stored entry.
  std::sort(expected.begin(), expected.end(),
            [&layout](const auto& a, const auto& b) { return layout.Compare(a.first, b.first) < 0; });
  TIndexWalker walker(index, kTextIndexSlot, [layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
  std::size_t at = 0;
  bool same = true;
  // at counts the stored entries read. Extra stored entries fail on at < expected.size(); missing
  // ones fail on at != expected.size() after the loop.
  for (bool more = walker.SeekFirst(); more && same; more = walker.Next(), ++at) {
    const KeyView key = walker.Key();
    same = at < expected.size() && walker.Pointer() == expected[at].second &&
           std::equal(key.begin(), key.end(), expected[at].first.begin(), expected[at].first.end());
  }
  if (!same || at != expected.size())
    Finding("text index", "Text index " + index.Descriptor(kTextIndexSlot).name +
                              " does not hold the words of the records" + Fixed());
}

// ---- BLOB file

void TTableVerifier::CheckBlobFile(bool quick) {
  // With no BLOB fields in the header, the BLOB file is not looked at.
  if (data_.Header().blob_field_count == 0) return;
  auto* blob = dynamic_cast<TBlobFile*>(table_.BlobFile());
  if (blob == nullptr) {
    Finding("BLOB file", "BLOB file missing or unreadable (" + table_.BlobOpenError() + ")" +
                             (repair_wording_ ? ", readable values kept" : ""));
    return;
  }
  auto count = [this](const std::string& line) {
    ++findings_;
    if (log_) log_(line);
  };
  // The structure check runs in both forms; value chains are checked only in the full form with a
  // sound layout.
  blob->VerifyStructure(count, repair_wording_);
  if (!quick && layout_sound_) CheckBlobValues();
}

void TTableVerifier::CheckBlobValues() {
  auto* blob = dynamic_cast<TBlobFile*>(table_.BlobFile());
  // The reader claims blocks as it follows chains. After every value and the free list are walked,
  // Unclaimed holds the blocks that belong to neither.
  TBlobChainReader chains(*blob, blob->BlockSize(), blob->Encrypted(), blob->Password());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live) continue;
    const std::vector<std::uint8_t> image = ReadRecord(static_cast<std::int32_t>(i + 1));
    TConstRecordView view(image);
    for (const TFieldDefinition& field : data_.Fields()) {
      if (!field.IsBlob()) continue;
      const TBlobReference reference = view.GetBlobReference(field);
      // A zero first block means the field holds no value.
      if (reference.first_block == 0) continue;
      std::string reason;
      std::optional<std::vector<std::uint8_t>> value = chains.ReadValue(reference, reason);
      // Values of fields compressed at kMinCompressionLevel or above must decompress. The result
      // is thrown away, and a decompression error turns the value into a failed read with its own
      // reason.
      if (value && field.compression >= kMinCompressionLevel && !value->empty()) {
        try {
          table_.Engine().Decompress(*value);
        } catch (const EKilnEngineError&) {
          value.reset();
          reason = "the compressed value does not uncompress";
        }
      }
      if (!value)
        Finding("BLOB values", "Invalid BLOB value for field " + field.name + " in record " + std::to_string(i + 1) +
                                   " (" + reason + ")" + Fixed());
    }
  }
  std::string reason;
  if (!chains.WalkFreeList(blob->FreeBlockHead(), reason))
    Finding("BLOB free list", "Invalid free BLOB block list (" + reason + ")" + Fixed());
  const std::vector<std::int32_t> lost = chains.Unclaimed();
  if (!lost.empty())
    Finding("lost BLOB blocks", std::to_string(lost.size()) + " BLOB blocks are neither in a value nor free, the first " +
                                    std::to_string(lost.front()) + Fixed());
}

}  // namespace kiln
