// TExpressionContext: how the parser, verifier and evaluator of one expression
// report failures.
//
// Every failure of an expression is one engine error (KILN_INVALIDFILTER for
// filters, KILN_SQLPARSE for statements) raised through the engine, carrying the
// table name, a message and the line and column of the offending token. The
// messages end with " in " + the context phrase ("filter expression").
//
// Thread-safety: a plain value; the engine's RaiseError may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "access/engine_error.h"

namespace kiln {

class TDataEngine;

struct TExpressionContext {
  TDataEngine* engine = nullptr;  // required
  EngineErrorCode error_code = KILN_INVALIDFILTER;
  std::string table_name;
  std::string second_name;  // a second name for messages (statements); unused by filters
  std::string context_phrase = "filter expression";

  // Raises error_code with the table name, `message` as detail, line and column.
  [[noreturn]] void Raise(const std::string& message, std::uint32_t line, std::uint32_t column) const;

  // "Expected <what> but instead found <found> in <context>".
  std::string ExpectedMessage(const std::string& what, const std::string& found) const;
  // "Missing <what> in <context>".
  std::string MissingMessage(const std::string& what) const;
  // "Invalid expression <found> found in <context>".
  std::string InvalidExpressionMessage(const std::string& found) const;
};

}  // namespace kiln
