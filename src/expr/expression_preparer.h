// TExpressionPreparer: turns a verified tree into the executable tree a filter
// evaluates (the source tree is left to the caller).
//
// 1. Every subtree without a column is evaluated once and becomes a constant. A
//    constant compared with a plain column takes the column's type and size; when
//    that would lose something (a text longer than the column, a fraction beside
//    an integer column) the constant keeps its own value and is marked with the
//    conversion flag instead, so the comparison still sees the true value.
// 2. Comparisons become compare operators (kind 3). "=" and "<>" with a String
//    constant on the right carry the case-insensitive option; with partial
//    compares allowed, trailing asterisks of the constant are removed and the
//    characters before them become the partial length. A constant of asterisks
//    only makes "=" always true and "<>" always false.
// 3. A comparison of UPPER with UPPER (or LOWER with LOWER) whose left side is
//    applied to a plain column is marked case-insensitive.
// 4. LIKE and NOT LIKE whose constant pattern has no wildcard but trailing "%"
//    become "=" and "<>" over the characters before them ("%" alone: always true
//    and always false). The case-insensitive option applies to LIKE as well, so
//    that both forms of a pattern select the same records.
//
// The built-in locale is the only one tables use; there is no locale argument.
//
// Thread-safety: one preparer per thread.
#pragma once

#include <memory>

#include "expr/exp_token.h"
#include "expr/expression_context.h"
#include "expr/expression_evaluator.h"

namespace kiln {

struct TPrepareOptions {
  bool no_partial_compare = false;
  bool case_insensitive = false;
};

class TExpressionPreparer {
 public:
  // Folding evaluates with `evaluator` (functions, clock and hooks as set there).
  TExpressionPreparer(TExpressionContext context, TExpressionEvaluator& evaluator);

  std::unique_ptr<TExpToken> Prepare(const TExpToken& verified, const TPrepareOptions& options);

 private:
  void PrepareToken(std::unique_ptr<TExpToken>& token);
  void Fold(std::unique_ptr<TExpToken>& token);
  void PrepareComparison(std::unique_ptr<TExpToken>& token, bool case_pair);
  void ApplyStringOptions(std::unique_ptr<TExpToken>& token);
  void RewriteLike(std::unique_ptr<TExpToken>& token);

  TExpressionContext context_;
  TExpressionEvaluator& evaluator_;
  TPrepareOptions options_;
};

}  // namespace kiln
