/*
 * Implements the expression token. It is a tree node with a kind, a code and text, up to two
 * operands and an argument list, plus a typed value held as raw native bytes in `value`, of which
 * value_size bytes are in use. Setters go through SetValueSize, which grows and zeroes the buffer,
 * and then copy the bytes in; getters read them back through Load, which yields zero when the
 * buffer is too short. Height records the longest path below a node as operands are attached.
 * Factory functions build constants, and two functions translate kind codes for an older server.
 */
#include "expr/exp_token.h"

#include <algorithm>
#include <cstring>

namespace kiln {

// A deep copy: operands and arguments are cloned recursively, so the copy shares no nodes with the
// original.
std::unique_ptr<TExpToken> TExpToken::Clone() const {
  auto copy = std::make_unique<TExpToken>(kind, code, text);
  copy->optimisation_level = optimisation_level;
  copy->estimated_records = estimated_records;
  copy->estimated_cost = estimated_cost;
  copy->depth = depth;
  copy->column_name = column_name;
  copy->field_number = field_number;
  copy->table_name = table_name;
  copy->value = value;
  copy->null_flag = null_flag;
  copy->conversion_flag = conversion_flag;
  copy->partial_length = partial_length;
  copy->flag = flag;
  copy->spare = spare;
  copy->value_type = value_type;
  copy->value_subtype = value_subtype;
  copy->value_size = value_size;
  copy->scale = scale;
  copy->line = line;
  copy->height = height;
  copy->column = column;
  if (first) copy->first = first->Clone();
  if (second) copy->second = second->Clone();
  for (const auto& argument : arguments) copy->arguments.push_back(argument->Clone());
  return copy;
}

void TExpToken::SetOperands(std::unique_ptr<TExpToken> first_operand, std::unique_ptr<TExpToken> second_operand) {
  first = std::move(first_operand);
  second = std::move(second_operand);
  // Height only grows: attaching operands of heights 0 and 2 makes it at least 3.
  if (first) height = std::max(height, first->height + 1);
  if (second) height = std::max(height, second->height + 1);
}

void TExpToken::AddArgument(std::unique_ptr<TExpToken> argument) {
  height = std::max(height, argument->height + 1);
  arguments.push_back(std::move(argument));
}

void TExpToken::SetType(FieldType type, std::uint8_t subtype, std::uint32_t size, std::uint8_t scale_) {
  value_type = static_cast<std::uint8_t>(type);
  value_subtype = subtype;
  value_size = size;
  scale = scale_;
}

void TExpToken::SetTypeOf(const TExpToken& other) {
  value_type = other.value_type;
  value_subtype = other.value_subtype;
  value_size = other.value_size;
  scale = other.scale;
}

void TExpToken::SetValueSize(std::uint32_t size) {
  // Sizes from 1 up to kMinValueCapacity get the minimum capacity, larger sizes get their own
  // size, and the buffer never shrinks. Zeroing covers the larger of the old and new size, so
  // setting 4 after 20 clears all 20 bytes.
  std::size_t capacity = size <= kMinValueCapacity ? (size == 0 ? 0 : kMinValueCapacity) : size;
  if (value.size() < capacity) value.resize(capacity);
  if (!value.empty()) std::memset(value.data(), 0, std::min<std::size_t>(value.size(), std::max(size, value_size)));
  value_size = size;
}

void TExpToken::SetNull() {
  // Keeps the current size, zeroes the bytes and marks the token NULL.
  std::uint32_t size = value_size;
  SetValueSize(size);
  null_flag = true;
}

std::string_view TExpToken::Text() const {
  std::size_t size = std::min<std::size_t>(value_size, value.size());
  const char* data = reinterpret_cast<const char*>(value.data());
  std::size_t length = 0;
  while (length < size && data[length] != 0) ++length;
  return {data, length};
}

void TExpToken::SetText(std::string_view text) {
  // One extra byte for the terminator, which the zeroing in SetValueSize supplies: "abc" gives
  // size 4 with byte 3 zero.
  SetValueSize(static_cast<std::uint32_t>(text.size() + 1));
  if (!text.empty()) std::memcpy(value.data(), text.data(), text.size());
  null_flag = false;
}

namespace {

template <typename T>
T Load(const std::vector<std::uint8_t>& value) {
  T result{};
  // A buffer shorter than T yields a zero value rather than reading past its end.
  if (value.size() >= sizeof(T)) std::memcpy(&result, value.data(), sizeof(T));
  return result;
}

template <typename T>
void Store(TExpToken& token, T v) {
  // Storing any value also clears the NULL flag.
  token.SetValueSize(sizeof(T));
  std::memcpy(token.value.data(), &v, sizeof(T));
  token.null_flag = false;
}

}  // namespace

std::int64_t TExpToken::Integer() const {
  // Boolean and Word are unsigned 16-bit, Date and Time are 32-bit, and every other type reads as
  // 0.
  switch (Type()) {
    case FieldType::Boolean:
    case FieldType::Word:
      return Load<std::uint16_t>(value);
    case FieldType::SmallInt:
      return Load<std::int16_t>(value);
    case FieldType::Integer:
    case FieldType::Date:
    case FieldType::Time:
      return Load<std::int32_t>(value);
    case FieldType::LargeInt:
      return Load<std::int64_t>(value);
    default:
      return 0;
  }
}

void TExpToken::SetInteger(std::int64_t v) {
  // Narrow types keep only their low bits: 70000 stored as SmallInt becomes 4464 and 65537 stored
  // as Word becomes 1. Every other type, LargeInt among them, gets the full 64-bit value.
  auto bits = static_cast<std::uint64_t>(v);
  switch (Type()) {
    case FieldType::Boolean:
      Store<std::uint16_t>(*this, v != 0 ? 1 : 0);
      break;
    case FieldType::Word:
      Store(*this, static_cast<std::uint16_t>(bits));
      break;
    case FieldType::SmallInt:
      Store(*this, static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
      break;
    case FieldType::Integer:
    case FieldType::Date:
    case FieldType::Time:
      Store(*this, static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
      break;
    default:
      Store(*this, v);
      break;
  }
}

// Reads the first 8 bytes as a double whatever the token's type is.
double TExpToken::Float() const { return Load<double>(value); }

void TExpToken::SetFloat(double v) { Store(*this, v); }

void TExpToken::SetBoolean(bool v) { Store<std::uint16_t>(*this, v ? 1 : 0); }

TBcd TExpToken::Bcd() const { return Load<TBcd>(value); }

void TExpToken::SetBcd(const TBcd& bcd) { Store(*this, bcd); }

std::vector<std::uint8_t> TExpToken::Bytes() const {
  std::size_t size = std::min<std::size_t>(value_size, value.size());
  return {value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size)};
}

void TExpToken::SetBytes(const std::vector<std::uint8_t>& bytes) {
  SetValueSize(static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(value.data(), bytes.data(), bytes.size());
  null_flag = false;
}

std::unique_ptr<TExpToken> TExpToken::NullConstant() {
  // The NULL constant has no value type set.
  auto token = std::make_unique<TExpToken>(TokenKind::ConstantValue, 0, "NULL");
  token->null_flag = true;
  return token;
}

std::unique_ptr<TExpToken> TExpToken::BooleanConstant(bool v) {
  auto token = std::make_unique<TExpToken>(TokenKind::ConstantValue, 0, v ? "TRUE" : "FALSE");
  token->SetType(FieldType::Boolean, 0, 2);
  token->SetBoolean(v);
  return token;
}

std::unique_ptr<TExpToken> TExpToken::StringConstant(std::string_view text) {
  auto token = std::make_unique<TExpToken>(TokenKind::ConstantValue, 0, std::string(text));
  // Size 0 here is replaced by SetText with the text's length + 1.
  token->SetType(FieldType::String, 0, 0);
  token->SetText(text);
  return token;
}

std::unique_ptr<TExpToken> TExpToken::IntegerConstant(std::int64_t v, FieldType type) {
  auto token = std::make_unique<TExpToken>(TokenKind::ConstantValue, 0, std::to_string(v));
  // The size comes from the type's physical size.
  token->SetType(type, 0, PhysicalSizeOf(type, 0, 0));
  token->SetInteger(v);
  return token;
}

std::unique_ptr<TExpToken> TExpToken::FloatConstant(double v) {
  auto token = std::make_unique<TExpToken>(TokenKind::ConstantValue, 0, std::to_string(v));
  token->SetType(FieldType::Float, 0, 8);
  token->SetFloat(v);
  return token;
}

bool TExpToken::IsComparison() const {
  // The comparison codes form the contiguous range kEqual through kLessEqual, accepted for both
  // operator kinds.
  return (kind == TokenKind::BinaryOperator || kind == TokenKind::CompareOperator) && code >= exp_code::kEqual &&
         code <= exp_code::kLessEqual;
}

bool TExpToken::HasColumn() const {
  if (kind == TokenKind::ColumnName) return true;
  if (first && first->HasColumn()) return true;
  if (second && second->HasColumn()) return true;
  for (const auto& argument : arguments)
    if (argument->HasColumn()) return true;
  return false;
}

// Translates kind codes for the older server; KindFromOldServer maps back, so that 5 becomes 4 and
// 4 becomes 5 again.
std::uint8_t KindForOldServer(std::uint8_t kind) {
  switch (kind) {
    case 4: return 12;
    case 5: return 4;
    case 6: return 5;
    case 8: return 10;
    default: return kind;
  }
}

// The reverse mapping; codes not listed pass through unchanged.
std::uint8_t KindFromOldServer(std::uint8_t kind) {
  switch (kind) {
    case 4: return 5;
    case 5: return 6;
    case 6: return 7;
    case 10: return 8;
    case 12: return 4;
    default: return kind;
  }
}

}  // namespace kiln
