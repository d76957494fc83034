/*
 * Checks custom function declarations and keeps a list of functions with case-insensitive names.
 * Declaration turns each parameter and the result into an engine table type through TypeOf, then
 * asks the engine to declare the function. Add runs that check before it accepts a copy, so the
 * list holds only functions that declare without error.
 */
#include "access/kiln_functions.h"

#include <algorithm>
#include <stdexcept>

#include "access/database_error.h"
#include "engine/table/custom_function.h"
#include "engine/table/data_set_field_type.h"
#include "platform/ansi_text.h"

namespace kiln {

namespace {

// The size is tested before the type, so size 600 fails with the size error even when the type is
// also unsupported.
TTableFieldType TypeOf(const std::string& function, TFieldType data_type, int size) {
  const std::optional<TTableFieldType> type =
      size >= 0 && size <= kMaxFieldSize ? TableTypeOf(static_cast<DataSetFieldType>(data_type), size) : std::nullopt;
  if (size < 0 || size > kMaxFieldSize)
    throw EDatabaseError("Size " + std::to_string(size) + " is not valid for function '" + function + "'");
  if (!type || !CustomFunctionTypeAllowed(*type))
    throw EDatabaseError("Data type " + FieldTypeName(data_type) + " is not supported by function '" + function + "'");
  return *type;
}

}  // namespace

TKilnFunction& TKilnFunction::AddParam(const std::string& name, TFieldType data_type, int size) {
  params_.push_back({name, data_type, size});
  return *this;
}

// Parameters are checked in order and the result last, so the first bad parameter's error is the
// one raised. The engine's std::invalid_argument becomes the too-many-parameters error.
TCustomFunction TKilnFunction::Declaration() const {
  if (name_.empty()) throw EDatabaseError("Function name is missing");
  std::vector<TCustomFunctionParameter> parameters;
  for (const TKilnFunctionParam& param : params_)
    parameters.push_back({param.name, TypeOf(name_, param.data_type, param.size)});
  const TTableFieldType result = TypeOf(name_, data_type_, size_);
  try {
    return DeclareCustomFunction(name_, result, parameters);
  } catch (const std::invalid_argument&) {
    throw EDatabaseError("Function '" + name_ + "' has too many parameters");
  }
}

TKilnFunction& TKilnFunctions::Add(const TKilnFunction& function) {
  // The declaration is built only as a check and then discarded, so a function that is both
  // invalid and a duplicate fails with the rule error. The returned reference lasts only until the
  // list next grows.
  function.Declaration();
  if (Find(function.Name()) != nullptr) throw EDatabaseError("Function '" + function.Name() + "' already exists");
  items_.push_back(function);
  return items_.back();
}

const TKilnFunction* TKilnFunctions::Find(const std::string& name) const {
  for (const TKilnFunction& function : items_)
    if (SameText(function.Name(), name)) return &function;
  return nullptr;
}

bool TKilnFunctions::Remove(const std::string& name) {
  auto found = std::find_if(items_.begin(), items_.end(),
                            [&](const TKilnFunction& function) { return SameText(function.Name(), name); });
  if (found == items_.end()) return false;
  items_.erase(found);
  return true;
}

}  // namespace kiln
