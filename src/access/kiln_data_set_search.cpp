// TKilnDataSet: LocateRecord and LookupValues through the cursor's locate.
#include <cstring>

#include "access/kiln_data_set.h"
#include "access/kiln_field_values.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"

namespace kiln {

namespace {

constexpr std::size_t kMaxLocateFields = 128;

}  // namespace

std::vector<TField*> TKilnDataSet::LocateFields(const std::string& fields) const {
  const std::vector<std::string> names = SplitFieldList(fields);
  // Too many names is checked before no names.
  if (names.size() > kMaxLocateFields) RaiseError("Too many fields for locate");
  if (names.empty()) RaiseError("No fields specified for locate");
  std::vector<TField*> resolved;
  for (const std::string& name : names) {
    TField& field = FieldNamed(name);
    // Calculated and lookup fields, and data fields with no matching field in the data file, are
    // reported as not found.
    if (field.FieldKind() != fkData || cursor_->Table().DataFile().FieldByNumber(field.FieldNo()) == nullptr)
      RaiseError("Field '" + name + "' not found");
    if (Descriptor(field.FieldNo()).IsBlob())
      RaiseError("Blob field '" + field.DisplayName() + "' not allowed in locate or lookup");
    resolved.push_back(&field);
  }
  return resolved;
}

// The values are converted by their fields as writes would convert them; a null
// value leaves the field null.
std::vector<std::uint8_t> TKilnDataSet::SearchRecord(const std::vector<TField*>& fields,
                                                     const std::vector<TVariant>& values) const {
  // Counts must match exactly. For example, two fields with one value raise this error.
  if (values.size() != fields.size()) RaiseError("Invalid number of locate values");
  std::vector<std::uint8_t> record(record_size_, 0);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TVariant native;
    try {
      // Only conversion errors become the message naming the field. Any other exception passes
      // through unchanged.
      if (!values[i].IsNull()) native = fields[i]->ToNative(values[i]);
      WriteRecordValue(Descriptor(fields[i]->FieldNo()), record, native);
    } catch (const EConvertError&) {
      RaiseError("Invalid value for field '" + fields[i]->DisplayName() + "'");
    }
  }
  return record;
}

bool TKilnDataSet::LocateInCursor(const std::string& fields, const std::vector<TVariant>& values,
                                  TLocateOptions options) {
  CheckBrowseMode();
  const std::vector<TField*> located = LocateFields(fields);
  const std::vector<std::uint8_t> record = SearchRecord(located, values);
  std::vector<int> numbers;
  for (const TField* field : located) numbers.push_back(field->FieldNo());
  TCursorLocateOptions cursor_options;
  cursor_options.case_insensitive = (options & loCaseInsensitive) != 0;
  // A partial match applies only when the last field is a string. With loPartialKey and an integer
  // last field, the cursor matches exactly.
  cursor_options.partial = (options & loPartialKey) != 0 && Descriptor(numbers.back()).IsString();
  // This runs before the locate whatever its outcome, so it also runs when nothing is found.
  CursorPosChanged();
  return cursor_->Locate(numbers, record, cursor_options);
}

bool TKilnDataSet::LocateRecord(const std::string& fields, const std::vector<TVariant>& values,
                                TLocateOptions options) {
  if (!LocateInCursor(fields, values, options)) return false;
  // The buffer is a full record buffer, so the fetch has room for the calculated area, the record
  // information and the bookmark, not only the image.
  std::vector<std::uint8_t> probe(buffer_size_, 0);
  if (FetchRecord(probe.data(), gmCurrent, false) != grOK) return false;  // gone meanwhile (8709)
  // Scroll events fire only once the located record has been fetched. If the fetch fails, neither
  // event fires.
  FireBeforeScroll();
  Resync(true, true);
  FireAfterScroll();
  return true;
}

std::vector<TVariant> TKilnDataSet::LookupValues(const std::string& fields, const std::vector<TVariant>& values,
                                                 const std::string& result_fields) {
  std::vector<TField*> wanted;
  // The result fields are resolved before the locate, so a bad name fails before the cursor moves.
  for (const std::string& name : SplitFieldList(result_fields)) wanted.push_back(&FieldNamed(name));
  std::vector<TVariant> result(wanted.size());
  // Options of 0 give an exact, case-sensitive match. There are no scroll events and no resync,
  // although the cursor has moved.
  if (!LocateInCursor(fields, values, 0)) return result;
  std::vector<std::uint8_t> found(buffer_size_, 0);
  if (FetchRecord(found.data(), gmCurrent, false) != grOK) return result;
  // A null value leaves its slot at the default TVariant, because the return value of
  // ReadBufferValue is ignored.
  for (std::size_t i = 0; i < wanted.size(); ++i) ReadBufferValue(*wanted[i], found.data(), result[i]);
  return result;
}

}  // namespace kiln
