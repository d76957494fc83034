// Text index maintenance of record modification: the words of a record's
// text-indexed fields follow every insert, modify and delete.
#include "engine/base/zlib_compression.h"
#include "engine/blob/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/text_indexer.h"
#include "engine/index/text_parameter_pages.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"

namespace kiln {

namespace {

// The key layout is built once in a function-local static, which the comparison lambda can use
// without capturing anything. Each call wraps the given store in a fresh tree on the text index
// slot.
TIndexTree TextTree(TIndexPageStore& store) {
  static const TKeyLayout layout = TKeyLayout::TextIndex();
  return TIndexTree(store, kTextIndexSlot, [](KeyView a, KeyView b) { return layout.Compare(a, b); });
}

}  // namespace

// A text index exists only when the descriptor in the text slot lists at least one field; a cursor
// without an index set never has one. Every maintenance method below returns early on false, so
// `indexes_` is never dereferenced there without an index set.
bool TDataCursor::HasTextIndex() const {
  return indexes_ != nullptr && !indexes_->Descriptor(kTextIndexSlot).FieldList().empty();
}

// A new indexer is made on every call from the text parameters stored in the index pages. Its
// precondition is a non-null `indexes_`, which callers ensure through HasTextIndex.
TTextIndexer TDataCursor::MakeTextIndexer() const {
  return MakeTableTextIndexer(table_->Engine(), TableName(), LoadTextParameters(*indexes_));
}

// The committed value of a Memo field as its reference names it. A field without a
// stored chain (null, or a reference that is an open buffer's handle) has no text.
std::optional<std::string> TDataCursor::StoredMemoText(const TFieldDefinition& field,
                                                       std::span<const std::uint8_t> record) const {
  TConstRecordView view(record);
  auto* blobs = dynamic_cast<TBlobFile*>(table_->BlobFile());
  // A missing blob file or a null field gives no text (nullopt), which is kept apart from an empty
  // string.
  if (blobs == nullptr || view.IsNull(field)) return std::nullopt;
  TBlobReference reference = view.GetBlobReference(field);
  // A zero first block means no chain, and a negative one holds a parked open-buffer handle;
  // neither has committed text to read.
  if (reference.first_block <= 0) return std::nullopt;
  std::vector<std::uint8_t> stored;
  if (blobs->ReadValue(reference, stored) == TBlobFile::TReadResult::Stale)
    table_->Engine().RaiseError(KILN_MEMOCORRUPT, {.field = field.name, .table = TableName()});
  // Only compression levels inside the engine's range are decompressed, and an empty stored value
  // stays empty.
  if (field.compression >= kMinCompressionLevel && field.compression <= kMaxCompressionLevel && !stored.empty())
    stored = table_->Engine().Decompress(stored);
  return std::string(stored.begin(), stored.end());
}

// The result holds one entry per listed field, in descriptor order. Fields whose text is not taken
// still get a nullopt entry, so two lists built for the same table compare element by element.
std::vector<TTextFieldValue> TDataCursor::TextFieldValues(std::span<const std::uint8_t> record) const {
  std::vector<TTextFieldValue> values;
  TConstRecordView view(record);
  for (int number : indexes_->Descriptor(kTextIndexSlot).FieldList()) {
    const TFieldDefinition* field = Data().FieldByNumber(number);
    if (field == nullptr) table_->Engine().RaiseError(KILN_INDEXCORRUPT, {.table = TableName()});
    TTextFieldValue value{.field_number = number, .text = std::nullopt};
    if (field->IsMemo()) {
      // When the `memo_text_` hook is set, it supplies the memo's text in place of the committed
      // chain.
      value.text = memo_text_ ? memo_text_(number, record) : StoredMemoText(*field, record);
    } else if (field->IsString() && !field->IsWide() && !field->IsGuid()) {
      value.text = view.GetString(*field);
    }
    values.push_back(std::move(value));
  }
  return values;
}

void TDataCursor::AddTextWords(std::span<const std::uint8_t> record) {
  if (!HasTextIndex()) return;
  TIndexTree tree = TextTree(*indexes_);
  TConstRecordView view(record);
  MakeTextIndexer().AddWords(tree, TextFieldValues(record), view.RecordID(), view.Link());
}

void TDataCursor::RemoveTextWords(std::span<const std::uint8_t> record) {
  if (!HasTextIndex()) return;
  TIndexTree tree = TextTree(*indexes_);
  MakeTextIndexer().RemoveWords(tree, TextFieldValues(record), TConstRecordView(record).RecordID());
}

// This must be called on the stored record before a modify overwrites it. With no text index it
// gives an empty list, which UpdateTextWords then ignores.
std::vector<TTextFieldValue> TDataCursor::TextBeforeChange(std::span<const std::uint8_t> stored) const {
  return HasTextIndex() ? TextFieldValues(stored) : std::vector<TTextFieldValue>{};
}

// Returns true only when the tree was touched. For example, if a modify leaves every indexed field
// as it was, the two lists are equal, the result is false and no indexer is built.
bool TDataCursor::UpdateTextWords(const std::vector<TTextFieldValue>& old_values,
                                  std::span<const std::uint8_t> new_record) {
  if (!HasTextIndex()) return false;
  std::vector<TTextFieldValue> new_values = TextFieldValues(new_record);
  if (old_values == new_values) return false;
  TIndexTree tree = TextTree(*indexes_);
  TConstRecordView view(new_record);
  MakeTextIndexer().UpdateWords(tree, old_values, new_values, view.RecordID(), view.Link());
  return true;
}

}  // namespace kiln
