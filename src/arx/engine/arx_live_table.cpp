/*
 * Decides whether a query can be edited in place and then reads and writes its rows by rowid.
 * WithRowIds tokenises the SQL, accepts only a single-table SELECT and puts _rowid_ in front of
 * its columns. Of then checks the prepared statement's column metadata and keeps the origin names
 * of columns 1 and up, so field index i in TArxFieldValues and in the result set names
 * columns_[i]. The row operations address one table by _rowid_ and report a vanished row as
 * ARX_RECORD_DELETED.
 */
#include "arx/engine/arx_live_table.h"

#include <algorithm>
#include <set>

#include "arx/engine/arx_database.h"
#include "arx/engine/arx_failure.h"
#include "platform/ansi_text.h"

namespace arx {
namespace {

// A token of an SQL text outside literals and comments, with its parenthesis depth.
struct SqlToken {
  enum class Kind { kWord, kName, kLiteral, kSymbol } kind;
  std::string text;  // words upper case
  std::size_t end;
  // The number of open parentheses around the token; "(" and ")" carry the depth outside them, so
  // a top-level "(" has depth 0.
  int depth;
};

bool IsWordChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 128;
}

// Tokens of the text; nullopt when a literal, name or comment is not closed.
std::optional<std::vector<SqlToken>> SqlTokens(std::string_view sql) {
  std::vector<SqlToken> tokens;
  int depth = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      // A line comment runs to the next line break or the end of the text.
      i = std::min(sql.find('\n', i), sql.size());
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t close = sql.find("*/", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      // Single quotes make a literal; double quotes, backticks and brackets make a quoted name.
      // Doubling the quote escapes it, but a bracket name ends at the first "]".
      const char close = c == '[' ? ']' : c;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= sql.size()) return std::nullopt;
        if (sql[j] != close) continue;
        if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
          ++j;
          continue;
        }
        break;
      }
      tokens.push_back({c == '\'' ? SqlToken::Kind::kLiteral : SqlToken::Kind::kName, std::string(sql.substr(i, j + 1 - i)),
                        j + 1, depth});
      i = j + 1;
    } else if (IsWordChar(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < sql.size() && IsWordChar(static_cast<unsigned char>(sql[j]))) ++j;
      tokens.push_back({SqlToken::Kind::kWord, kiln::AnsiUpperCase(sql.substr(i, j - i)), j, depth});
      i = j;
    } else {
      if (c == ')') --depth;
      tokens.push_back({SqlToken::Kind::kSymbol, std::string(1, c), i + 1, depth});
      if (c == '(') ++depth;
      ++i;
    }
  }
  return tokens;
}

bool IsWord(const SqlToken& token, const char* word) { return token.kind == SqlToken::Kind::kWord && token.text == word; }

// One SELECT of one table, as the file comment describes it.
bool IsPlainSelect(const std::vector<SqlToken>& tokens) {
  static const std::set<std::string> kRefused = {"DISTINCT", "GROUP", "HAVING", "UNION",  "INTERSECT", "EXCEPT",
                                                 "JOIN",     "WINDOW", "OVER",  "VALUES", "WITH"};
  if (tokens.empty() || !IsWord(tokens.front(), "SELECT")) return false;
  std::size_t from = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& token = tokens[i];
    if (token.depth != 0) continue;
    if (token.kind == SqlToken::Kind::kWord && kRefused.count(token.text)) return false;
    // from stays 0 when there is no FROM, since index 0 always holds SELECT.
    if (from == 0 && IsWord(token, "FROM")) from = i;
  }
  if (from == 0 || from + 1 >= tokens.size()) return false;
  const SqlToken& source = tokens[from + 1];
  if (source.kind != SqlToken::Kind::kWord && source.kind != SqlToken::Kind::kName) return false;
  // Up to WHERE, ORDER or LIMIT, a top-level comma or "(" means a second table or a table-valued
  // function. "SELECT a FROM t, u" and "SELECT a FROM f(1)" are refused, while "SELECT a FROM t
  // WHERE b IN (1, 2)" passes.
  for (std::size_t i = from + 1; i < tokens.size(); ++i) {
    const SqlToken& token = tokens[i];
    if (token.depth != 0) continue;
    if (IsWord(token, "WHERE") || IsWord(token, "ORDER") || IsWord(token, "LIMIT")) break;
    if (token.kind == SqlToken::Kind::kSymbol && (token.text == "," || token.text == "(")) return false;
  }
  return true;
}

