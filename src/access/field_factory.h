// The field class of each data type, for data sets that make their fields from
// their field definitions.
#pragma once

#include <memory>

#include "access/field.h"

namespace kiln {

// A new field object for a column of `data_type` (`size` as in TFieldDef), or
// nullptr for types without a field class (ftUnknown, ftCursor, ftADT, ...).
std::unique_ptr<TField> MakeFieldOfType(TFieldType data_type, int size);

}  // namespace kiln
