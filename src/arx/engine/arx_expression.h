// TArxExpression: the client engine's filter expressions, compiled against the fields
// of a cursor and evaluated on its rows.
//
// The language (keywords and function names in any letter case):
//   expression  := or
//   or          := and { (OR | .OR.) and }
//   and         := not { (AND | .AND.) not }
//   not         := (NOT | .NOT. | !) not | comparison
//   comparison  := sum [ (= | == | <> | != | # | < | <= | > | >= | $) sum ]
//   sum         := product { (+ | -) product }
//   product     := unary { (* | /) unary }
//   unary       := - unary | primary
//   primary     := number | 'text' | "text" | .T. | .F. | TRUE | FALSE | NULL
//                | {YYYY-MM-DD} | {YYYY-MM-DD HH:MM:SS[.ZZZ]} | name | [any name] | @n
//                | function ( arguments ) | ( expression )
// A name is a field of the cursor (letter case ignored); [brackets] hold any field
// name ("]]" stands for "]"); @n is field number n. Quotes inside texts are doubled.
//
// Types are checked when the expression is compiled: the whole must be logical;
// comparisons need operands of one kind, except that a text literal compared with a
// date, time or timestamp is read as one, and dates compare with timestamps. "+"
// adds numbers, joins texts and adds days to a date; "-" subtracts numbers, days from a
// date, or gives the days between two dates. "$" is true when the left text occurs in
// the right one.
//
// Texts compare by their Windows-1252 bytes, without trailing blanks; a field of
// case-insensitive type (CICHAR) makes its comparisons ignore letter case. With exact
// matching on, "=" compares whole texts; with it off, "=" (and "<>", "!=", "#", its
// negations) compares the left text cut to the length of the right one, so that
// Name = 'Sm' holds for "Smith". "==" always compares whole texts.
//
// Nulls follow SQL: an operator or function with a null operand gives null (unknown),
// except ISNULL and EMPTY; AND, OR and NOT use three-valued logic; a row passes only
// when the expression is true. Division by zero gives null.
//
// Functions: UPPER, LOWER, TRIM (= RTRIM), LTRIM, ALLTRIM (text); LEFT(t, n),
// RIGHT(t, n), SUBSTR(t, start[, count]) (from 1); LEN(t); VAL(t) (the leading
// number, else 0); DTOS(d) ("YYYYMMDD"); YEAR, MONTH, DAY (date or timestamp);
// EMPTY(x) (null, blank text, 0, false or empty bytes); ISNULL(x);
// CONTAINS(field | *, 'words') (every blank-separated word occurs as a whole word of
// the field, or of some text field for *, letter case ignored; "word*" matches words
// that start with "word").
//
// Thread-safety: a compiled expression is immutable and may be evaluated from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arx/engine/arx_field_codec.h"
#include "arx/engine/arx_value.h"

namespace arx {

// The values of one row, by field index.
class TArxRowValues {
 public:
  virtual ~TArxRowValues() = default;
  virtual TArxValue Field(std::size_t index) const = 0;
};

class TArxExpression {
 public:
  // Throws ArxFailure (ARX_INVALID_EXPRESSION) with the position of the fault.
  static TArxExpression Compile(std::string_view text, const std::vector<TArxFieldDef>& fields);

  // True, false or unknown (nullopt).
  std::optional<bool> Evaluate(const TArxRowValues& row, bool exact) const;

  // The long form names fields by name (plain or [bracketed]); the short form names
  // every field that a name denotes as @n instead, so that no field name, whatever it
  // holds, is left in the text. Other text is copied unchanged; names that denote no
  // field stay as they are. Throws ArxFailure (ARX_INVALID_EXPRESSION) when the text
  // cannot be split into tokens.
  static std::string LongToShort(std::string_view text, const std::vector<TArxFieldDef>& fields);
  static std::string ShortToLong(std::string_view text, const std::vector<TArxFieldDef>& fields);

  struct Node;

 private:
  explicit TArxExpression(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace arx
