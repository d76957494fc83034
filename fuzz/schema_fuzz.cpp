// libFuzzer target over kilntool's schema reader: the input is a schema file's JSON.
// A schema the reader accepts is created as an in-memory table, and a record with
// the fields' defaults is inserted and read back, so that the engine's checks of
// names, sizes, defaults, limits and index definitions see what the reader let
// through.
//
// Malformed JSON, TToolError, engine and conversion errors are expected outcomes;
// anything else that escapes, or a sanitizer report, is a finding.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/database_error.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "kilntool_schema.h"

namespace {

void CreateAndUse(const kilntool::TToolSchema& schema) {
  kiln::TDataEngine engine;
  engine.Start();
  kiln::TDataSession* session = engine.CreateSession();
  kiln::TDataDirectory* directory = session->OpenDirectory("Memory", "", false, false);
  directory->CreateTable("Fuzz", false, schema.properties, schema.fields, {schema.primary, schema.indexes});
  kiln::TDataTable* table = directory->OpenTable("Fuzz", "Fuzz", true, false, false, false);
  try {
    kiln::TDataCursor cursor(*table);
    cursor.Open();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    cursor.InitRecord(record);
    cursor.InsertRecord(record);
    for (int slot = 0; slot <= cursor.SecondaryCount(); ++slot) {
      cursor.SelectIndex(slot);
      cursor.First();
      while (cursor.Next(record) == 0) {
      }
    }
  } catch (...) {
    directory->CloseTable(table, false, true);
    throw;
  }
  directory->CloseTable(table, false, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    CreateAndUse(kilntool::ParseSchema(document));
  } catch (const kilntool::TToolError&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const kiln::EKilnEngineError&) {
  } catch (const kiln::EConvertError&) {
  }
  return 0;
}
