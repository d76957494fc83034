/*
 * Parses filter text and verifies a filter tree against a table's fields, with a fresh verifier
 * for each call.
 */
#include "expr/filter_expression.h"

#include "expr/expression_parser.h"
#include "expr/expression_verifier.h"

namespace kiln {

std::unique_ptr<TExpToken> ParseAndVerifyFilter(std::string_view text, const TExpressionContext& context,
                                                const std::vector<TFieldDefinition>& fields,
                                                const TFunctionLookup& functions) {
  TParserOptions options;
  options.find_function = functions;
  auto tree = TExpressionParser(text, context, 1, 1, options).ParseFilter();
  return VerifyFilterTree(std::move(tree), context, fields, functions);
}

std::unique_ptr<TExpToken> VerifyFilterTree(std::unique_ptr<TExpToken> tree, const TExpressionContext& context,
                                            const std::vector<TFieldDefinition>& fields,
                                            const TFunctionLookup& functions) {
  // VerifyFilter may replace the root while rewriting Boolean terms, so the tree is passed by
  // reference and returned afterwards.
  TExpressionVerifier(context, FieldListResolver(fields), functions).VerifyFilter(tree);
  return tree;
}

}  // namespace kiln
