// TFilterBitmapBuilder: narrows a records bitmap to the records that pass a
// filter's prepared tree, through index ranges where the optimiser allowed it and
// by reading records where it did not.
//
// Apply(token, bitmap) keeps exactly the set records of `bitmap` that pass `token`
// (the input is the range's bitmap, the result of earlier filters, or every slot).
// Optimisable tokens: a column-free token is evaluated once; an index condition
// marks the keys of its ranges (inverted ones: every live record outside them);
// A TEXTSEARCH the text index serves keeps the records that have a key in every
// word's range (a scan of those decides when stop words are involved).
// AND narrows by its first operand and then by its second over what is left; OR
// (level 2) unites both operands; NOT inverts its operand's result within the
// input; unary signs pass through. A token of level 0 is scanned: each set record
// is read and tested; free and deleted slots, records that fail, and records
// another user changed meanwhile (8708) are cleared. A scan pauses the table read
// lock every max(1, slots div max read lock count) records.
//
// Thread-safety: one build at a time, on the cursor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "expr/exp_token.h"
#include "expr/expression_evaluator.h"
#include "expr/filter_host.h"
#include "expr/filter_optimiser.h"
#include "expr/record_image_reader.h"
#include "expr/records_bitmap.h"

namespace kiln {

class TFilterBitmapBuilder {
 public:
  TFilterBitmapBuilder(const TFilterCursor& cursor, TExpressionEvaluator& evaluator, TRecordImageReader& reader);

  void Apply(TExpToken& token, TRecordsBitmap& bitmap);
  // Keeps the set records for which `test` holds (reads every one of them).
  void Scan(TRecordsBitmap& bitmap, const TFilterCallback& test);
  // Records read by scans since construction.
  std::uint64_t RecordsRead() const { return records_read_; }

 private:
  void ApplyCondition(const TIndexCondition& condition, TRecordsBitmap& bitmap);
  void ApplyTextSearch(TExpToken& token, const TTextSearchCondition& condition, TRecordsBitmap& bitmap);
  void ScanToken(TExpToken& token, TRecordsBitmap& bitmap);

  const TFilterCursor& cursor_;
  TExpressionEvaluator& evaluator_;
  TRecordImageReader& reader_;
  TFilterOptimiser optimiser_;
  std::uint64_t records_read_ = 0;
};

}  // namespace kiln
