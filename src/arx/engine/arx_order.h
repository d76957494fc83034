// TArxOrder: an index order over the rows of one cursor, and its scope.
//
// The key is a list of the cursor's fields, each ascending or descending and
// compared with or without regard to letter case. Rows sort by key; equal keys keep
// the row order. Nulls sort before every value; texts compare by their Windows-1252
// bytes without trailing blanks.
//
// A scope limits the rows the order shows to keys between a top and a bottom key
// (either may be absent). A scope key holds values for the leading key fields; the
// fields after them are not limited. A partial key compares the last value it holds,
// when that is a text, with the row's text cut to its length ("Sm" includes "Smith"
// from both ends); an exact key compares whole values.
//
// Thread-safety: none; the function interface serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arx/engine/arx_result_set.h"
#include "arx/engine/arx_value.h"

namespace arx {

struct TArxKeyPart {
  std::size_t field = 0;
  bool descending = false;
  bool case_insensitive = false;
};

struct TArxScopeKey {
  std::vector<TArxValue> values;  // for the leading key fields
  bool partial = false;
};

class TArxOrder {
 public:
  // `temporary` orders were made on the cursor (ArxCreateIndex); the others are
  // indexes of the cursor's table.
  TArxOrder(std::string name, std::vector<TArxKeyPart> parts, bool temporary);

  const std::string& Name() const { return name_; }
  const std::vector<TArxKeyPart>& Parts() const { return parts_; }
  bool Temporary() const { return temporary_; }
  // The key fields' names joined by ";".
  std::string Expression(const TArxResultSet& rows) const;

  // Sorts the rows again (after rows were added or changed).
  void Rebuild(const TArxResultSet& rows);
  std::uint32_t Size() const { return static_cast<std::uint32_t>(by_rank_.size()); }
  std::uint32_t RowAt(std::uint32_t rank) const { return by_rank_[rank]; }
  std::uint32_t RankOf(std::uint32_t row) const { return rank_of_[row]; }

  // Reads texts (values for the leading key fields) as a key for this order; a blank
  // text stands for null except for texts and bytes. Throws ArxFailure (ARX_INVALID_ARGUMENT) when a value does
  // not suit its field's type or there are more values than key fields.
  TArxScopeKey KeyOfText(const TArxResultSet& rows, const std::vector<std::string>& values, bool partial) const;

  void SetScopeTop(std::optional<TArxScopeKey> key) { top_ = std::move(key); }
  void SetScopeBottom(std::optional<TArxScopeKey> key) { bottom_ = std::move(key); }
  bool HasScope() const { return top_.has_value() || bottom_.has_value(); }
  bool InScope(std::uint32_t row) const;

 private:
  int CompareRows(std::uint32_t a, std::uint32_t b) const;
  int CompareToKey(std::uint32_t row, const TArxScopeKey& key) const;

  std::string name_;
  std::vector<TArxKeyPart> parts_;
  bool temporary_;
  std::vector<std::vector<TArxValue>> keys_;  // by row
  std::vector<std::uint32_t> by_rank_;
  std::vector<std::uint32_t> rank_of_;
  std::optional<TArxScopeKey> top_;
  std::optional<TArxScopeKey> bottom_;
};

}  // namespace arx
