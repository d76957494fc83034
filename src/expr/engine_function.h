// TEngineFunction: a function registered with the engine (the custom-function
// hook), callable by name from expressions with a fixed list of parameters.
//
// Thread-safety: the description is read-only once registered; `evaluate` must be
// safe to call from whichever thread evaluates the expression.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/field_definition.h"

namespace kiln {

struct TExpToken;

struct TEngineFunction {
  struct Parameter {
    FieldType type = FieldType::Unknown;
    std::uint8_t subtype = 0;
  };

  std::string name;
  FieldType result_type = FieldType::Unknown;
  std::uint8_t result_subtype = 0;
  std::uint32_t result_size = 0;
  std::uint8_t result_scale = 0;
  std::vector<Parameter> parameters;
  // Stores the result (its type already set) in `result` from the evaluated
  // arguments; a NULL result is result.SetNull().
  std::function<void(TExpToken& result, const std::vector<const TExpToken*>& arguments)> evaluate;
};

// Finds a registered function by name (letter case ignored); nullptr when none.
using TFunctionLookup = std::function<const TEngineFunction*(std::string_view name)>;

}  // namespace kiln
