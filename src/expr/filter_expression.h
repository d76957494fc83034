// The first steps every expression filter takes: parse the text (context "filter
// expression", line 1, column 1) and verify it against the table's fields with
// NULL constants allowed and Boolean terms rewritten; the root is then Boolean.
// `functions` names the engine functions the text may call (none when empty).
//
// Thread-safety: pure function.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/table/field_definition.h"
#include "expr/engine_function.h"
#include "expr/exp_token.h"
#include "expr/expression_context.h"

namespace kiln {

// Raises the context's error (10051 for filters) for any parse or type failure.
std::unique_ptr<TExpToken> ParseAndVerifyFilter(std::string_view text, const TExpressionContext& context,
                                                const std::vector<TFieldDefinition>& fields,
                                                const TFunctionLookup& functions = {});

// The same verification for a tree that was parsed elsewhere (a client's token
// stream): column names are looked up again among `fields`.
std::unique_ptr<TExpToken> VerifyFilterTree(std::unique_ptr<TExpToken> tree, const TExpressionContext& context,
                                            const std::vector<TFieldDefinition>& fields,
                                            const TFunctionLookup& functions = {});

}  // namespace kiln
