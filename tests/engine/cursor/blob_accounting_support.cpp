/*
 * Checks that each block of a BLOB file is used exactly once. A TBlockWalk claims blocks in a
 * shared owner table: first along the free list, then along the BLOB chains of each live record in
 * the data file, checking stamps, back links and block counts as it goes. The first fault stops
 * the walk and its text is returned. After a clean walk any unclaimed block is reported, and an
 * empty string means every block is accounted for.
 */
#include "engine/cursor/blob_accounting_support.h"

#include <vector>

#include "engine/table/record_view.h"

namespace kiln::test {

namespace {

struct TBlockWalk {
  TBlobFile& file;
  std::vector<int> owner;  // per block: 0 unseen, else 1
  std::string fault;

  // Rejects numbers outside 1..BlockCount and any second claim of one block; this is also how a
  // chain that loops or runs into another chain shows up.
  bool Claim(std::int32_t number, const std::string& what) {
    if (number < 1 || static_cast<std::uint32_t>(number) > file.BlockCount()) {
      fault = what + ": block " + std::to_string(number) + " outside the file";
      return false;
    }
    if (owner[static_cast<std::size_t>(number)] != 0) {
      fault = what + ": block " + std::to_string(number) + " used twice";
      return false;
    }
    owner[static_cast<std::size_t>(number)] = 1;
    return true;
  }

  // Copies the header and unpins the block at once, so a long walk holds no pins.
  TBlockHeader HeaderOf(std::int32_t number) {
    TBlock& block = file.FetchBlock(number);
    TBlockHeader header = block.Header();
    block.Unpin();
    return header;
  }

  void WalkFree() {
    for (std::int32_t number = file.FreeBlockHead(); number != 0 && fault.empty();) {
      if (!Claim(number, "free list")) return;
      number = HeaderOf(number).next;
    }
  }

  void WalkValue(std::int32_t record, const TBlobReference& reference) {
    const std::string what = "record " + std::to_string(record);
    const std::uint32_t capacity = file.BufferDataSize();
    std::int32_t previous = 0;
    std::int64_t length = -1;
    std::int64_t blocks = 0;
    // Each block must carry the reference's stamp and link back to the previous block, which is 0
    // for the first. The total length is taken from the first block only.
    for (std::int32_t number = reference.first_block; number != 0;) {
      if (!Claim(number, what)) return;
      TBlockHeader header = HeaderOf(number);
      if (header.stamp != reference.stamp) fault = what + ": stamp differs in block " + std::to_string(number);
      if (header.previous != previous) fault = what + ": back link wrong in block " + std::to_string(number);
      if (length < 0) length = header.total_length;
      if (!fault.empty()) return;
      ++blocks;
      previous = number;
      number = header.next;
    }
    // The number of blocks the length needs, rounded up: 130 bytes at a capacity of 64 need 3.
    std::int64_t wanted = length <= 0 ? 0 : (length + capacity - 1) / capacity;
    // A reference whose first block is 0 is skipped here, since it has no chain to count.
    if (reference.first_block != 0 && blocks != wanted)
      fault = what + ": " + std::to_string(blocks) + " blocks for " + std::to_string(length) + " bytes";
  }
};

}  // namespace

std::string BlobAccountingFault(TBlobFile& blobs, TDataFile& data) {
  TBlockWalk walk{blobs, std::vector<int>(blobs.BlockCount() + 1, 0), {}};
  walk.WalkFree();
  for (std::uint32_t record = 1; record <= data.BlockCount() && walk.fault.empty(); ++record) {
    std::vector<std::uint8_t> image = data.ReadRecord(static_cast<std::int32_t>(record));
    TConstRecordView view(image);
    if (view.IsDeleted()) continue;
    for (const TFieldDefinition& field : data.Fields()) {
      if (field.IsBlob() && walk.fault.empty())
        walk.WalkValue(static_cast<std::int32_t>(record), view.GetBlobReference(field));
    }
  }
  if (!walk.fault.empty()) return walk.fault;
  // Slot 0 is never checked. Any block that neither the free list nor a record reached belongs to
  // nothing.
  for (std::uint32_t number = 1; number <= blobs.BlockCount(); ++number) {
    if (walk.owner[number] == 0) return "block " + std::to_string(number) + " belongs to nothing";
  }
  return {};
}

}  // namespace kiln::test
