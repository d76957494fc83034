// TKilnFunction / TKilnFunctions: the engine component's Functions, the custom
// functions that filter expressions call by name, e.g. the filter
// "Doubled(Type) > 20" with a function Doubled of one Integer parameter.
//
// A function has a name, a result data type and parameters, each with a name and a
// data type (data-set field types). Size: characters of strings, bytes of Bytes and
// VarBytes (0 means 512), decimal places of BCD; other types ignore it. A filter calls
// a function with exactly its number of arguments in parentheses, each assignable to
// its parameter's type; the call has the result type. The engine component's
// OnCustomFunction computes each call (TKilnEngine::SetOnCustomFunction); without it a
// call gives NULL. Names are compared without regard to letter case; the names of
// built-in functions (UPPER, ...) always mean the built-in ones.
//
// Rules (EDatabaseError): an empty name fails with "Function name is missing", a name
// the list already holds with "Function '%s' already exists", a data type no function
// value can have (BLOB, memo, graphic and wide types, ftUnknown and the like) with
// "Data type %s is not supported by function '%s'" (ftMemo, ...), a size outside
// 0..512 with "Size %d is not valid for function '%s'", and more parameters than one
// record can hold with "Function '%s' has too many parameters".
//
// Plain values; the engine component keeps its own copy (TKilnEngine::SetFunctions).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/field_type.h"

namespace kiln {

struct TCustomFunction;

struct TKilnFunctionParam {
  std::string name;
  TFieldType data_type = ftUnknown;
  int size = 0;
};

class TKilnFunction {
 public:
  TKilnFunction(std::string name, TFieldType data_type, int size = 0)
      : name_(std::move(name)), data_type_(data_type), size_(size) {}

  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  const std::vector<TKilnFunctionParam>& Params() const { return params_; }
  // Appends a parameter; returns the function, so that parameters chain.
  TKilnFunction& AddParam(const std::string& name, TFieldType data_type, int size = 0);

  // The engine's declaration; the rules above as EDatabaseError.
  TCustomFunction Declaration() const;

 private:
  std::string name_;
  TFieldType data_type_;
  int size_;
  std::vector<TKilnFunctionParam> params_;
};

class TKilnFunctions {
 public:
  // Appends a copy of `function` after checking it (rules above).
  TKilnFunction& Add(const TKilnFunction& function);
  // The function of that name (any case), or nullptr.
  const TKilnFunction* Find(const std::string& name) const;
  // Removes the function of that name; false when there is none.
  bool Remove(const std::string& name);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TKilnFunction& operator[](int index) const { return items_.at(static_cast<std::size_t>(index)); }

 private:
  std::vector<TKilnFunction> items_;
};

}  // namespace kiln
