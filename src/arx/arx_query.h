// TArxQuery: a data set whose rows come from an SQL statement run by the client engine.
//
// Use: assign SQL (parameter markers ":name" make the Params list when ParamCheck is
// on), assign parameter values by name, open, read, close. Each open executes the
// statement again: the statement handle made by the first execution is kept across
// closes and reused while the engine still knows it (prepared afresh every time), and
// is closed when the query is destroyed or its DatabaseName changes. Parameters are
// bound by position in the order of Params (arx_param_binder.h); their values never
// become part of the SQL text.
//
// With RequestLive, a plain SELECT of one table gives a live cursor whose rows take
// edits, new rows and deletions (TArxDataSet); other statements, and every statement
// on a ReadOnly connection, give read-only rows.
//
// A statement that gives no cursor fails on open with kNoCursorMessage and leaves the
// query closed; ExecSQL runs such statements (and closes a cursor when one results).
// An execution failing with 7209 (statement stale) drops the statement so that the
// next execution makes a new one.
//
// Used by one thread at a time (the thread of its connection).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/params.h"
#include "arx/arx_extended_data_set.h"

namespace arx {

inline constexpr char kNoCursorMessage[] =
    "The SQL statement did not generate a cursor handle.  Use TArxQuery.ExecSQL to execute SQL statements that are "
    "not SELECT statements";
inline constexpr char kNoXbnMessage[] = "The TArxQuery component does not support the XBN table type";
inline constexpr char kArxQueryVersion[] = "3.1.0.0";

class TArxQuery : public TArxExtendedDataSet {
 public:
  explicit TArxQuery(std::string name = "", std::string owner_name = "");
  ~TArxQuery() override;

  // The statement text; the lines of the SQL property joined with "\n".
  const std::string& SQL() const { return sql_; }
  void SetSQL(const std::string& text);
  void SetSQLLines(const std::vector<std::string>& lines);

  kiln::TParams* Params() override { return &params_; }
  bool ParamCheck() const { return param_check_; }
  void SetParamCheck(bool on) { param_check_ = on; }
  bool RequestLive() const { return request_live_; }
  void SetRequestLive(bool on) { request_live_ = on; }
  bool Constrained() const { return constrained_; }
  void SetConstrained(bool on) { constrained_ = on; }
  bool ReadAllColumns() const { return read_all_columns_; }
  void SetReadAllColumns(bool on) { read_all_columns_ = on; }
  int SQLTimeout() const { return sql_timeout_; }
  void SetSQLTimeout(int seconds);  // applied to an existing statement at once
  void SetSourceTableType(TArxTableTypes type) override;

  bool Prepared() const { return prepared_; }
  void Prepare();
  void UnPrepare();
  void ExecSQL();
  // Rows changed by the last execution; -1 when the engine gives no count.
  std::int64_t RowsAffected() const { return rows_affected_; }
  ArxHandle StatementHandle() const { return statement_; }  // -1 when none
  // Whether the last execution gave a live (updatable) cursor.
  bool LiveCursor() const { return live_cursor_; }
  // "3.1.0.0 (Arx client <major>.<minor><letter>)".
  std::string Version() const;

  void ForgetHandles() override;

  // The master whose fields give the parameters no value was assigned to (each takes
  // the master's field of its name); the query closes and opens again whenever the
  // open master moves or opens. "Circular Data Link" when the master is this query or
  // follows it.
  kiln::TDataSet* DataSource() const { return data_source_; }
  void SetDataSource(kiln::TDataSet* master);
  kiln::TDataSet* LinkSource() const override { return data_source_ != nullptr ? data_source_ : TArxDataSet::LinkSource(); }
  std::vector<const kiln::TDataSet*> LinkSources() const override { return {data_source_, MasterSource()}; }

 protected:
  ArxHandle OpenEngineCursor() override;
  void ReleaseStatement() override { CloseStatement(); }
  void ShutCursor() override;
  std::string TableNameForErrors() const override { return ""; }

 private:
  // Runs the statement; returns the cursor, 0 when it gave none.
  ArxHandle Execute();
  void EnsureStatement();
  void SetStatementOptions();
  void CloseStatement();
  std::string Collation() const;
  void FillParamsFromMaster();

  class ParamsLink : public kiln::TDataLink {
   public:
    explicit ParamsLink(TArxQuery& query) : query_(query) {}
    void DataEvent(kiln::TDataSet& master, kiln::TDataEvent event) override;

   private:
    TArxQuery& query_;
  };

  std::string sql_;
  kiln::TParams params_;
  bool param_check_ = true;
  bool request_live_ = false;
  bool constrained_ = false;
  bool read_all_columns_ = false;
  int sql_timeout_ = 0;

  ArxHandle statement_ = -1;
  bool prepared_ = false;
  bool live_cursor_ = false;
  std::int64_t rows_affected_ = -1;
  kiln::TDataSet* data_source_ = nullptr;
  ParamsLink params_link_{*this};
};

}  // namespace arx
