// TEngineFunction: a function registered with the engine (the custom-function
// hook), callable by name from expressions with a fixed list of parameters.
//
// EngineFunctionLookup presents the engine's custom functions (TCustomFunction,
// declared through the engine component's Functions) in this form: the parser, the
// verifier and the evaluator of one filter share one lookup. Each call converts the
// arguments to their parameters' types (NULL stays NULL; text is cut to the
// parameter's size), writes them into the argument record, has the engine compute
// the call (TDataEngine::CallCustomFunction) and reads the result from the result
// record. A name is looked up again at every use, so a declaration replaced while a
// filter exists is the one its next evaluation calls (the evaluator refuses one that
// no longer fits the tree); a replaced declaration stays alive as long as the
// lookup, so a description handed out earlier stays valid.
//
// Thread-safety: the description is read-only once registered; `evaluate` must be
// safe to call from whichever thread evaluates the expression. One lookup of
// EngineFunctionLookup serves one thread at a time (one filter list).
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

class TDataEngine;

// The custom functions of `engine` (which must outlive the lookup).
TFunctionLookup EngineFunctionLookup(TDataEngine& engine);

}  // namespace kiln
