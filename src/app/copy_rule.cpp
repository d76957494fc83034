/*
 * Copies a source field's string into a target field: overwrite mode skips empty values, and fill
 * mode writes only into empty targets.
 */
#include "app/copy_rule.h"

namespace cxfix {

void ApplyCopyRule(const kiln::TField& source, kiln::TField& target, bool overwrite) {
  std::string value = source.AsString();
  if (overwrite) {
    if (!value.empty()) target.SetAsString(value);
  } else if (target.AsString().empty()) {
    target.SetAsString(value);
  }
}

}  // namespace cxfix
