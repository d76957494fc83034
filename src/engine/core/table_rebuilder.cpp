/*
 * Rewrites a table under repair into new data, index and, when the table has BLOB fields, BLOB
 * files, following a TRebuildPlan. Record slots are copied one by one in their old order. Live
 * slots get the plan's replacement RecordIDs, readable BLOB values and corrected hashes; deleted
 * slots are relinked into a new free chain. Every index is then built from the new data file.
 * Write runs the steps in the order they depend on: files exist before records are copied, indexes
 * read the copied records, and Finish writes back and closes. Each repair is appended to the
 * plan's actions as a line of text; a fault that cannot be repaired throws ERebuildFailed.
 */
#include "engine/core/table_rebuilder.h"

#include <algorithm>

#include "engine/base/zlib_compression.h"
#include "engine/blob/blob_chain_reader.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/index/index_builder.h"
#include "engine/index/index_file.h"
#include "engine/index/text_indexer.h"
#include "engine/index/text_parameter_pages.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// An index's key for every live record of a data file.
class TRecordKeys : public TIndexBuildSource {
 public:
  TRecordKeys(TDataFile& data, TKeyLayout layout) : data_(data), layout_(std::move(layout)) {}
  // The block count includes deleted slots; KeyOf answering false makes the build skip them.
  std::int32_t RecordCount() override { return static_cast<std::int32_t>(data_.BlockCount()); }
  bool KeyOf(std::int32_t record, KeyBytes& key) override {
    const std::vector<std::uint8_t> image = data_.ReadRecord(record);
    TConstRecordView view(image);
    if (view.IsDeleted()) return false;
    key = layout_.BuildKey(view);
    return true;
  }
  // Removing a record would change the slot numbering of the rebuilt table, so this source
  // refuses.
  void DeleteRecord(std::int32_t) override { throw ERebuildFailed("a repair never deletes records"); }

 private:
  TDataFile& data_;
  TKeyLayout layout_;
};

// RecordLabel(3, 17) gives "Record 3 (RecordID 17)".
std::string RecordLabel(std::int32_t number, std::int32_t record_id) {
  return "Record " + std::to_string(number) + " (RecordID " + std::to_string(record_id) + ")";
}

}  // namespace

// Slots are numbered from 1: with a record size of 100, slot 3 starts 200 bytes after the first
// block. The raw slot is read whether deleted or not, and the whole image is deciphered.
std::vector<std::uint8_t> ReadRecordSlot(TDataFile& file, std::int32_t number) {
  const std::uint32_t size = file.Header().record_size;
  std::vector<std::uint8_t> image(size);
  file.ReadAt(file.FirstBlockOffset() + static_cast<std::uint64_t>(number - 1) * size, image.data(), size);
  if (file.Encrypted()) file.Engine().DecryptBuffer(file.Password().Context(), image);
  return image;
}

// BLOB chains are read only when an old BLOB file is given. The maximums start from the old
// header's values, so the rebuilt header never lowers them.
TTableRebuilder::TTableRebuilder(TDataEngine& engine, std::string table, TDataPassword& password, TRebuildPlan& plan,
                                 TDataFile& old_data, TEngineFile* old_blob)
    : engine_(engine), table_(std::move(table)), password_(password), plan_(plan), old_data_(old_data) {
  const TTableHeader& header = plan_.structure.Header();
  if (old_blob != nullptr)
    chains_ = std::make_unique<TBlobChainReader>(*old_blob, plan_.blob_block_size, header.encrypted, password_);
  max_auto_inc_ = header.last_auto_inc;
  max_stamp_ = header.blob_change_counter;
}

TTableRebuilder::~TTableRebuilder() = default;

void TTableRebuilder::Write(const std::string& folder, const std::vector<std::string>& extensions) {
  CreateFiles(folder, extensions);
  CopyRecords();
  BuildIndexes();
  Finish();
}

