// TArxExpressionLexer: the tokens of a filter expression (the language is described in
// arx_expression.h).
//
// Each token keeps the span of the source text it came from, so that a caller can
// rewrite parts of a text and copy the rest unchanged (the long and short forms of
// field names).
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace arx {

struct TArxToken {
  enum class Kind {
    kEnd,
    kName,         // identifier or keyword; text as written
    kBracketName,  // [name]; text without brackets, "]]" undone
    kFieldNumber,  // @n; text the digits
    kNumber,       // text the digits
    kText,         // 'text' or "text"; text without quotes, doubled quotes undone
    kDate,         // {...}; text between the braces
    kSymbol,       // operator or punctuation; text upper case (".AND.", "<=", "(", ...)
  };
  Kind kind = Kind::kEnd;
  std::string text;
  std::size_t start = 0;  // source span [start, end)
  std::size_t end = 0;
};

class TArxExpressionLexer {
 public:
  // Throws ArxFailure (ARX_INVALID_EXPRESSION) with the position of an unterminated
  // text, name or date, or a character that starts no token. The last token is kEnd.
  static std::vector<TArxToken> Tokens(std::string_view text);
};

}  // namespace arx
