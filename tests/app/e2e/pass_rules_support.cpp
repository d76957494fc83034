/*
 * These functions predict the program's passes independently of it, for comparison. ReadSource
 * reads the source practice's identifier and insurance tables over a database connection into
 * header-first string rows. ApplyPass applies one pass's copy rule to a target dump to give the
 * dump the program must leave. Differences turns two dumps into per-field change lines keyed by
 * Code. Every lookup goes by header name, so column order in either table does not matter.
 */
#include "app/e2e/pass_rules_support.h"

#include <stdexcept>

#include "arx/arx_connection.h"
#include "arx/arx_query.h"
#include "platform/ansi_text.h"
#include "platform/csv_text.h"

namespace cxfix::test {
namespace {

// Needs a header row; throws logic_error for an unknown name, so a renamed column fails loudly.
std::size_t Column(const Rows& table, const std::string& name) {
  for (std::size_t i = 0; i < table[0].size(); ++i)
    if (table[0][i] == name) return i;
  throw std::logic_error("no column " + name);
}

// Builds the header from the field names, then one row per record. Each value is converted from
// ANSI to UTF-8 so it compares equal to the dump program's UTF-8 text. The query is detached from
// the connection before it is returned.
Rows ReadAll(arx::TArxConnection& connection, const std::string& sql) {
  arx::TArxQuery query("reader");
  query.SetArxConnection(&connection);
  query.SetSQL(sql);
  query.Open();
  Rows rows(1);
  for (int i = 0; i < query.Fields().Count(); ++i) rows[0].push_back(query.Fields()[i].FieldName());
  for (query.First(); !query.AtEnd(); query.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < query.Fields().Count(); ++i) row.push_back(kiln::AnsiToUtf8(query.Fields()[i].AsString()));
    rows.push_back(std::move(row));
  }
  query.Close();
  query.SetArxConnection(nullptr);
  return rows;
}

// The copy rule on texts ("" is no value).
void Copy(const std::string& source, std::string& target, bool overwrite) {
  // Without overwrite, only an empty target is filled: target "" with source "X" gives "X", and
  // target "Y" stays. With overwrite, any non-empty source replaces the target. An empty source
  // never clears a value.
  if (overwrite ? !source.empty() : target.empty()) target = source;
}

// The general identifier rows of an ID type and code, in stored order.
std::vector<const std::vector<std::string>*> General(const SourceRows& source, int id_type, const std::string& code,
                                                     bool empty_code) {
  const Rows& e = source.edi_id;
  std::vector<const std::vector<std::string>*> found;
  for (std::size_t r = 1; r < e.size(); ++r) {
    const auto& row = e[r];
    // A row is general only when all five qualifier columns are empty; rows tied to a provider,
    // class, insurance, category or facility are skipped.
    bool general = true;
    for (const char* column : {"Provider Code", "Provider Class", "Insurance Code", "Ins Category", "Facility Code"})
      general = general && row[Column(e, column)].empty();
    const std::string& row_code = row[Column(e, "Code")];
    // With empty_code, only rows whose Code is empty match, whatever `code` is.
    if (general && row[Column(e, "ID Type")] == std::to_string(id_type) &&
        (empty_code ? row_code.empty() : row_code == code))
      found.push_back(&row);
  }
  return found;
}

}  // namespace

SourceRows ReadSource(const std::string& dictionary) {
  arx::TArxConnection connection("source");
  // The login prompt is off so the connection uses the credentials set here.
  connection.SetLoginPrompt(false);
  connection.SetUsername("user");
  connection.SetPassword("marigold");
  connection.SetConnectPath(dictionary);
  SourceRows rows{ReadAll(connection, "Select * From CXEDI_ID"), ReadAll(connection, "Select * From CXINS")};
  connection.Disconnect();
  return rows;
}

Rows ApplyPass(Pass pass, const SourceRows& source, const Rows& before, bool overwrite) {
  Rows after = before;
  const Rows& e = source.edi_id;
  const std::size_t code = Column(before, "Code");
  // Row 0 is the header and is skipped; data rows are changed in place in the copy.
  for (std::size_t r = 1; r < after.size(); ++r) {
    std::vector<std::string>& row = after[r];
    switch (pass) {
      case Pass::kProviders: {
        // The provider fields are copied only when exactly one general type-2 row has this Code;
        // none or several leave the row untouched.
        const auto rows = General(source, 2, row[code], false);
        if (rows.size() != 1) break;
        const auto& s = *rows[0];
        Copy(s[Column(e, "NPI")], row[Column(before, "NPI")], overwrite);
        Copy(s[Column(e, "Tax ID")], row[Column(before, "TIN Number")], overwrite);
        Copy(s[Column(e, "SSN")], row[Column(before, "Social Security Number")], overwrite);
        Copy(s[Column(e, "Taxonomy Code")], row[Column(before, "Taxonomy Code")], overwrite);
        // Group NPI is set only for claim type "2". It comes from the first general type-1 row
        // with an empty Code, otherwise from one with this provider's Code. If there is neither,
        // the empty value leaves the field as it was.
        if (s[Column(e, "Provider Claim Type")] == "2") {
          auto group = General(source, 1, "", true);
          if (group.empty()) group = General(source, 1, row[code], false);
          Copy(group.empty() ? "" : (*group[0])[Column(e, "NPI")], row[Column(before, "Group NPI")], overwrite);
        }
        break;
      }
      case Pass::kRefProviders:
      case Pass::kFacilities: {
        const bool referring = pass == Pass::kRefProviders;
        // The referring pass changes only rows of Type "10" using ID type 4; the facilities pass
        // only Type "11" using ID type 3. The first match wins.
        if (row[Column(before, "Type")] != (referring ? "10" : "11")) break;
        const auto rows = General(source, referring ? 4 : 3, row[code], false);
        Copy(rows.empty() ? "" : (*rows[0])[Column(e, "NPI")], row[Column(before, "NPI")], overwrite);
        break;
      }
      case Pass::kInsurance: {
        std::string payer;
        // The first insurance row with this Code gives the payer; with no match the payer stays
        // empty and the field is kept.
        for (std::size_t i = 1; i < source.ins.size(); ++i) {
          if (source.ins[i][Column(source.ins, "Code")] == row[code]) {
            payer = source.ins[i][Column(source.ins, "PrimaryClaimsPayerID")];
            break;
          }
        }
        Copy(payer, row[Column(before, "Payer ID")], overwrite);
        break;
      }
    }
  }
  return after;
}

std::vector<std::string> Differences(const Rows& before, const Rows& after) {
  std::vector<std::string> differences;
  // Rows are compared by position, so both dumps need the same row count and order. Each differing
  // field gives a line such as "P1,NPI,,123", keyed by the before row's Code.
  if (before.size() != after.size()) throw std::logic_error("the dumps differ in length");
  const std::size_t code = Column(before, "Code");
  for (std::size_t r = 1; r < before.size(); ++r) {
    for (std::size_t c = 0; c < before[r].size(); ++c) {
      if (before[r][c] != after[r][c])
        differences.push_back(kiln::CsvLine({before[r][code], before[0][c], before[r][c], after[r][c]}));
    }
  }
  return differences;
}

}  // namespace cxfix::test
