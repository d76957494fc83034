/*
 * Narrows a records bitmap in place to the records that pass a prepared filter tree. Apply walks
 * the tree and asks the optimiser about each token for a text search or an index condition. Every
 * other token goes to ScanToken, which tests records one by one through Scan. No step sets a bit
 * its input lacked: NOT and OR work on copies of the input and combine them back within it.
 */
#include "expr/filter_bitmap_builder.h"

#include <algorithm>
#include <vector>

#include "access/engine_error.h"
#include "engine/index/index_descriptor.h"

namespace kiln {

TFilterBitmapBuilder::TFilterBitmapBuilder(const TFilterCursor& cursor, TExpressionEvaluator& evaluator,
                                           TRecordImageReader& reader)
    : cursor_(cursor), evaluator_(evaluator), reader_(reader), optimiser_(cursor) {}

void TFilterBitmapBuilder::Apply(TExpToken& token, TRecordsBitmap& bitmap) {
  // A column-free token is evaluated once, with no record: true keeps the live input records, and
  // false clears them all.
  if (!token.HasColumn()) {
    if (evaluator_.Matches(token, nullptr)) cursor_.records->RemoveDeleted(bitmap);
    else bitmap.ClearAll();
    return;
  }
  if (token.optimisation_level == kOptimisationNone) return ScanToken(token, bitmap);
  // NOT keeps the input records its operand rejected. Example: input {1,2,3} and the operand keeps
  // {2}; the inverted copy is every slot but 2, and ANDing it gives {1,3}. Inverting also sets
  // free and deleted slots, so RemoveDeleted follows.
  if (token.kind == TokenKind::UnaryOperator && token.code == exp_code::kNot) {
    TRecordsBitmap operand;
    operand.CopyFrom(bitmap);
    Apply(*token.first, operand);
    operand.Not();
    bitmap.And(operand);
    cursor_.records->RemoveDeleted(bitmap);
    return;
  }
  if (token.kind == TokenKind::UnaryOperator) return Apply(*token.first, bitmap);
  if (token.kind == TokenKind::BinaryOperator && token.code == exp_code::kAnd) {
    Apply(*token.first, bitmap);
    Apply(*token.second, bitmap);
    return;
  }
  if (token.kind == TokenKind::BinaryOperator && token.code == exp_code::kOr) {
    // An OR below full level is tested record by record as a whole. At full level each operand
    // narrows its own copy of the input, and the two results are united.
    if (token.optimisation_level != kOptimisationFull) return ScanToken(token, bitmap);
    TRecordsBitmap right;
    right.CopyFrom(bitmap);
    Apply(*token.first, bitmap);
    Apply(*token.second, right);
    bitmap.Or(right);
    return;
  }
  if (auto text = optimiser_.TextSearchOf(token)) return ApplyTextSearch(token, *text, bitmap);
  auto condition = optimiser_.ConditionOf(token);
  if (!condition) return ScanToken(token, bitmap);
  ApplyCondition(*condition, bitmap);
}

void TFilterBitmapBuilder::ApplyCondition(const TIndexCondition& condition, TRecordsBitmap& bitmap) {
  TRecordsBitmap marked(bitmap.RecordCount());
  auto mark = [&](std::int32_t number) {
    if (number >= 1 && static_cast<std::uint32_t>(number) <= marked.RecordCount())
      marked.Set(static_cast<std::uint32_t>(number));
  };
  for (const auto& range : condition.ranges)
    cursor_.indexes->MarkRange(condition.slot, range.start, range.end, mark);
  // An inverted condition keeps every live record outside the ranges. Inverting the marks also
  // sets free and deleted slots, so those are cleared before the AND.
  if (condition.inverted) {
    marked.Not();
    cursor_.records->RemoveDeleted(marked);
  }
  bitmap.And(marked);
}

void TFilterBitmapBuilder::ApplyTextSearch(TExpToken& token, const TTextSearchCondition& condition,
                                           TRecordsBitmap& bitmap) {
  // Each word range narrows the bitmap in turn, so a record survives only with a key in every
  // range. Once the bitmap is empty, the remaining words are skipped.
  for (const auto& range : condition.word_ranges) {
    ApplyCondition(TIndexCondition{kTextIndexSlot, {range}, false}, bitmap);
    if (bitmap.FindNext(0) == 0) return;
  }
  if (!condition.complete) ScanToken(token, bitmap);
}

void TFilterBitmapBuilder::ScanToken(TExpToken& token, TRecordsBitmap& bitmap) {
  Scan(bitmap, [&](std::uint32_t, std::span<const std::uint8_t> record) {
    reader_.SetRecord(record);
    return evaluator_.Matches(token, &reader_);
  });
}

void TFilterBitmapBuilder::Scan(TRecordsBitmap& bitmap, const TFilterCallback& test) {
  // Example: 10,000 slots and the default 100 give a pause every 100 records. With 50 slots, 50 /
  // 100 gives 0, which is raised to 1, so the lock pauses after every record.
  std::int32_t max_locks = cursor_.max_read_lock_count > 0 ? cursor_.max_read_lock_count : 100;
  std::uint32_t pause_every = std::max<std::uint32_t>(1, bitmap.RecordCount() / static_cast<std::uint32_t>(max_locks));
  std::uint32_t since_pause = 0;
  std::vector<std::uint8_t> image;
  cursor_.records->BeginScan();
  // EndScan runs from a destructor, so it also runs when a read or a test throws.
  struct ScanEnd {
    TFilterRecordSource& records;
    ~ScanEnd() {
      try {
        records.EndScan();
      } catch (...) {
        // A failing unlock must not replace the error that ends the scan.
      }
    }
  } scan_end{*cursor_.records};
  for (std::uint32_t number = bitmap.FindNext(0); number != 0; number = bitmap.FindNext(number)) {
    bool keep = false;
    try {
      ++records_read_;
      keep = cursor_.records->ReadRecord(number, image) && test(number, image);
    } catch (const EKilnEngineError& error) {
      // KILN_KEYORRECDELETED only drops that record from the bitmap; any other error ends the
      // scan.
      if (error.EngineCode() != KILN_KEYORRECDELETED) throw;
    }
    if (!keep) bitmap.Clear(number);
    if (++since_pause >= pause_every) {
      since_pause = 0;
      cursor_.records->PauseReadLock();
    }
  }
}

}  // namespace kiln
