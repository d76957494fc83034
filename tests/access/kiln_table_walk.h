// Walks of a table component on the Address tables of the component tests: the
// codes in the current order, moving to a record by its code, and the row stored
// for a code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/kiln_table.h"
#include "access/kiln_table_support.h"

namespace kiln::test {

// The Code field of every record, from the first.
inline std::vector<std::string> Codes(TKilnTable& table) {
  std::vector<std::string> codes;
  for (table.First(); !table.AtEnd(); table.Next()) codes.push_back(table.FieldNamed("Code").AsString());
  return codes;
}

// Moves to the record with `code` (walking from the first); fails the test when none has it.
inline void MoveTo(TKilnTable& table, const std::string& code) {
  for (table.First(); !table.AtEnd(); table.Next())
    if (table.FieldNamed("Code").AsString() == code) return;
  FAIL() << code << " not found";
}

// The row of Address stored for `code`, read through the test's own engine; empty when none.
inline Row StoredRow(TOwnEngine& own, const std::string& code) {
  for (const Row& row : own.ReadRows("Address"))
    if (row[0] == code) return row;
  return {};
}

}  // namespace kiln::test
