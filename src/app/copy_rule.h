// The copy rule of the update passes: how one source value reaches one target field.
//
// Values are read as strings (a null reads as ""); "" means no value.
//  - Overwrite: a non-empty source value replaces the target; an empty one leaves it.
//  - Fill (Overwrite clear): an empty target takes the source value (also when that
//    is empty, which leaves it empty); a target with a value keeps it.
// The value is written by assigning the string to the target field, so the target's
// data set must be in Edit or Insert.
#pragma once

#include "access/field.h"

namespace cxfix {

void ApplyCopyRule(const kiln::TField& source, kiln::TField& target, bool overwrite);

}  // namespace cxfix
