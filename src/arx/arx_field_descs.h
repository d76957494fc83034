// TArxFieldDesc / TArxFieldDescs: the client engine's description of each field of an
// open cursor, in field-number order: where the field sits in the raw record and how
// it is encoded there. Names compare without regard to letter case.
//
// (The client engine's own column definition is arx::TArxFieldDef; these are the data
// set's view of a cursor.) Plain values owned by their data set; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ansi_text.h"

namespace arx {

struct TArxFieldDesc {
  std::string name;
  std::uint16_t field_no = 0;  // from 1
  std::uint32_t length = 0;
  std::uint16_t engine_type = 0;
  std::uint16_t decimals = 0;
  bool nullable = true;
  std::uint32_t offset = 0;  // in the raw record
  std::uint16_t permissions = 0;
  bool default_assigned = false;  // a default value was put into the current new record

  // Memo and BLOB kinds (memo, binary, image, varchar, 51, 52): the raw record holds a
  // 32-bit slot and the value is read apart. Memo and varchar values are texts.
  bool IsBlobKind() const { return (engine_type >= 5 && engine_type <= 8) || engine_type == 51 || engine_type == 52; }
  bool IsMemoText() const { return engine_type == 5 || engine_type == 8; }
};

class TArxFieldDescs {
 public:
  void Clear() { items_.clear(); }
  void Add(TArxFieldDesc def) { items_.push_back(std::move(def)); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TArxFieldDesc& operator[](int index) const { return items_.at(static_cast<std::size_t>(index)); }
  // The definition of field number `field_no` (from 1), or nullptr.
  const TArxFieldDesc* ByNumber(int field_no) const {
    if (field_no < 1 || field_no > Count()) return nullptr;
    return &items_[static_cast<std::size_t>(field_no - 1)];
  }
  const TArxFieldDesc* Find(const std::string& name) const {
    for (const TArxFieldDesc& def : items_) {
      if (kiln::SameText(def.name, name)) return &def;
    }
    return nullptr;
  }

 private:
  std::vector<TArxFieldDesc> items_;
};

}  // namespace arx