std::string Utf8(const char* text) { return text ? text : ""; }

// A prepared statement that is finalised on every path.
class Statement {
 public:
  // The statement is prepared here and finalised in the destructor, so exceptions from Bind, Step
  // or a caller's callback still release it.
  Statement(TArxDatabase& database, const std::string& sql) : database_(database), statement_(database.Prepare(sql)) {}
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* Get() const { return statement_; }
  void Bind(int index, const TArxParameterValue& value) {
    const int result = BindParameterValue(statement_, index, value);
    if (result != SQLITE_OK) database_.FailSql(result);
  }
  void BindRowId(int index, std::int64_t row_id) {
    const int result = sqlite3_bind_int64(statement_, index, row_id);
    if (result != SQLITE_OK) database_.FailSql(result);
  }
  // SQLITE_ROW or SQLITE_DONE; any other result fails.
  int Step() {
    const int result = sqlite3_step(statement_);
    if (result != SQLITE_ROW && result != SQLITE_DONE) database_.FailSql(sqlite3_extended_errcode(database_.Handle()));
    return result;
  }

 private:
  TArxDatabase& database_;
  sqlite3_stmt* statement_;
};

[[noreturn]] void RowGone() {
  throw ArxFailure(ARX_RECORD_DELETED, "The record was deleted by another user.");
}

// Steps once. No row means the row was deleted; otherwise the first count columns are read.
std::vector<TArxCell> CellsOfRow(Statement& select, std::size_t count) {
  if (select.Step() != SQLITE_ROW) RowGone();
  std::vector<TArxCell> cells;
  cells.reserve(count);
  for (std::size_t i = 0; i < count; ++i) cells.push_back(TArxResultSet::CellOf(select.Get(), static_cast<int>(i)));
  return cells;
}

}  // namespace

std::optional<std::string> TArxLiveTable::WithRowIds(std::string_view sql) {
  const auto tokens = SqlTokens(sql);
  if (!tokens || !IsPlainSelect(*tokens)) return std::nullopt;
  // The new column goes right after the SELECT keyword, so "SELECT a, b FROM t" becomes "SELECT
  // _rowid_, a, b FROM t"; any text before the keyword is kept.
  const std::size_t after_select = tokens->front().end;
  return std::string(sql.substr(0, after_select)) + " _rowid_," + std::string(sql.substr(after_select));
}

std::unique_ptr<TArxLiveTable> TArxLiveTable::Of(TArxDatabase& database, sqlite3_stmt* statement) {
  const int columns = sqlite3_column_count(statement);
  // Column 0 must be the rowid, with no declared type or INTEGER, and at least one data column
  // must follow it.
  if (columns < 2) return nullptr;
  const std::string row_id_type = kiln::AnsiUpperCase(Utf8(sqlite3_column_decltype(statement, 0)));
  if (!row_id_type.empty() && row_id_type != "INTEGER") return nullptr;
  const std::string table = Utf8(sqlite3_column_table_name(statement, 0));
  const std::string schema = Utf8(sqlite3_column_database_name(statement, 0));
  std::vector<std::string> names;
  for (int i = 1; i < columns; ++i) {
    const char* origin = sqlite3_column_origin_name(statement, i);
    const char* declared = sqlite3_column_decltype(statement, i);
    // Each data column must be a plain column with an origin name, of a declared type the codec
    // knows, from the rowid's table and schema; anything else makes the query read-only.
    if (!origin || !declared || !TArxFieldCodec::FromDeclaredType(declared) || Utf8(sqlite3_column_table_name(statement, i)) != table ||
        Utf8(sqlite3_column_database_name(statement, i)) != schema) {
      return nullptr;
    }
    // The origin name is kept rather than any alias, because the writes address table columns.
    names.emplace_back(origin);
  }
  if (table.empty()) return nullptr;
  return std::unique_ptr<TArxLiveTable>(new TArxLiveTable(database, table, schema, std::move(names)));
}

