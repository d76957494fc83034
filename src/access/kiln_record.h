// TKilnRecord: what the engine component's trigger events receive: the trigger's
// record as an open one-record data set (TKilnRecordDataSet) with its fields.
//
// Usage, in a before-update trigger:
//   record.FieldNamed("NPI").SetAsString("1234567890");   // changes what is stored
//
// Thread-safety: the trigger's thread, for the trigger's duration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "access/kiln_record_data_set.h"

namespace kiln {

class TKilnRecord {
 public:
  TKilnRecord(const std::vector<TFieldDefinition>& fields, std::span<std::uint8_t> record, bool writable,
              const std::string& table_name);

  TKilnRecordDataSet& DataSet() { return data_set_; }
  TFields& Fields() { return data_set_.Fields(); }
  TField& FieldNamed(const std::string& name) const { return data_set_.FieldNamed(name); }
  bool Writable() const { return data_set_.Writable(); }

 private:
  TKilnRecordDataSet data_set_;
};

}  // namespace kiln
