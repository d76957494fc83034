/*
 * Wraps a trigger's record in a one-record data set and opens it at once, so its fields can be
 * used as soon as the trigger receives the object.
 */
#include "access/kiln_record.h"

namespace kiln {

TKilnRecord::TKilnRecord(const std::vector<TFieldDefinition>& fields, std::span<std::uint8_t> record, bool writable,
                         const std::string& table_name)
    : data_set_(fields, record, writable, table_name) {
  data_set_.Open();
}

}  // namespace kiln
