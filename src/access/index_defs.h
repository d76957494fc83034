// TIndexDef / TIndexDefs: the index descriptions of a table data set.
//
// `fields`, `desc_fields` and `case_ins_fields` are field-name lists separated by ";".
// Names compare without regard to letter case. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

enum TIndexOption : std::uint8_t {
  ixPrimary = 1 << 0,
  ixUnique = 1 << 1,
  ixDescending = 1 << 2,
  ixCaseInsensitive = 1 << 3,
  ixExpression = 1 << 4,
  ixNonMaintained = 1 << 5,
};
using TIndexOptions = std::uint8_t;

struct TIndexDef {
  std::string name;
  std::string fields;
  std::string desc_fields;
  std::string case_ins_fields;
  std::string expression;
  TIndexOptions options = 0;
  std::string source;
  int grouping_level = 0;

  // The name to show: the name, or "<Primary>" for an unnamed primary index.
  std::string DisplayName() const { return name.empty() && (options & ixPrimary) != 0 ? "<Primary>" : name; }
};

class TIndexDefs {
 public:
  TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options = 0);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TIndexDef& operator[](int index) { return items_.at(index); }
  const TIndexDef& operator[](int index) const { return items_.at(index); }
  // The first index of that name, or nullptr.
  const TIndexDef* Find(const std::string& name) const;
  // The first index whose field list equals `fields` (names compared without regard
  // to case, blanks around names ignored), or nullptr.
  const TIndexDef* FindForFields(const std::string& fields) const;

 private:
  std::vector<TIndexDef> items_;
};

// Splits a ";"-separated name list, trimming blanks; empty items are dropped.
std::vector<std::string> SplitFieldList(const std::string& list);

}  // namespace kiln
