// BuildIndex: fills a new, empty index tree from every live record of a table.
//
// For each physical record number 1..RecordCount() whose record is not deleted the
// record's key is built and inserted. In a unique index a key that already exists
// is a duplicate: with delete_duplicates the record is deleted from the table
// (keys of the other indexes, words, BLOBs, slot: the source's job); otherwise
// 9729 is raised and reported through the error callback, which decides whether
// the record is deleted and the build goes on or the build stops. Any other engine
// error of a record is reported the same way. Without an error callback the error
// propagates. Progress is reported after each record when the percentage has grown
// by the increment (100 / progress steps, or 100 when steps is 0), and 100 at the end
// when it was not reported yet.
//
// The caller stores the definition first, keeps the backup copy of the index file
// (restoring it when the build stops or fails) and re-positions its cursor after.
//
// Thread-safety: none; runs under the table's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "access/engine_error.h"
#include "engine/index/index_tree.h"

namespace kiln {

class TIndexBuildSource {
 public:
  virtual ~TIndexBuildSource() = default;
  // Physical record slots in the data file.
  virtual std::int32_t RecordCount() = 0;
  // The new index's key of `record`; false when the record is deleted.
  virtual bool KeyOf(std::int32_t record, KeyBytes& key) = 0;
  // Deletes `record` from the table.
  virtual void DeleteRecord(std::int32_t record) = 0;
};

enum class BuildErrorAction { DeleteRecordAndContinue, Stop };

struct TIndexBuildOptions {
  bool unique = false;
  bool delete_duplicates = false;
  // Index name in duplicate errors ("Primary" is used for slot 0).
  std::string index_name;
  std::function<BuildErrorAction(std::int32_t record, const EKilnEngineError& error)> on_error;
  std::function<void(int percent)> on_progress;
  int progress_steps = 0;
};

// True when every record was processed, false when the error callback stopped it.
bool BuildIndex(TIndexTree& tree, TIndexPageStore& store, TIndexBuildSource& source, const TIndexBuildOptions& options);

// Raises 9729 "Duplicate key found in the index '%s' of the table '%s'" for `slot`.
[[noreturn]] void RaiseDuplicate(TIndexPageStore& store, int slot, const std::string& index_name);

}  // namespace kiln
