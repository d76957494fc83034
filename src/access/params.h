// TParam and TParams: the named parameters of a query data set, and ParseParams,
// which finds the ":name" markers of an SQL text.
//
// A parameter starts with DataType ftUnknown, ParamType ptUnknown and a Null value.
// Assigning a value while DataType is ftUnknown sets DataType from the value's type
// (an integer gives ftInteger, or ftLargeint beyond 32 bits; a string ftString; a
// boolean ftBoolean; a double ftFloat; a currency ftCurrency; a BCD ftBCD; a date/time
// ftDateTime; bytes ftBlob). Names compare without regard to letter case; a list may
// hold several parameters of one name (one per marker), and look-ups find the first.
//
// Plain values owned by their query; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/field_type.h"
#include "access/variant.h"

namespace kiln {

enum TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
 public:
  TParam() = default;
  explicit TParam(std::string name, TFieldType data_type = ftUnknown, TParamType param_type = ptUnknown)
      : name_(std::move(name)), data_type_(data_type), param_type_(param_type) {}

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TFieldType DataType() const { return data_type_; }
  void SetDataType(TFieldType data_type) { data_type_ = data_type; }
  TParamType ParamType() const { return param_type_; }
  void SetParamType(TParamType param_type) { param_type_ = param_type; }
  // Whether a value was assigned (a query binds unbound parameters from its master).
  bool Bound() const { return bound_; }
  void SetBound(bool bound) { bound_ = bound; }

  const TVariant& Value() const { return value_; }
  void SetValue(const TVariant& value);
  bool IsNull() const { return value_.IsNull(); }
  void Clear() { value_ = TVariant::Null(); }

  std::string AsString() const { return value_.AsString(); }
  std::int64_t AsInteger() const { return value_.AsInt64(); }
  void SetAsString(const std::string& text) { SetValue(TVariant(text)); }
  void SetAsInteger(std::int64_t value) { SetValue(TVariant(value)); }

 private:
  std::string name_;
  TFieldType data_type_ = ftUnknown;
  TParamType param_type_ = ptUnknown;
  TVariant value_;
  bool bound_ = false;
};

class TParams {
 public:
  TParam& Add(const std::string& name);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TParam& operator[](int index) { return items_.at(index); }
  const TParam& operator[](int index) const { return items_.at(index); }
  // The first parameter of that name, or nullptr.
  TParam* FindParam(const std::string& name);
  const TParam* FindParam(const std::string& name) const;
  // Takes over type, kind and value of each parameter of `old` whose name is
  // also in this list (used when a statement text is replaced).
  void AssignValues(const TParams& old);

  std::vector<TParam>::iterator begin() { return items_.begin(); }
  std::vector<TParam>::iterator end() { return items_.end(); }
  std::vector<TParam>::const_iterator begin() const { return items_.begin(); }
  std::vector<TParam>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<TParam> items_;
};

// Replaces every parameter marker of `sql` by "?" and returns the new text. With
// `create` set, `params` is cleared and receives one parameter per marker, in order
// of appearance.
//
// Marker syntax: outside a literal (the characters ', " and ` each toggle one shared
// inside-literal flag), "::" stands for a single ":"; any other ":" starts a marker
// whose name runs up to the first blank, comma, semicolon, ")", CR or LF met outside
// a literal, or the end. A name that starts with a literal character loses its first
// and (when it is one too) its last character.
std::string ParseParams(const std::string& sql, bool create, TParams& params);

}  // namespace kiln
