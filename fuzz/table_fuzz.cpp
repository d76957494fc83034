// libFuzzer target over the table files: the input holds a data, an index and a
// BLOB file (format below). The table is opened shared, every index (and physical
// order) is walked through a cursor reading each record's BLOB values; then, as an
// administrator would, `kilntool info`, `dump`, `verify`, `repair` and `verify`
// run on the same files.
//
// Input: a 4-byte little-endian length of the data file, a 4-byte length of the
// index file, then the data file, the index file and the BLOB file (the rest; none
// when empty). Lengths beyond the input are cut to what is there.
//
// Engine and tool failures are expected outcomes; anything else that escapes, a
// sanitizer report, or a repair that exits 0 and leaves a table that does not verify
// clean, is a finding.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "access/database_error.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "fuzz_files.h"
#include "kilntool_commands.h"

namespace {

namespace fs = std::filesystem;

// Keeps a looping or huge table from stalling the fuzzer; the walk is the point.
constexpr int kMaxRecordsPerWalk = 4096;

std::uint32_t ReadLength(const std::uint8_t*& data, std::size_t& size) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) value |= static_cast<std::uint32_t>(*data) << (8 * i);
  return value;
}

void WritePart(const fs::path& path, const std::uint8_t*& data, std::size_t& size, std::size_t length) {
  length = std::min(length, size);
  if (length == 0) {
    fs::remove(path);
    return;
  }
  fuzz::WriteWholeFile(path, data, length);
  data += length;
  size -= length;
}

void ReadBlobs(kiln::TDataCursor& cursor, const std::vector<kiln::TFieldDefinition>& fields,
               std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> value;
  for (const kiln::TFieldDefinition& field : fields) {
    if (!field.IsBlob()) continue;
    const std::uint32_t length = cursor.OpenBlob(field.number, record, kiln::TBlobOpenMode::Read);
    value.resize(std::min<std::uint32_t>(length, 1u << 20));
    cursor.ReadBlob(field.number, record, 0, static_cast<std::uint32_t>(value.size()), value.data());
    cursor.CloseBlob(field.number, record);
  }
}

void Walk(kiln::TDataTable& table) {
  kiln::TDataCursor cursor(table);
  cursor.Open();
  const auto& fields = table.DataFile().Fields();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  std::vector<int> slots{kiln::kPhysicalOrder};
  for (int slot = 0; slot <= cursor.SecondaryCount(); ++slot) slots.push_back(slot);
  for (int slot : slots) {
    cursor.SelectIndex(slot);
    cursor.First();
    for (int n = 0; n < kMaxRecordsPerWalk && cursor.Next(record) == 0; ++n) {
      try {
        ReadBlobs(cursor, fields, record);
      } catch (const kiln::EKilnEngineError&) {
        // A damaged value: the walk goes on with the next record.
      }
    }
    cursor.Last();
    for (int n = 0; n < 8 && cursor.Prior(record) == 0; ++n) {
    }
  }
}

void OpenAndWalk(const std::string& folder) {
  kiln::TDataEngine engine;
  engine.Start();
  kiln::TDataSession* session = engine.CreateSession();
  session->SetLockRetryCount(0);
  kiln::TDataDirectory* directory = session->OpenDirectory("Fuzz", folder, false, false);
  kiln::TDataTable* table = directory->OpenTable("T", "T", false, false, false, false);
  try {
    Walk(*table);
  } catch (...) {
    directory->CloseTable(table, false, true);
    throw;
  }
  directory->CloseTable(table, false, true);
}

int Tool(std::vector<std::string> args) {
  std::ostringstream out, err;
  return kilntool::RunKilnTool(args, out, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = fuzz::ScratchFolder();
  const std::size_t data_length = ReadLength(data, size);
  const std::size_t index_length = ReadLength(data, size);
  WritePart(folder / "T.dat", data, size, data_length);
  WritePart(folder / "T.idx", data, size, index_length);
  WritePart(folder / "T.blb", data, size, size);
  fs::remove(folder / "T.ibk");
  try {
    OpenAndWalk(folder.string() + "/");
  } catch (const kiln::EKilnEngineError&) {
  } catch (const kiln::EConvertError&) {
  }
  const std::string dir = folder.string();
  Tool({"info", dir, "T"});
  Tool({"dump", dir, "T"});
  Tool({"dump", dir, "T", "--index", "Primary"});
  Tool({"verify", dir, "T"});
  const int repaired = Tool({"repair", dir, "T"});
  const int verified = Tool({"verify", dir, "T"});
  if (repaired == kilntool::kExitOk && verified != kilntool::kExitOk) __builtin_trap();
  return 0;
}