// extensions[0], [1] and [2] name the data, index and BLOB files. The record size that the field
// definitions produce must equal the old one, because old slot images are copied byte for byte.
// The header's counts are zeroed here and set again in CopyRecords.
void TTableRebuilder::CreateFiles(const std::string& folder, const std::vector<std::string>& extensions) {
  const std::vector<TFieldDefinition>& fields = plan_.structure.Fields();
  TTableHeader header = plan_.structure.Header();
  data_ = std::make_unique<TDataFile>(engine_, nullptr, nullptr, password_);
  data_->SetFileName(folder + table_ + extensions[0]);
  data_->SetTableName(table_);
  data_->CreateNew();
  data_->SetFieldDefinitions(fields);
  if (header.record_size != data_->Header().record_size) throw ERebuildFailed("the record layout would change");
  header.next_record_number = 1;
  header.first_free_record = 0;
  header.record_count = 0;
  header.version = kTableFormatVersion;
  header.modified = true;
  data_->Header() = header;

  index_ = std::make_unique<TIndexFile>(engine_, nullptr, password_);
  index_->SetFileName(folder + table_ + extensions[1]);
  index_->SetTableName(table_);
  index_->SetPageSize(header.index_page_size);
  index_->SetEncrypted(header.encrypted);
  index_->CreateNew();
  index_->SetPrimary(plan_.indexes.Descriptor(kPrimarySlot), fields);
  for (int slot = 1; slot <= plan_.indexes.SecondaryCount(); ++slot)
    index_->AddSecondary(plan_.indexes.Descriptor(slot), fields);
  // The text index exists only when its descriptor names fields. The parameters are stored in the
  // new index file before the indexer loads them back from that file.
  if (!plan_.indexes.Descriptor(kTextIndexSlot).FieldList().empty()) {
    index_->Structure().SetDescriptorDefinition(kTextIndexSlot, plan_.indexes.Descriptor(kTextIndexSlot));
    if (plan_.text_parameters) index_->SetTextIndexParameters(*plan_.text_parameters);
    text_indexer_ = std::make_unique<TTextIndexer>(MakeTableTextIndexer(engine_, table_, LoadTextParameters(*index_)));
  }

  if (header.blob_field_count == 0) return;
  blob_ = std::make_unique<TBlobFile>(engine_, nullptr, password_);
  blob_->SetFileName(folder + table_ + extensions[2]);
  blob_->SetTableName(table_);
  blob_->SetBlockSize(header.blob_block_size);
  blob_->SetEncrypted(header.encrypted);
  blob_->CreateNew();
}

// Every slot is appended, deleted ones too, so record numbers stay the same as in the old file.
// Each deleted slot links to the previous deleted one: with slots 2 and 5 deleted, 2 links to 0, 5
// links to 2, and the free chain starts at 5.
void TTableRebuilder::CopyRecords() {
  for (std::int32_t n = 1; n <= plan_.whole_records; ++n) {
    std::vector<std::uint8_t> image = ReadRecordSlot(old_data_, n);
    TRecordView view(image);
    if (view.IsDeleted()) {
      view.SetLink(last_deleted_);
      last_deleted_ = n;
    } else {
      CopyLiveRecord(n, view);
    }
    data_->AppendRecord(image);
  }
  TTableHeader& header = data_->Header();
  header.record_count = live_;
  header.first_free_record = last_deleted_;
  // The header value is kept when it is larger than the plan's, so the RecordID counter never goes
  // back.
  header.last_record_id = std::max(header.last_record_id, plan_.last_record_id);
  header.last_auto_inc = max_auto_inc_;
  header.blob_change_counter = max_stamp_;
  header.modified = true;
}

void TTableRebuilder::CopyLiveRecord(std::int32_t number, TRecordView& view) {
  const std::vector<TFieldDefinition>& fields = plan_.structure.Fields();
  // new_ids is indexed from 0 by slot number minus 1; 0 keeps the record's own RecordID.
  const std::int32_t new_id = plan_.new_ids[static_cast<std::size_t>(number - 1)];
  if (new_id != 0) {
    plan_.actions.push_back(RecordLabel(number, view.RecordID()) +
                            ": RecordID repeats another record's or is not valid, given RecordID " +
                            std::to_string(new_id));
    view.SetRecordID(new_id);
  }
  // Tracks the largest auto-increment value kept, so the rebuilt header's counter is at least that
  // value.
  for (const TFieldDefinition& field : fields)
    if (field.IsAutoInc() && !view.IsNull(field))
      max_auto_inc_ = std::max(max_auto_inc_, static_cast<std::int32_t>(*view.GetInteger(field)));
  std::vector<std::pair<int, std::string>> texts;
  CopyBlobs(number, view, texts);
  if (view.RecordHash() != ComputeRecordHash(view.Bytes(), fields)) {
    plan_.actions.push_back(RecordLabel(number, view.RecordID()) + ": RecordHash did not match the record, recomputed");
    view.UpdateRecordHash(fields);
  }
  ++live_;
  if (text_indexer_) AddWords(number, view, texts);
}

