/*
 * Builds and searches a data set's list of column definitions. Add numbers each definition by its
 * position in the list, and lookups compare names without regard to letter case, returning the
 * first match.
 */
#include "access/field_defs.h"

#include "platform/ansi_text.h"

namespace kiln {

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType data_type, int size, bool required) {
  TFieldDef def;
  def.name = name;
  def.data_type = data_type;
  def.size = size;
  def.attributes = required ? faRequired : 0;
  // Count() is taken before the push, so the first definition gets 1, the second 2, and so on.
  def.field_no = Count() + 1;
  items_.push_back(def);
  return items_.back();
}

const TFieldDef* TFieldDefs::Find(const std::string& name) const {
  int index = IndexOf(name);
  return index < 0 ? nullptr : &items_[index];
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(items_[i].name, name)) return i;
  }
  return -1;
}

}  // namespace kiln
