/*
 * Holds a table's index descriptions and finds one by name or by its field list. Field lists are
 * split into trimmed names, and matching compares them position by position.
 */
#include "access/index_defs.h"

#include "platform/ansi_text.h"

namespace kiln {

std::vector<std::string> SplitFieldList(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // `<=` lets the text after the last ';' be read. For "A; B;;C" the items are "A", "B", "" and
  // "C", and the empty one is dropped; an empty list gives no names.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = Trim(list.substr(start, end - start));
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  TIndexDef def;
  def.name = name;
  def.fields = fields;
  def.options = options;
  items_.push_back(def);
  return items_.back();
}

const TIndexDef* TIndexDefs::Find(const std::string& name) const {
  for (const auto& def : items_) {
    if (SameText(def.name, name)) return &def;
  }
  return nullptr;
}

// Order matters: "a;b" matches "A ; B" but not "B;A".
const TIndexDef* TIndexDefs::FindForFields(const std::string& fields) const {
  std::vector<std::string> wanted = SplitFieldList(fields);
  for (const auto& def : items_) {
    std::vector<std::string> have = SplitFieldList(def.fields);
    // Lists of different lengths cannot match, so they are skipped before comparing names.
    if (have.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < have.size() && same; ++i) same = SameText(have[i], wanted[i]);
    if (same) return &def;
  }
  return nullptr;
}

}  // namespace kiln
