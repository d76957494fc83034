// TFieldDef / TFieldDefs: the column descriptions a data set reports when it opens,
// from which the generic layer makes its field objects.
//
// Names compare without regard to letter case. Plain values; not synchronised.
#pragma once

#include <string>
#include <vector>

#include "access/field_type.h"

namespace kiln {

struct TFieldDef {
  std::string name;
  TFieldType data_type = ftUnknown;
  int size = 0;       // characters for strings, bytes for binary fields, places for BCD
  int precision = 0;  // digits of BCD fields
  TFieldAttributes attributes = 0;
  int field_no = 0;  // 1-based position in the record

  bool Required() const { return (attributes & faRequired) != 0; }
  bool Hidden() const { return (attributes & faHiddenCol) != 0; }
};

class TFieldDefs {
 public:
  TFieldDef& Add(const std::string& name, TFieldType data_type, int size = 0, bool required = false);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef& operator[](int index) { return items_.at(index); }
  const TFieldDef& operator[](int index) const { return items_.at(index); }
  // The first definition of that name, or nullptr.
  const TFieldDef* Find(const std::string& name) const;
  int IndexOf(const std::string& name) const;

  std::vector<TFieldDef>::const_iterator begin() const { return items_.begin(); }
  std::vector<TFieldDef>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<TFieldDef> items_;
};

}  // namespace kiln
