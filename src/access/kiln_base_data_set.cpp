/*
 * Builds the data set's field definitions from the engine's field descriptors, one definition per
 * descriptor unless the caller's hidden test skips it.
 */
#include "access/kiln_base_data_set.h"

#include "engine/table/data_set_field_type.h"
#include "engine/table/record_view.h"

namespace kiln {

TFieldType FieldTypeOfDescriptor(const TFieldDefinition& descriptor) {
  return static_cast<TFieldType>(DataSetTypeOf(descriptor.type, descriptor.subtype));
}

void TKilnBaseDataSet::ReadEngineFieldDefs(const std::vector<TFieldDefinition>& descriptors,
                                           const std::function<bool(const TFieldDefinition&)>& hidden) {
  FieldDefs().Clear();
  for (const TFieldDefinition& descriptor : descriptors) {
    // An empty `hidden` function skips nothing.
    if (hidden && hidden(descriptor)) continue;
    AddEngineFieldDef(descriptor);
  }
}

void TKilnBaseDataSet::AddEngineFieldDef(const TFieldDefinition& descriptor) {
  const TFieldType type = FieldTypeOfDescriptor(descriptor);
  TFieldDef& def = FieldDefs().Add(descriptor.name, type, DataSetSizeOf(descriptor),
                                   descriptor.required && type != ftAutoInc);
  // Replaces the position-based number Add gave with the engine's own field number.
  def.field_no = descriptor.number;
  // Engine BCD columns get a fixed stored precision rather than one from the descriptor.
  if (type == ftBCD) def.precision = kBcdStoredPrecision;
}

}  // namespace kiln
