// TKilnDataSet: key buffers, the SetKey state and ranges over the current index.
#include <algorithm>
#include <cstring>

#include "access/kiln_data_set.h"
#include "engine/cursor/data_cursor.h"

namespace kiln {

// Resets a key to a zeroed buffer as long as a whole record buffer, holding no fields and not
// modified. ApplyRange compares keys with the defaulted operator==, so it compares all three
// members and two blank keys are equal.
void TKilnDataSet::BlankKey(TKeyBuffer& key) const {
  key.modified = false;
  key.field_count = 0;
  key.record.assign(buffer_size_, 0);
}

// Also points key entry back at the search key, so KeyFieldCount and SetKeyFieldCount address
// kiSearch until the next range entry.
void TKilnDataSet::ResetKeys() {
  for (TKeyBuffer& key : keys_) BlankKey(key);
  key_index_ = kiSearch;
}

// Reads the key that key_index_ selects. After a range key has been entered and posted, this stays
// the last range key entered.
int TKilnDataSet::KeyFieldCount() const { return keys_[key_index_].field_count; }

void TKilnDataSet::SetKeyFieldCount(int count) {
  if (State() != dsSetKey) RaiseError("Table is not in edit or insert mode");
  keys_[key_index_].field_count = count;
}

// The current key is copied into kiSaved before it is blanked, so Cancel can restore it. The order
// matters: blanking first would save an empty key.
void TKilnDataSet::BeginRangeEntry(TKeyIndex which) {
  CheckBrowseMode();
  keys_[kiSaved] = keys_[which];
  BlankKey(keys_[which]);
  key_index_ = which;
  SetState(dsSetKey);
  SetModified(false);
}

void TKilnDataSet::SetRangeStart() { BeginRangeEntry(kiRangeStart); }

void TKilnDataSet::SetRangeEnd() { BeginRangeEntry(kiRangeEnd); }

void TKilnDataSet::Post() {
  if (State() != dsSetKey) {
    TKilnBaseDataSet::Post();
    return;
  }
  // Records whether any field took a value while in SetKey. ApplyRange's comparison includes this
  // flag.
  keys_[key_index_].modified = Modified();
  SetState(dsBrowse);
  SetModified(false);
}

void TKilnDataSet::Cancel() {
  if (State() != dsSetKey) {
    TKilnBaseDataSet::Cancel();
    return;
  }
  // Restores the key as it was when SetRangeStart or SetRangeEnd began.
  keys_[key_index_] = keys_[kiSaved];
  SetState(dsBrowse);
  SetModified(false);
}

void TKilnDataSet::ApplyRange() {
  CheckBrowseMode();
  // The range keys are compared with the copies made at the last apply, including modified,
  // field_count and every byte of the record. For example, calling ApplyRange twice with no new
  // key entry makes the second call return at once, with no cursor call and no move to First.
  if (keys_[kiRangeStart] == keys_[kiAppliedStart] && keys_[kiRangeEnd] == keys_[kiAppliedEnd]) return;
  const TKeyBuffer& start = keys_[kiRangeStart];
  const TKeyBuffer& end = keys_[kiRangeEnd];
  // Only the first RecordSize bytes of each key, the record image, reach the cursor.
  cursor_->SetRange(false, std::span<const std::uint8_t>(start.record.data(), RecordSize()), start.field_count,
                    std::span<const std::uint8_t>(end.record.data(), RecordSize()), end.field_count);
  // The copies are taken only after the cursor's SetRange returns. If it throws, the old applied
  // keys stay, so the next ApplyRange tries again.
  keys_[kiAppliedStart] = start;
  keys_[kiAppliedEnd] = end;
  First();
}

void TKilnDataSet::CancelRange() {
  CheckBrowseMode();
  if (cursor_->RangeActive()) cursor_->CancelRange();
  // Blanking the applied copies, but not the range keys, means a later ApplyRange with non-blank
  // range keys differs and reaches the cursor again.
  BlankKey(keys_[kiAppliedStart]);
  BlankKey(keys_[kiAppliedEnd]);
  CursorPosChanged();
  Resync(false, false);
}

void TKilnDataSet::SetRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values) {
  CheckBrowseMode();
  SetCursorRange(start_values, end_values);
  First();
}

// The key fields of the current index, leading ones first, as field objects.
std::vector<TField*> TKilnDataSet::CurrentKeyFields(std::size_t count) const {
  const int slot = cursor_->CurrentIndex();
  std::vector<int> numbers;
  // Only slots 0 through SecondaryCount are read. For any other slot the list stays empty, so any
  // count above 0 raises the error, while a count of 0 returns an empty list.
  if (slot >= 0 && slot <= cursor_->SecondaryCount()) numbers = cursor_->IndexDescriptorOf(slot).FieldList();
  std::vector<TField*> fields;
  for (std::size_t k = 0; k < count; ++k) {
    // For example, with an index over fields 3 and 1 and a count of 3, the third lookup finds no
    // number and raises. A number with no field object raises too.
    TField* field = k < numbers.size() ? Fields().FieldByNumber(numbers[k]) : nullptr;
    if (field == nullptr) RaiseError("Field index out of range");
    fields.push_back(field);
  }
  return fields;
}

// Leading key values, start and end each, straight into the range keys and the
// cursor; the position is the caller's to set.
void TKilnDataSet::SetCursorRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values) {
  auto fill = [&](TKeyBuffer& key, const std::vector<TVariant>& values) {
    BlankKey(key);
    const std::vector<std::uint8_t> image = SearchRecord(CurrentKeyFields(values.size()), values);
    // SearchRecord yields record_size_ bytes, which fill the front of the key. The rest stays zero
    // from BlankKey, and modified stays false.
    std::copy(image.begin(), image.end(), key.record.begin());
    key.field_count = static_cast<std::int32_t>(values.size());
  };
  fill(keys_[kiRangeStart], start_values);
  fill(keys_[kiRangeEnd], end_values);
  // There is no equality check here: the keys always reach the cursor, and the applied copies then
  // match them.
  cursor_->SetRange(false, std::span<const std::uint8_t>(keys_[kiRangeStart].record.data(), RecordSize()),
                    keys_[kiRangeStart].field_count,
                    std::span<const std::uint8_t>(keys_[kiRangeEnd].record.data(), RecordSize()),
                    keys_[kiRangeEnd].field_count);
  keys_[kiAppliedStart] = keys_[kiRangeStart];
  keys_[kiAppliedEnd] = keys_[kiRangeEnd];
}

}  // namespace kiln