std::string TArxLiveTable::TableName() const { return kiln::Utf8ToAnsi(table_); }

bool TArxLiveTable::Writable(const TArxFieldDef& field) {
  return field.type != ARX_AUTOINC && field.type != ARX_ROWVERSION && field.type != ARX_MODTIME;
}

std::vector<std::unique_ptr<TArxOrder>> TArxLiveTable::Indexes(const TArxResultSet& rows) const {
  std::vector<std::unique_ptr<TArxOrder>> orders;
  Statement list(database_, "SELECT name, partial FROM pragma_index_list(?1, ?2) ORDER BY name");
  list.Bind(1, TArxParameterValue{TArxParameterValue::Kind::kText, table_});
  list.Bind(2, TArxParameterValue{TArxParameterValue::Kind::kText, schema_});
  std::vector<std::string> names;
  while (list.Step() == SQLITE_ROW) {
    const std::string name = Utf8(reinterpret_cast<const char*>(sqlite3_column_text(list.Get(), 0)));
    // Partial indexes and SQLite's automatic constraint indexes are skipped; all names are
    // collected before any index is read.
    if (sqlite3_column_int(list.Get(), 1) == 0 && name.rfind("sqlite_autoindex_", 0) != 0) names.push_back(name);
  }
  for (const std::string& name : names) {
    Statement info(database_, "SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo(?1, ?2) WHERE key = 1 ORDER BY seqno");
    info.Bind(1, TArxParameterValue{TArxParameterValue::Kind::kText, name});
    info.Bind(2, TArxParameterValue{TArxParameterValue::Kind::kText, schema_});
    std::vector<TArxKeyPart> parts;
    bool usable = true;
    while (info.Step() == SQLITE_ROW) {
      const std::string column = Utf8(reinterpret_cast<const char*>(sqlite3_column_text(info.Get(), 1)));
      const auto field = std::find_if(columns_.begin(), columns_.end(),
                                      [&](const std::string& c) { return sqlite3_stricmp(c.c_str(), column.c_str()) == 0; });
      // A negative cid marks the rowid or an expression. Such a key part, or a column the query
      // does not select, makes the whole index unusable.
      if (sqlite3_column_int(info.Get(), 0) < 0 || field == columns_.end()) {
        usable = false;
        continue;
      }
      TArxKeyPart part;
      part.field = static_cast<std::size_t>(field - columns_.begin());
      part.descending = sqlite3_column_int(info.Get(), 2) != 0;
      const std::string collation = Utf8(reinterpret_cast<const char*>(sqlite3_column_text(info.Get(), 3)));
      // A key part compares without case under NOCASE collation or for a CISTRING field.
      part.case_insensitive = sqlite3_stricmp(collation.c_str(), "NOCASE") == 0 || rows.Fields()[part.field].type == ARX_CISTRING;
      parts.push_back(part);
    }
    if (!usable || parts.empty()) continue;
    auto order = std::make_unique<TArxOrder>(kiln::Utf8ToAnsi(name), std::move(parts), false);
    order->Rebuild(rows);
    orders.push_back(std::move(order));
  }
  return orders;
}

std::string TArxLiveTable::SelectByRowId() const {
  std::string sql = "SELECT ";
  // Columns come in columns_ order, so cell i belongs to field i.
  for (std::size_t i = 0; i < columns_.size(); ++i) sql += (i > 0 ? ", " : "") + TArxDatabase::QuoteName(columns_[i]);
  return sql + " FROM " + TArxDatabase::QuoteName(table_) + " WHERE _rowid_ = ?1";
}

