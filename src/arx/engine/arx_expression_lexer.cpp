/*
 * Splits a filter expression into tokens in one left-to-right pass. Run skips blanks, tabs and
 * line breaks between tokens and lets Next pick a reader by the token's first character. Each
 * reader advances the shared cursor pos_ past its token, and Make closes the token at that cursor,
 * so a reader must move pos_ before calling Make. A failure throws at once, so a caller gets
 * either the whole list or nothing.
 */
#include "arx/engine/arx_expression_lexer.h"

#include <array>

#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 128; }
bool IsNamePart(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// position is zero-based here; the message adds one, so a fault at the first character reads as
// position 1.
[[noreturn]] void Fail(std::size_t position, const std::string& what) {
  throw ArxFailure(ARX_INVALID_EXPRESSION,
                   "Error in the filter expression at position " + std::to_string(position + 1) + ": " + what);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<TArxToken> Run() {
    std::vector<TArxToken> tokens;
    for (;;) {
      while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
        ++pos_;
      }
      if (pos_ >= text_.size()) break;
      tokens.push_back(Next());
    }
    // The end token has an empty span at the text's length, so even an empty or all-blank text
    // yields one token.
    tokens.push_back(TArxToken{TArxToken::Kind::kEnd, {}, text_.size(), text_.size()});
    return tokens;
  }

 private:
  TArxToken Next() {
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '\'' || c == '"') return Quoted(start, c, TArxToken::Kind::kText);
    if (c == '[') return Quoted(start, ']', TArxToken::Kind::kBracketName);
    if (c == '{') return DateLiteral(start);
    if (IsDigit(c)) return Number(start);
    // "@" is a field number only when a digit follows. The text drops the "@", so "@12" gives "12"
    // while the span still covers "@12". A lone "@" falls through to Symbol and fails.
    if (c == '@' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return Make(TArxToken::Kind::kFieldNumber, std::string(text_.substr(start + 1, pos_ - start - 1)), start);
    }
    // Bytes of 128 and above count as letters. A name cannot start with a digit, because digits
    // are taken as numbers above.
    if (IsNameStart(static_cast<unsigned char>(c))) {
      while (pos_ < text_.size() && IsNamePart(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      return Make(TArxToken::Kind::kName, std::string(text_.substr(start, pos_ - start)), start);
    }
    if (c == '.') return DotWord(start);
    return Symbol(start);
  }

  TArxToken Make(TArxToken::Kind kind, std::string text, std::size_t start) const {
    return TArxToken{kind, std::move(text), start, pos_};
  }

  // A text in quotes (a doubled closing character stands for one), or a [name].
  TArxToken Quoted(std::size_t start, char close, TArxToken::Kind kind) {
    std::string value;
    ++pos_;
    for (;;) {
      // An unclosed text or name reports the position of its opening character, not the end of the
      // input.
      if (pos_ >= text_.size()) Fail(start, kind == TArxToken::Kind::kText ? "the text is not closed" : "the name is not closed");
      const char c = text_[pos_++];
      if (c != close) {
        value.push_back(c);
        continue;
      }
      // A doubled closing character is kept once and scanning goes on, so 'it''s' gives it's and
      // [a]]b] gives a]b.
      if (pos_ < text_.size() && text_[pos_] == close) {
        value.push_back(close);
        ++pos_;
        continue;
      }
      break;
    }
    // Only names must not be empty; '' is a valid empty text.
    if (kind == TArxToken::Kind::kBracketName && value.empty()) Fail(start, "the name is empty");
    return Make(kind, std::move(value), start);
  }

  TArxToken DateLiteral(std::size_t start) {
    const std::size_t close = text_.find('}', pos_);
    if (close == std::string_view::npos) Fail(start, "the date is not closed");
    pos_ = close + 1;
    return Make(TArxToken::Kind::kDate, kiln::Trim(text_.substr(start + 1, close - start - 1)), start);
  }

  TArxToken Number(std::size_t start) {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    // A fraction needs a digit after the dot, so in "1.AND." the number is "1" and the dot is left
    // for DotWord. There is no sign or exponent form.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && IsDigit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    return Make(TArxToken::Kind::kNumber, std::string(text_.substr(start, pos_ - start)), start);
  }

  // .AND. .OR. .NOT. .T. .F.
  TArxToken DotWord(std::size_t start) {
    static constexpr std::array<const char*, 5> kWords = {".AND.", ".OR.", ".NOT.", ".T.", ".F."};
    for (const char* word : kWords) {
      const std::string_view w(word);
      if (text_.size() - start >= w.size() && kiln::SameText(text_.substr(start, w.size()), w)) {
        pos_ = start + w.size();
        // The token text is the table's upper-case spelling, whatever case was written.
        return Make(TArxToken::Kind::kSymbol, std::string(w), start);
      }
    }
    Fail(start, "unexpected \".\"");
  }

  TArxToken Symbol(std::size_t start) {
    // Two-character operators come before their one-character prefixes and the first match wins,
    // so "<=" is not split into "<" and "=".
    static constexpr std::array<const char*, 18> kSymbols = {"==", "<>", "!=", "<=", ">=", "=", "#", "<", ">",
                                                             "$", "+", "-", "*", "/", "!", "(", ")", ","};
    for (const char* symbol : kSymbols) {
      const std::string_view s(symbol);
      if (text_.substr(start, s.size()) == s) {
        pos_ = start + s.size();
        return Make(TArxToken::Kind::kSymbol, std::string(s), start);
      }
    }
    Fail(start, std::string("unexpected character \"") + text_[start] + "\"");
  }

  // The scanner does not own the text; it must stay valid until Run returns, while tokens copy
  // their text out.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<TArxToken> TArxExpressionLexer::Tokens(std::string_view text) { return Scanner(text).Run(); }

}  // namespace arx
