/*
 * Runs the index build loop over record numbers 1..RecordCount(). TProgress turns each record
 * position into a rounded percentage and reports it only in steps of the configured increment.
 */
#include "engine/index/index_builder.h"

#include <cmath>

#include "engine/core/data_engine.h"

namespace kiln {
namespace {

class TProgress {
 public:
  explicit TProgress(const TIndexBuildOptions& options)
      : report_(options.on_progress), increment_(options.progress_steps > 0 ? 100 / options.progress_steps : 100) {}

  void After(std::int32_t record, std::int32_t count) {
    if (!report_ || count <= 0) return;
    // Record 1 of 3 gives 33.33, which rounds to 33; the last record always gives 100.
    int percent = static_cast<int>(std::lround(static_cast<double>(record) / count * 100.0));
    if (percent >= last_ + increment_) Report(percent);
  }
  void Finish() {
    if (report_ && last_ < 100) Report(100);
  }

 private:
  void Report(int percent) {
    last_ = percent;
    report_(percent);
  }

  // Holds a reference to options.on_progress, so the options must outlive this object.
  const std::function<void(int)>& report_;
  int increment_;
  int last_ = 0;
};

}  // namespace

void RaiseDuplicate(TIndexPageStore& store, int slot, const std::string& index_name) {
  ErrorArgs args;
  args.index = slot == 0 ? "Primary" : index_name;
  args.table = store.TableName();
  store.Engine().RaiseError(KILN_KEYVIOL, args);
}

bool BuildIndex(TIndexTree& tree, TIndexPageStore& store, TIndexBuildSource& source, const TIndexBuildOptions& options) {
  const std::int32_t count = source.RecordCount();
  TProgress progress(options);
  KeyBytes key;
  for (std::int32_t record = 1; record <= count; ++record) {
    try {
      if (source.KeyOf(record, key)) {
        if (options.unique && tree.KeyExists(key)) {
          if (options.delete_duplicates) {
            source.DeleteRecord(record);
          } else {
            RaiseDuplicate(store, tree.Slot(), options.index_name);
          }
        } else {
          tree.InsertKey(key, record);
        }
      }
    } catch (const EKilnEngineError& error) {
      if (!options.on_error) throw;
      if (options.on_error(record, error) == BuildErrorAction::Stop) return false;
      source.DeleteRecord(record);
    }
    // Runs for every record number, including deleted, skipped and failed ones, so the percentage
    // follows physical position.
    progress.After(record, count);
  }
  progress.Finish();
  return true;
}

}  // namespace kiln