// Each BLOB reference is cleared first, so any value that is not copied leaves the field null. A
// first block of 0 means no value and a negative one is invalid. The reason is chosen before the
// read and may be replaced by ReadValue.
void TTableRebuilder::CopyBlobs(std::int32_t number, TRecordView& view,
                                std::vector<std::pair<int, std::string>>& texts) {
  for (const TFieldDefinition& field : plan_.structure.Fields()) {
    if (!field.IsBlob()) continue;
    const TBlobReference reference = view.GetBlobReference(field);
    // The null flag and references of BLOB fields are outside the RecordHash:
    // rewriting them changes nothing the hash covers.
    view.SetBlobReference(field, {});
    if (reference.first_block == 0) continue;
    std::string reason = reference.first_block < 0 ? "the reference is not a block" : "the BLOB file cannot be read";
    std::optional<std::vector<std::uint8_t>> value;
    if (chains_ && reference.first_block > 0) value = chains_->ReadValue(reference, reason);
    std::vector<std::uint8_t> plain;
    // Only compressed, non-empty values are uncompressed, and the uncompressed bytes only feed the
    // text index.
    if (value && field.compression >= kMinCompressionLevel && !value->empty()) {
      try {
        plain = engine_.Decompress(*value);
      } catch (const EKilnEngineError&) {
        value.reset();
        reason = "the compressed value does not uncompress";
      }
    } else if (value) {
      plain = *value;
    }
    if (!value) {
      plan_.actions.push_back(RecordLabel(number, view.RecordID()) + ": the value of field " + field.name +
                              " cannot be read (" + reason + "), set to null");
      continue;
    }
    if (value->empty()) continue;
    // The bytes as read, still compressed where they were, go into the new BLOB file. The stamp is
    // kept, and the largest stamp becomes the header's change counter.
    view.SetBlobReference(field, {blob_->WriteValue(0, reference.stamp, *value), reference.stamp});
    max_stamp_ = std::max(max_stamp_, reference.stamp);
    if (field.IsMemo()) texts.emplace_back(field.number, std::string(plain.begin(), plain.end()));
  }
}

// Each text-index field gets the memo text collected by CopyBlobs (null when unread or empty), or
// the record's value when it is a narrow, non-GUID string; other types stay null.
void TTableRebuilder::AddWords(std::int32_t number, const TRecordView& view,
                               const std::vector<std::pair<int, std::string>>& texts) {
  std::vector<TTextFieldValue> values;
  for (int field_number : plan_.indexes.Descriptor(kTextIndexSlot).FieldList()) {
    const TFieldDefinition* field = data_->FieldByNumber(field_number);
    TTextFieldValue value{.field_number = field_number, .text = std::nullopt};
    if (field != nullptr && field->IsMemo()) {
      for (const auto& [memo, text] : texts)
        if (memo == field_number) value.text = text;
    } else if (field != nullptr && field->IsString() && !field->IsWide() && !field->IsGuid()) {
      value.text = view.GetString(*field);
    }
    values.push_back(std::move(value));
  }
  // Built once, on the first call, and shared by every later call.
  static const TKeyLayout kTextLayout = TKeyLayout::TextIndex();
  TIndexTree tree(*index_, kTextIndexSlot, [](KeyView a, KeyView b) { return kTextLayout.Compare(a, b); });
  text_indexer_->AddWords(tree, values, view.RecordID(), number);
}

// Slots 0 through SecondaryCount are built. The first record an index rejects stops the build, and
// its message becomes the ERebuildFailed text. Each comparator holds its own copy of the layout.
void TTableRebuilder::BuildIndexes() {
  for (int slot = 0; slot <= index_->SecondaryCount(); ++slot) {
    TKeyLayout layout = index_->Layout(slot, plan_.structure.Fields());
    TIndexTree tree(*index_, slot, [layout](KeyView a, KeyView b) { return layout.Compare(a, b); });
    TRecordKeys source(*data_, layout);
    TIndexBuildOptions options;
    options.unique = index_->Descriptor(slot).unique;
    options.index_name = slot == kPrimarySlot ? std::string("Primary") : index_->Descriptor(slot).name;
    std::string failure;
    options.on_error = [&](std::int32_t record, const EKilnEngineError& error) {
      failure = "Index " + options.index_name + " cannot take record " + std::to_string(record) + ": " + error.what();
      return BuildErrorAction::Stop;
    };
    if (!BuildIndex(tree, *index_, source, options)) throw ERebuildFailed(failure);
  }
}

// For each file, buffered blocks are written before the header and descriptors, and each file is
// closed as soon as it is complete.
void TTableRebuilder::Finish() {
  data_->WriteBack(false);
  data_->WriteHeader(true);
  data_->WriteFieldDefinitions();
  data_->Close();
  index_->WriteBack(false);
  index_->WriteDescriptors(true);
  index_->WriteHeader(true);
  index_->Close();
  if (blob_) {
    blob_->WriteBack(false);
    blob_->WriteHeader(true);
    blob_->Close();
  }
}

}  // namespace kiln
