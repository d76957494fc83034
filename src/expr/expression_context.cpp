/*
 * Formats and raises the failures of one expression: Raise hands the context's error code, table
 * name, message and position to the engine, and the three message builders end each text with " in
 * " and the context phrase.
 */
#include "expr/expression_context.h"

#include <stdexcept>

#include "engine/core/data_engine.h"

namespace kiln {

void TExpressionContext::Raise(const std::string& message, std::uint32_t line, std::uint32_t column) const {
  // Raise is declared never to return, so a missing engine throws a logic_error instead of falling
  // through.
  if (engine == nullptr) throw std::logic_error("expression context without an engine");
  engine->RaiseError(error_code, {.column = column, .line = line, .detail = message, .table = table_name});
}

std::string TExpressionContext::ExpectedMessage(const std::string& what, const std::string& found) const {
  return "Expected " + what + " but instead found " + found + " in " + context_phrase;
}

std::string TExpressionContext::MissingMessage(const std::string& what) const {
  return "Missing " + what + " in " + context_phrase;
}

std::string TExpressionContext::InvalidExpressionMessage(const std::string& found) const {
  return "Invalid expression " + found + " found in " + context_phrase;
}

}  // namespace kiln
