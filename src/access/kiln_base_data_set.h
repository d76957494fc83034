// TKilnBaseDataSet: the first layer of the engine's data sets: field definitions
// made from the engine's field descriptors.
//
// Each descriptor gives a TFieldDef in field-number order: its name, the data type
// of its engine type and subtype (strings ftString / ftFixedChar / ftWideString /
// ftGuid, BLOBs ftBlob / ftMemo / ftGraphic, Integer ftInteger or ftAutoInc, Float
// ftFloat or ftCurrency, ...; an unknown code ftUnknown), the size (characters or
// bytes for strings, bytes and varbytes; the decimal places of BCD; 0 otherwise)
// and required (never for AutoInc). Descriptors reported hidden are skipped.
//
// Thread-safety: one thread at a time, as every data set.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "access/data_set.h"
#include "engine/table/field_definition.h"

namespace kiln {

class TKilnBaseDataSet : public TDataSet {
 public:
  using TDataSet::TDataSet;

 protected:
  // Rebuilds FieldDefs from `descriptors`; `hidden` (may be empty) names those to skip.
  void ReadEngineFieldDefs(const std::vector<TFieldDefinition>& descriptors,
                           const std::function<bool(const TFieldDefinition&)>& hidden = {});
  virtual void AddEngineFieldDef(const TFieldDefinition& descriptor);
};

// The data-set type of an engine field descriptor.
TFieldType FieldTypeOfDescriptor(const TFieldDefinition& descriptor);

}  // namespace kiln
