// Helpers shared by the expression tests: a filter context over a small engine, a
// compact printed form of trees, and the message of a failing step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/core/data_engine.h"
#include "expr/exp_token.h"
#include "expr/expression_context.h"

namespace kiln::test {

// The filter context for table "Address".
TExpressionContext FilterContext(TDataEngine& engine);

// Prefix form: (= Type 10), (NOT x), UPPER(Name), 'text', NULL.
std::string Describe(const TExpToken& token);

// Parses a filter; the tree's printed form.
std::string ParsedForm(const std::string& text);

// Runs `step`; the engine error's message (without the "Kiln Engine Error # n "
// prefix) or "" when it did not fail.
std::string FailureOf(const std::function<void()>& step);

}  // namespace kiln::test
