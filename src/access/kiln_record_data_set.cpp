/*
 * A data set of exactly one record, over an engine record image. Opening reads the engine's field
 * definitions and binds the fields. FetchRecord moves a three-state position around the single
 * record. Field reads and writes go straight to the image through ReadRecordValue and
 * WriteRecordValue. PostChange and DeleteCurrent always raise, because a write has already changed
 * the image.
 */
#include "access/kiln_record_data_set.h"

#include "access/kiln_field_values.h"

namespace kiln {

TKilnRecordDataSet::TKilnRecordDataSet(const std::vector<TFieldDefinition>& fields, std::span<std::uint8_t> record,
                                       bool writable, std::string name)
    : TKilnBaseDataSet(std::move(name)), fields_(fields), record_(record), writable_(writable) {}

TKilnRecordDataSet::~TKilnRecordDataSet() { Close(); }

void TKilnRecordDataSet::OpenHandle() {
  ReadEngineFieldDefs(fields_);
  CreateFields();
  BindFields();
  open_ = true;
  position_ = -1;
}

TGetResult TKilnRecordDataSet::FetchRecord(TRecordBuffer buffer, TGetMode mode, bool /*check*/) {
  switch (mode) {
    case gmCurrent:
      // Current succeeds only while on the record; before it the answer is BOF, after it EOF.
      if (position_ != 0) return position_ < 0 ? grBOF : grEOF;
      break;
    case gmNext:
      // Next from before the record (-1) lands on it (0, grOK); from on or after it, it moves past
      // (1) and reports EOF.
      if (position_ >= 0) {
        position_ = 1;
        return grEOF;
      }
      position_ = 0;
      break;
    case gmPrior:
      // Prior mirrors Next: from after the record (1) it lands on it; from on or before it, it
      // moves before (-1) and reports BOF.
      if (position_ <= 0) {
        position_ = -1;
        return grBOF;
      }
      position_ = 0;
      break;
  }
  WriteBookmarkFlag(buffer, bfCurrent);
  return grOK;
}

const TFieldDefinition* TKilnRecordDataSet::DefinitionOf(const TField& field) const {
  // FieldNo is 1-based, so field 3 maps to fields_[2]. Non-data fields and numbers outside 1..size
  // get no definition.
  if (field.FieldKind() != fkData || field.FieldNo() < 1 || static_cast<std::size_t>(field.FieldNo()) > fields_.size())
    return nullptr;
  return &fields_[static_cast<std::size_t>(field.FieldNo() - 1)];
}

bool TKilnRecordDataSet::ReadFieldValue(const TField& field, TVariant& value) {
  const TFieldDefinition* definition = DefinitionOf(field);
  // False reports no value for non-data or BLOB fields and for a closed set.
  if (definition == nullptr || definition->IsBlob() || !open_) return false;
  return ReadRecordValue(*definition, record_, value);
}

void TKilnRecordDataSet::StoreFieldValue(TField& field, const TVariant& value) {
  const TFieldDefinition* definition = DefinitionOf(field);
  if (!writable_ || definition == nullptr || definition->IsBlob()) RaiseError("Cannot modify a read-only dataset");
  try {
    WriteRecordValue(*definition, record_, value);
  } catch (const EConvertError&) {
    RaiseError("Invalid value for field '" + field.DisplayName() + "'");
  }
}

void TKilnRecordDataSet::PostChange() { RaiseError("Cannot modify a read-only dataset"); }

void TKilnRecordDataSet::DeleteCurrent() { RaiseError("Cannot modify a read-only dataset"); }

}  // namespace kiln
