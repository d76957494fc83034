// TCustomFunction: a function declared to the engine (the engine component's
// Functions), which filter expressions call by name (a function token of code 98
// with the declared result type and exactly the declared number of arguments;
// each argument must be assignable to its parameter).
//
// Values travel as record images of the table layout (record_view.h), so that every
// layer reads and writes them as it reads and writes fields: the arguments of one
// call are one record over `parameters` (fields 1..n, named as declared), the result
// one record over `result` (field 1). A null field is a NULL value. BLOB types have
// no place in such a record and cannot be declared; neither can wide strings.
//
// Thread-safety: immutable once made; shared between the threads that evaluate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/table/data_set_field_type.h"
#include "engine/table/field_definition.h"

namespace kiln {

struct TCustomFunction {
  std::string name;
  TFieldDefinition result;
  std::vector<TFieldDefinition> parameters;
  std::size_t result_record_size = kRecordHeaderSize;
  std::size_t argument_record_size = kRecordHeaderSize;
};

struct TCustomFunctionParameter {
  std::string name;
  TTableFieldType type;
};

// Whether a value of `type` can be a parameter or a result: a known type other than
// BLOB and wide string.
bool CustomFunctionTypeAllowed(const TTableFieldType& type);

// The declaration with its fields laid out one after the other behind the record
// header. Strings, bytes and varbytes of size 0 take the largest field size (512).
// std::invalid_argument for a type that is not allowed, or for more parameters than
// a record can lay out.
TCustomFunction DeclareCustomFunction(std::string name, const TTableFieldType& result,
                                      const std::vector<TCustomFunctionParameter>& parameters);

}  // namespace kiln