std::vector<TArxCell> TArxLiveTable::Read(std::int64_t row_id) const {
  Statement select(database_, SelectByRowId());
  select.BindRowId(1, row_id);
  return CellsOfRow(select, columns_.size());
}

void TArxLiveTable::Update(std::int64_t row_id, const TArxFieldValues& values, const TArxAcceptRow& accept) {
  // With nothing to change the row is only re-read, which still fails if it is gone.
  if (values.empty()) {
    accept(Read(row_id));
    return;
  }
  std::string sql = "UPDATE " + TArxDatabase::QuoteName(table_) + " SET ";
  int number = 0;
  for (const auto& [field, value] : values) {
    // Parameters are numbered in the iteration order of values; the bind loop below walks values
    // in that same order, with the rowid as the last parameter.
    sql += (number > 0 ? ", " : "") + TArxDatabase::QuoteName(columns_[field]) + " = ?" + std::to_string(number + 1);
    ++number;
  }
  sql += " WHERE _rowid_ = ?" + std::to_string(number + 1);
  // Both statements are prepared before the savepoint: preparing may attach the table.
  Statement update(database_, sql);
  Statement select(database_, SelectByRowId());
  number = 0;
  for (const auto& [field, value] : values) update.Bind(++number, value);
  update.BindRowId(number + 1, row_id);
  select.BindRowId(1, row_id);
  database_.Atomically([&] {
    update.Step();
    // No changed row means the rowid is gone. The read-back runs in the same atomic block, so
    // accept sees the values as stored.
    if (sqlite3_changes(database_.Handle()) == 0) RowGone();
    accept(CellsOfRow(select, columns_.size()));
  });
}

std::int64_t TArxLiveTable::Insert(const TArxFieldValues& values, const std::vector<TArxFieldDef>& fields,
                                   const TArxAcceptRow& accept) {
  std::string names;
  std::string markers;
  int number = 0;
  for (const auto& [field, value] : values) {
    names += (number > 0 ? ", " : "") + TArxDatabase::QuoteName(columns_[field]);
    markers += (number > 0 ? ", ?" : "?") + std::to_string(number + 1);
    ++number;
  }
  const std::string table = TArxDatabase::QuoteName(table_);
  // Field indexes in fields match columns_. An auto-increment field without a value gets the
  // column's maximum plus one, computed inside the INSERT, which is 1 in an empty table.
  for (std::size_t field = 0; field < fields.size(); ++field) {
    if (fields[field].type != ARX_AUTOINC || values.count(field)) continue;
    const std::string column = TArxDatabase::QuoteName(columns_[field]);
    names += (names.empty() ? "" : ", ") + column;
    markers += (markers.empty() ? "" : ", ") + std::string("(SELECT coalesce(max(") + column + "), 0) + 1 FROM " + table + ")";
  }
  const std::string sql = names.empty() ? "INSERT INTO " + table + " DEFAULT VALUES"
                                        : "INSERT INTO " + table + " (" + names + ") VALUES (" + markers + ")";
  Statement insert(database_, sql);
  Statement select(database_, SelectByRowId());
  number = 0;
  for (const auto& [field, value] : values) insert.Bind(++number, value);
  std::int64_t row_id = 0;
  database_.Atomically([&] {
    insert.Step();
    // The new rowid is read right after the step, inside the atomic block, and binds the
    // read-back.
    row_id = sqlite3_last_insert_rowid(database_.Handle());
    select.BindRowId(1, row_id);
    accept(CellsOfRow(select, columns_.size()));
  });
  return row_id;
}

void TArxLiveTable::Delete(std::int64_t row_id) {
  Statement remove(database_, "DELETE FROM " + TArxDatabase::QuoteName(table_) + " WHERE _rowid_ = ?1");
  remove.BindRowId(1, row_id);
  remove.Step();
  // Delete runs outside Atomically; no deleted row means the row was already gone.
  if (sqlite3_changes(database_.Handle()) == 0) RowGone();
}

}  // namespace arx
