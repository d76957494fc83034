// A small table on disk for the verify and repair tests, with the byte offsets its
// damage needs: "People" with Code (Integer), Name (String 10) and Notes (Memo,
// 64-byte BLOB blocks, so that notes span several blocks), the RecordID primary
// index, "ByName" (non-unique) and "ByCode" (unique, uncompressed leaves) in
// 1,024-byte pages, 60 records of which records 7, 20 and 33 are deleted.
//
// Layout: definitions at 512 (768 bytes each), records at 2,816, 56 bytes each;
// Code's null flag at 25, Name's at 30, Notes' at 42.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/table_repair.h"
#include "engine/lock/lock_test_support.h"

namespace kiln::test {

inline constexpr std::uint64_t kPeopleFirstRecord = 2816;
inline constexpr std::uint64_t kPeopleRecordSize = 56;
inline constexpr int kPeopleRecords = 60;
inline constexpr int kPeopleDeleted[] = {7, 20, 33};

// One live record as read back: RecordID, Code, Name, Notes (null when none).
struct TPerson {
  std::int32_t record_id = 0;
  std::int64_t code = 0;
  std::string name;
  std::optional<std::string> notes;
  bool operator==(const TPerson&) const = default;
};

class TDamagedTable {
 public:
  TDamagedTable();

  std::string Path(const std::string& extension) const { return dir.File("People" + extension); }
  std::vector<std::uint8_t> Bytes(const std::string& extension) const;
  void SetBytes(const std::string& extension, const std::vector<std::uint8_t>& bytes) const;
  // Changes bytes of a file in place.
  void Patch(const std::string& extension, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;
  void PatchInt32(const std::string& extension, std::uint64_t offset, std::int32_t value) const;
  std::int32_t ReadInt32(const std::string& extension, std::uint64_t offset) const;
  static std::uint64_t RecordOffset(std::int32_t record) {
    return kPeopleFirstRecord + static_cast<std::uint64_t>(record - 1) * kPeopleRecordSize;
  }
  // The first block of record `record`'s notes.
  std::int32_t NotesBlock(std::int32_t record) const { return ReadInt32(".dat", RecordOffset(record) + 43); }
  static std::uint64_t BlockOffset(std::int32_t block) { return 512 + static_cast<std::uint64_t>(block - 1) * 64; }
  // The leaf page and entry (1-based) that hold record `record` in index `slot`.
  std::pair<std::int32_t, int> LeafOf(int slot, std::int32_t record);

  // Verification in full (or quick), its findings in `lines`.
  int Verify(bool quick = false);
  TRepairOutcome Repair(TRepairDefinitions definitions = {});
  // Live records in physical order, and the records in the order of `slot`.
  std::vector<TPerson> People();
  std::vector<std::int32_t> IndexOrder(int slot);
  // The index definitions the table was made with.
  static TTableIndexes Indexes();
  static std::vector<TFieldDefinition> Fields();

  testing::TTempDir dir;
  std::vector<TPerson> original;  // People() right after the table was made
  std::vector<std::string> lines;
};

}  // namespace kiln::test
