// The function interface: handles, the engine-wide lock and the last error of each
// thread around the engine's classes.
#include "arx/engine/arx_client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "arx/engine/arx_cursor.h"
#include "arx/engine/arx_database.h"
#include "arx/engine/arx_expression.h"
#include "arx/engine/arx_live_table.h"
#include "arx/engine/arx_failure.h"
#include "arx/engine/arx_field_codec.h"
#include "arx/engine/arx_sql_text.h"
#include "arx/engine/arx_statement.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace arx {
namespace {

constexpr std::uint32_t kVersionMajor = 12;
constexpr std::uint32_t kVersionMinor = 10;
constexpr std::int32_t kJulianDayOfDayZero = 1721425;

// The connection a statement belongs to. Disconnecting erases every statement whose entry names
// it.
struct StatementEntry {
  ArxHandle connection;
  std::unique_ptr<TArxStatement> statement;
};

// A cursor remembers both its connection and its statement, so either disconnecting or closing the
// statement closes it.
struct CursorEntry {
  ArxHandle connection;
  ArxHandle statement;
  std::unique_ptr<TArxCursor> cursor;
  // orders[i] is the handle of the cursor's order number i. This holds only because AddOrderHandle
  // takes the next index from orders.size().
  std::vector<ArxHandle> orders;  // by order index
};

struct OrderEntry {
  ArxHandle cursor;
  // The position of the order within its cursor, used with TArxCursor::Order.
  std::size_t index;
};

// What a cursor or index-order handle names: the cursor and the order to follow
// (nullptr: the cursor's own row order).
struct Target {
  TArxCursor& cursor;
  TArxOrder* order;
};

// Every live object of the engine, by handle. Handles come from one counter, so a
// handle never names objects of two kinds.
struct Registry {
  std::recursive_mutex mutex;
  ArxHandle last_handle = 0;
  std::map<ArxHandle, std::unique_ptr<TArxDatabase>> connections;
  std::map<ArxHandle, StatementEntry> statements;
  std::map<ArxHandle, CursorEntry> cursors;
  std::map<ArxHandle, OrderEntry> orders;
  std::map<ArxHandle, std::uint32_t> connection_timeouts;

  // Counts up from 1 and wraps from the type's maximum back to 1, skipping numbers still in use.
  // The handle is therefore never 0, which the calls use to mean "none".
  ArxHandle NewHandle() {
    do {
      last_handle = last_handle == std::numeric_limits<ArxHandle>::max() ? 1 : last_handle + 1;
    } while (connections.count(last_handle) || statements.count(last_handle) || cursors.count(last_handle) ||
             orders.count(last_handle));
    return last_handle;
  }

  ArxHandle AddCursor(CursorEntry entry) {
    const ArxHandle handle = NewHandle();
    CursorEntry& added = cursors.emplace(handle, std::move(entry)).first->second;
    // Gives a handle to each order the cursor already has, in order-index order, so that
    // entry.orders lines up with the cursor's orders.
    for (std::size_t i = 0; i < added.cursor->OrderCount(); ++i) AddOrderHandle(handle, added);
    return handle;
  }
  // A handle for the cursor's newest order.
  ArxHandle AddOrderHandle(ArxHandle cursor, CursorEntry& entry) {
    // Must be called after the order was added to the cursor. The index stored is
    // entry.orders.size(), which equals the new order's position only then.
    const ArxHandle handle = NewHandle();
    orders.emplace(handle, OrderEntry{cursor, entry.orders.size()});
    entry.orders.push_back(handle);
    return handle;
  }
  void EraseCursor(std::map<ArxHandle, CursorEntry>::iterator it) {
    // Order handles go with their cursor, so a stale order handle fails lookup instead of naming a
    // dead cursor.
    for (ArxHandle order : it->second.orders) orders.erase(order);
    cursors.erase(it);
  }

  TArxDatabase& Connection(ArxHandle handle) {
    const auto found = connections.find(handle);
    // Each lookup throws an ArxFailure with its own code. Guarded turns that into the call's
    // result and the thread's last error.
    if (found == connections.end()) throw ArxFailure(ARX_INVALID_CONNECTION, "Invalid connection handle.");
    return *found->second;
  }
  StatementEntry& Statement(ArxHandle handle) {
    const auto found = statements.find(handle);
    if (found == statements.end()) throw ArxFailure(ARX_INVALID_STATEMENT, "Invalid statement handle.");
    return found->second;
  }
  CursorEntry& CursorOf(ArxHandle handle) {
    const auto found = cursors.find(handle);
    if (found == cursors.end()) throw ArxFailure(ARX_INVALID_HANDLE, "Invalid cursor handle.");
    return found->second;
  }
  TArxCursor& Cursor(ArxHandle handle) { return *CursorOf(handle).cursor; }
  // A cursor or index-order handle.
  Target TargetOf(ArxHandle handle) {
    // Order handles are checked first. A handle in neither map fails in Cursor with
    // ARX_INVALID_HANDLE.
    if (const auto order = orders.find(handle); order != orders.end()) {
      TArxCursor& cursor = Cursor(order->second.cursor);
      return Target{cursor, &cursor.Order(order->second.index)};
    }
    return Target{Cursor(handle), nullptr};
  }
  TArxOrder& Order(ArxHandle handle) {
    TArxOrder* order = TargetOf(handle).order;
    // A plain cursor handle resolves to a null order, so calls that need an index reject it with
    // ARX_NOT_INDEX.
    if (order == nullptr) throw ArxFailure(ARX_NOT_INDEX, "The handle is not an index order.");
    return *order;
  }

  void CloseCursorsWhere(ArxHandle connection, ArxHandle statement) {
    for (auto it = cursors.begin(); it != cursors.end();) {
      // A nonzero statement selects that statement's cursors; otherwise every cursor of the
      // connection is selected.
      const bool match = statement ? it->second.statement == statement : it->second.connection == connection;
      if (match) {
        // The iterator is advanced before the erase, so the loop keeps a valid position.
        EraseCursor(it++);
      } else {
        ++it;
      }
    }
  }
};

// Never destroyed: objects that outlive main (a process-wide list of connections that
// disconnects at exit, say) may still call the engine while static objects go away.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

struct LastError {
  std::uint32_t code = 0;
  std::string text;
};

LastError& ThreadLastError() {
  thread_local LastError last_error;
  return last_error;
}

ArxResult Fail(ArxResult code, const std::string& message) {
  LastError& last = ThreadLastError();
  last.code = code;
  // The stored text has the form "Error <code>:  <message>", with two spaces after the colon, and
  // is cut to kArxErrorTextLength characters.
  last.text = "Error " + std::to_string(code) + ":  " + message;
  if (last.text.size() > kArxErrorTextLength) last.text.resize(kArxErrorTextLength);
  // The last error is written only on failure, so a successful call leaves the previous error in
  // place.
  return code;
}

// Runs one call under the engine-wide lock and turns its failure into a result code.
template <typename Body>
ArxResult Guarded(Body&& body) {
  try {
    // The lock is taken inside the try block, so it is released before Fail writes the error. The
    // whole body runs under the one recursive lock shared by every entry point.
    std::lock_guard lock(TheRegistry().mutex);
    body(TheRegistry());
    return ARX_SUCCESS;
  } catch (const ArxFailure& failure) {
    return Fail(failure.Code(), failure.what());
  } catch (const std::bad_alloc&) {
    // Out-of-memory is reported as ARX_RESULT_TOO_LARGE, and any other standard exception as
    // ARX_IO_ERROR. Exceptions of other types are not caught.
    return Fail(ARX_RESULT_TOO_LARGE, "Out of memory.");
  } catch (const std::exception& error) {
    return Fail(ARX_IO_ERROR, error.what());
  }
}

template <typename T>
T& Out(T* pointer) {
  // A null output pointer becomes ARX_INVALID_ARGUMENT rather than a crash.
  if (!pointer) throw ArxFailure(ARX_INVALID_ARGUMENT, "A required output argument is missing.");
  return *pointer;
}

// A null input string is treated as empty text.
std::string In(const char* text) { return text ? std::string(text) : std::string(); }

// Copies text and a terminating zero into a caller's buffer of *length characters.
template <typename Length>
void CopyOut(const std::string& text, char* buffer, Length* length) {
  Length& capacity = Out(length);
  if (!buffer) throw ArxFailure(ARX_INVALID_ARGUMENT, "A required output buffer is missing.");
  // On success, *length becomes the text size without the zero. When the buffer is too small,
  // *length gets the size needed, clamped to the type's maximum, and the call fails. For example,
  // "abc" with capacity 3 needs 4, so the call fails and *length becomes 4.
  if (text.size() + 1 > capacity) {
    const std::size_t need = text.size() + 1;
    capacity = need > std::numeric_limits<Length>::max() ? std::numeric_limits<Length>::max() : static_cast<Length>(need);
    throw ArxFailure(ARX_INSUFFICIENT_BUFFER, "The buffer is too small; " + std::to_string(need) + " characters are needed.");
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  capacity = static_cast<Length>(text.size());
}

const TArxFieldDef& FieldOf(const TArxCursor& cursor, const ArxName& field) {
  // FieldIndex resolves the name or number to a field; the definition at that index is returned.
  return cursor.Rows().Fields()[cursor.Rows().FieldIndex(field)];
}

std::uint32_t MemoNumber(const unsigned char* slot) {
  // Reads the four bytes in little-endian order, whatever the host's byte order.
  return static_cast<std::uint32_t>(slot[0]) | (static_cast<std::uint32_t>(slot[1]) << 8) |
         (static_cast<std::uint32_t>(slot[2]) << 16) | (static_cast<std::uint32_t>(slot[3]) << 24);
}

std::string_view MemoOf(TArxCursor& cursor, const TArxFieldDef& def) {
  const unsigned char* slot = cursor.Record() + def.offset;
  // Memo, binary and image fields hold a memo number in their record slot, which this reads. Other
  // fields are refused.
  if (!TArxFieldCodec::IsMemoKind(def.type)) {
    throw ArxFailure(ARX_INVALID_ARGUMENT, "Field \"" + def.name + "\" is not a memo, binary or image field.");
  }
  return cursor.Rows().Memo(MemoNumber(slot));
}

// A statement's parameter, or a field of a live cursor's pending change.
ArxResult SetParameter(ArxHandle handle, const ArxName& parameter, TArxParameterValue value) {
  return Guarded([&](Registry& r) {
    // A cursor or order handle sets a field of the live cursor's pending change. Any other handle
    // must be a statement, or the call fails with ARX_INVALID_STATEMENT.
    if (r.cursors.count(handle) || r.orders.count(handle)) {
      r.TargetOf(handle).cursor.SetValue(parameter, std::move(value));
      return;
    }
    r.Statement(handle).statement->SetParameter(parameter, std::move(value));
  });
}

ArxResult SetTextParameter(ArxHandle statement, const ArxName& parameter, const std::string& utf8) {
  TArxParameterValue value;
  value.kind = TArxParameterValue::Kind::kText;
  value.bytes = utf8;
  return SetParameter(statement, parameter, std::move(value));
}

ArxResult SetStatementOption(ArxHandle statement, TArxStatement::Option option, std::uint16_t value) {
  return Guarded([&](Registry& r) { r.Statement(statement).statement->SetOption(option, value); });
}

// The body gets the cursor that a cursor or index-order handle names.
template <typename Body>
ArxResult WithCursor(ArxHandle handle, Body&& body) {
  return Guarded([&](Registry& r) { body(r.TargetOf(handle).cursor); });
}

// The body gets the cursor and the order a handle names.
template <typename Body>
ArxResult WithTarget(ArxHandle handle, Body&& body) {
  return Guarded([&](Registry& r) {
    const Target target = r.TargetOf(handle);
    body(target.cursor, target.order);
  });
}

// An expression text rewritten against a cursor's fields.
template <typename Convert>
ArxResult ConvertExpression(ArxHandle cursor, const char* expression, char* buffer, std::uint32_t* length,
                            Convert&& convert) {
  // The converted text goes to the caller's buffer under CopyOut's size rules.
  return WithCursor(cursor, [&](TArxCursor& c) { CopyOut(convert(In(expression), c.Rows().Fields()), buffer, length); });
}

}  // namespace

ArxResult ArxConnectEx(const char* path, std::uint16_t server_mask, const char* user, const char* password,
                       std::uint32_t /*options*/, ArxHandle* connection) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(connection);
    // The handle is zeroed first, so a failed connect leaves *connection at 0.
    handle = 0;
    // A mask of 0 means any server. Otherwise it must include the local bit, the only kind
    // available, and other bits are ignored. The options argument is not used.
    if (server_mask != 0 && (server_mask & ARX_LOCAL_SERVER) == 0) {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Only a local server is available.");
    }
    auto database = TArxDatabase::Connect(In(path), In(user), In(password));
    const ArxHandle fresh = r.NewHandle();
    r.connections.emplace(fresh, std::move(database));
    handle = fresh;
  });
}

ArxResult ArxConnect(const char* path, ArxHandle* connection) {
  return ArxConnectEx(path, 0, "", "", 0, connection);
}

ArxResult ArxDisconnect(ArxHandle connection) {
  return Guarded([&](Registry& r) {
    // Fails for an unknown handle before anything is closed. Then cursors, statements and the
    // stored timeout go before the connection itself.
    r.Connection(connection);
    r.CloseCursorsWhere(connection, 0);
    for (auto it = r.statements.begin(); it != r.statements.end();) {
      it = it->second.connection == connection ? r.statements.erase(it) : std::next(it);
    }
    r.connection_timeouts.erase(connection);
    r.connections.erase(connection);
  });
}

ArxResult ArxGetServerName(ArxHandle connection, char* buffer, std::uint16_t* length) {
  return Guarded([&](Registry& r) { CopyOut(r.Connection(connection).ServerName(), buffer, length); });
}

ArxResult ArxGetConnectionType(ArxHandle connection, std::uint16_t* type) {
  return Guarded([&](Registry& r) {
    r.Connection(connection);
    // Always reports a local server for a known connection.
    Out(type) = ARX_LOCAL_SERVER;
  });
}

ArxResult ArxIsConnectionAlive(ArxHandle connection, std::uint16_t* alive) {
  // Never fails for an unknown handle; it reports 0 instead.
  return Guarded([&](Registry& r) { Out(alive) = r.connections.count(connection) ? 1 : 0; });
}

ArxResult ArxGetHandleType(ArxHandle handle, std::uint16_t* type) {
  return Guarded([&](Registry& r) {
    std::uint16_t& kind = Out(type);
    // Handles are unique across kinds, so at most one branch matches. TArxQuery::EnsureStatement
    // relies on this to tell whether a statement number is still valid.
    if (r.connections.count(handle)) {
      kind = ARX_CONNECTION_HANDLE;
    } else if (r.statements.count(handle)) {
      kind = ARX_STATEMENT_HANDLE;
    } else if (r.cursors.count(handle)) {
      kind = ARX_CURSOR_HANDLE;
    } else if (r.orders.count(handle)) {
      kind = ARX_INDEX_HANDLE;
    } else {
      throw ArxFailure(ARX_INVALID_HANDLE, "Invalid handle.");
    }
  });
}

ArxResult ArxGetVersion(std::uint32_t* major, std::uint32_t* minor, char* letter, char* description,
                        std::uint16_t* description_length) {
  return Guarded([&](Registry&) {
    Out(major) = kVersionMajor;
    Out(minor) = kVersionMinor;
    // The letter is optional and always a space. A description needs a length pointer too, or Out
    // fails.
    if (letter) *letter = ' ';
    if (description) CopyOut("Arx Client Engine over SQLite " + std::string(sqlite3_libversion()), description, description_length);
  });
}

ArxResult ArxBeginTransaction(ArxHandle connection) {
  return Guarded([&](Registry& r) { r.Connection(connection).BeginTransaction(); });
}
ArxResult ArxCommitTransaction(ArxHandle connection) {
  return Guarded([&](Registry& r) { r.Connection(connection).CommitTransaction(); });
}
ArxResult ArxRollbackTransaction(ArxHandle connection) {
  return Guarded([&](Registry& r) { r.Connection(connection).RollbackTransaction(); });
}
ArxResult ArxInTransaction(ArxHandle connection, std::uint16_t* in_transaction) {
  return Guarded([&](Registry& r) { Out(in_transaction) = r.Connection(connection).InTransaction() ? 1 : 0; });
}

ArxResult ArxDDCreate(const char* path, ArxHandle* connection) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(connection);
    handle = 0;
    auto database = TArxDatabase::CreateDictionary(In(path));
    const ArxHandle fresh = r.NewHandle();
    r.connections.emplace(fresh, std::move(database));
    handle = fresh;
  });
}

ArxResult ArxDDCreateUser(ArxHandle connection, const char* user, const char* password) {
  return Guarded([&](Registry& r) { r.Connection(connection).CreateUser(In(user), In(password)); });
}

ArxResult ArxDDGetUserProperty(ArxHandle connection, const char* user, std::uint16_t property, char* buffer,
                               std::uint16_t* length) {
  return Guarded([&](Registry& r) {
    // Only a dictionary connection, a non-empty user name and the group-membership property are
    // accepted. The value returned is always empty text.
    if (!r.Connection(connection).IsDictionary()) {
      throw ArxFailure(ARX_NOT_DICTIONARY, "User properties exist only in a data dictionary.");
    }
    if (In(user).empty()) throw ArxFailure(ARX_INVALID_ARGUMENT, "No user name was given.");
    if (property != ARX_USER_GROUP_MEMBERSHIP) {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Unknown user property " + std::to_string(property) + ".");
    }
    CopyOut("", buffer, length);
  });
}

ArxResult ArxDDGetTableProperty(ArxHandle connection, const char* table, std::uint16_t property, char* buffer,
                                std::uint16_t* length) {
  return Guarded([&](Registry& r) { CopyOut(r.Connection(connection).TableProperty(In(table), property), buffer, length); });
}

ArxResult ArxDDSetTableProperty(ArxHandle connection, const char* table, std::uint16_t property, const char* value) {
  return Guarded([&](Registry& r) { r.Connection(connection).SetTableProperty(In(table), property, In(value)); });
}

ArxResult ArxCloseCachedTables(ArxHandle connection) {
  // Only checks the handle; nothing is closed.
  return Guarded([&](Registry& r) { r.Connection(connection); });
}

ArxResult ArxCreateFreeTable(ArxHandle connection, const char* name, const char* column_definitions) {
  return Guarded([&](Registry& r) { r.Connection(connection).CreateFreeTable(In(name), In(column_definitions)); });
}

ArxResult ArxCreateSQLStatement(ArxHandle connection, ArxHandle* statement) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(statement);
    handle = 0;
    TArxDatabase& database = r.Connection(connection);
    auto fresh_statement = std::make_unique<TArxStatement>(database);
    const auto timeout = r.connection_timeouts.find(connection);
    // A statement inherits the timeout set earlier on its connection, if any.
    if (timeout != r.connection_timeouts.end()) fresh_statement->SetTimeout(timeout->second);
    const ArxHandle fresh = r.NewHandle();
    r.statements.emplace(fresh, StatementEntry{connection, std::move(fresh_statement)});
    handle = fresh;
  });
}

ArxResult ArxSetSQLTimeout(ArxHandle handle, std::uint32_t seconds) {
  return Guarded([&](Registry& r) {
    // A connection handle sets the default for later statements and also updates every existing
    // statement of that connection. Any other handle must be a statement.
    if (r.connections.count(handle)) {
      r.connection_timeouts[handle] = seconds;
      for (auto& [id, entry] : r.statements) {
        if (entry.connection == handle) entry.statement->SetTimeout(seconds);
      }
      return;
    }
    r.Statement(handle).statement->SetTimeout(seconds);
  });
}

ArxResult ArxStmtSetTableLockType(ArxHandle statement, std::uint16_t lock_type) {
  return SetStatementOption(statement, TArxStatement::kLockType, lock_type);
}
ArxResult ArxStmtSetTableCollation(ArxHandle statement, const char* collation) {
  return Guarded([&](Registry& r) { r.Statement(statement).statement->SetCollation(In(collation)); });
}
ArxResult ArxStmtSetTableRights(ArxHandle statement, std::uint16_t check_rights) {
  return SetStatementOption(statement, TArxStatement::kRights, check_rights);
}
ArxResult ArxStmtSetTableReadOnly(ArxHandle statement, std::uint16_t read_only) {
  return SetStatementOption(statement, TArxStatement::kReadOnly, read_only);
}
ArxResult ArxStmtSetTableType(ArxHandle statement, std::uint16_t table_type) {
  return SetStatementOption(statement, TArxStatement::kTableType, table_type);
}
ArxResult ArxStmtConstrainUpdates(ArxHandle statement, std::uint16_t constrain) {
  return SetStatementOption(statement, TArxStatement::kConstrain, constrain);
}
ArxResult ArxStmtReadAllColumns(ArxHandle statement, std::uint16_t read_all) {
  return SetStatementOption(statement, TArxStatement::kReadAllColumns, read_all);
}

ArxResult ArxGetSQLStmtParams(const char* sql, char* buffer, std::uint32_t* length) {
  return Guarded([&](Registry&) {
    const TArxParsedSql parsed = TArxSqlText::Parse(In(sql));
    std::string names;
    for (std::size_t i = 0; i < parsed.parameters.size(); ++i) {
      // The names are joined with ';'. Parameters {"x", "y"} give "x;y", and text without markers
      // gives an empty string.
      if (i > 0) names.push_back(';');
      names += parsed.parameters[i];
    }
    CopyOut(names, buffer, length);
  });
}

ArxResult ArxPrepareSQL(ArxHandle statement, const char* sql) {
  return Guarded([&](Registry& r) {
    StatementEntry& entry = r.Statement(statement);
    // Preparing replaces any earlier text on the same statement.
    entry.statement->Prepare(In(sql));
  });
}

ArxResult ArxExecuteSQL(ArxHandle statement, ArxHandle* cursor) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(cursor);
    // A statement that yields no rows succeeds and leaves *cursor at 0. TArxQuery treats that as
    // "no cursor".
    handle = 0;
    StatementEntry& entry = r.Statement(statement);
    TArxExecution execution = entry.statement->Execute();
    if (!execution.rows) return;
    auto fresh = std::make_unique<TArxCursor>(execution.rows, std::move(execution.live));
    if (fresh->Live()) {
      // A live cursor gets the live table's indexes as orders before registration, so AddCursor
      // gives each one a handle.
      for (auto& index : fresh->LiveTable().Indexes(*execution.rows)) fresh->AddOrder(std::move(index));
    }
    handle = r.AddCursor(CursorEntry{entry.connection, statement, std::move(fresh), {}});
  });
}

ArxResult ArxExecuteSQLDirect(ArxHandle statement, const char* sql, ArxHandle* cursor) {
  // Runs as two separately locked calls; a prepare failure is returned without executing.
  const ArxResult prepared = ArxPrepareSQL(statement, sql);
  return prepared != ARX_SUCCESS ? prepared : ArxExecuteSQL(statement, cursor);
}

ArxResult ArxSqlPeekStatement(ArxHandle cursor, std::uint16_t* live) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(live) = c.Live() ? 1 : 0; });
}

ArxResult ArxCloseSQLStatement(ArxHandle statement) {
  return Guarded([&](Registry& r) {
    r.Statement(statement);
    // The statement's cursors and their order handles are closed with it.
    r.CloseCursorsWhere(0, statement);
    r.statements.erase(statement);
  });
}

ArxResult ArxSetString(ArxHandle statement, const ArxName& parameter, const char* value, std::uint32_t length) {
  // value holds length bytes with no terminating zero. A null value is accepted only with length 0
  // and binds empty text, not an empty value.
  if (!value && length > 0) return Fail(ARX_INVALID_ARGUMENT, "A parameter value is missing.");
  const std::string ansi = value ? std::string(value, length) : std::string();
  // The bytes are taken as ANSI text and stored as UTF-8.
  return SetTextParameter(statement, parameter, kiln::AnsiToUtf8(ansi));
}

ArxResult ArxSetEmpty(ArxHandle statement, const ArxName& parameter) {
  // A default-constructed value; the binder uses it for null parameters.
  return SetParameter(statement, parameter, TArxParameterValue{});
}

ArxResult ArxSetLogical(ArxHandle statement, const ArxName& parameter, std::uint16_t value) {
  TArxParameterValue bound;
  bound.kind = TArxParameterValue::Kind::kInteger;
  // Any nonzero value binds 1.
  bound.integer = value != 0 ? 1 : 0;
  return SetParameter(statement, parameter, std::move(bound));
}

ArxResult ArxSetDouble(ArxHandle statement, const ArxName& parameter, double value) {
  TArxParameterValue bound;
  bound.kind = TArxParameterValue::Kind::kReal;
  bound.real = value;
  return SetParameter(statement, parameter, std::move(bound));
}

ArxResult ArxSetLong(ArxHandle statement, const ArxName& parameter, std::int32_t value) {
  TArxParameterValue bound;
  bound.kind = TArxParameterValue::Kind::kInteger;
  bound.integer = value;
  return SetParameter(statement, parameter, std::move(bound));
}

namespace {

// Dates and times are bound in the ISO text form they are stored in.
std::optional<std::string> JulianText(std::int32_t julian_day) {
  // The day number is the Julian day minus 1721425. Only results from 1 up to the day number of
  // 9999-12-31 are formatted, so 1721426 gives day 1, the lowest accepted.
  const std::int32_t day = julian_day - kJulianDayOfDayZero;
  if (day < 1 || day > kiln::EncodeDayNumber(9999, 12, 31)) return std::nullopt;
  return kiln::FormatDayNumber(day);
}

std::string TimeText(std::int32_t msecs) {
  std::string text = kiln::FormatTimeMSecs(msecs);  // HH:MM:SS.ZZZ
  // A zero fraction is dropped, so "12:30:00.000" becomes "12:30:00" while "12:30:00.250" is kept.
  if (text.size() > 8 && text.compare(text.size() - 4, 4, ".000") == 0) text.resize(text.size() - 4);
  return text;
}

}  // namespace

ArxResult ArxSetJulian(ArxHandle statement, const ArxName& parameter, std::int32_t julian_day) {
  const auto text = JulianText(julian_day);
  if (!text) return Fail(ARX_INVALID_ARGUMENT, "Not a valid Julian day: " + std::to_string(julian_day));
  return SetTextParameter(statement, parameter, *text);
}

ArxResult ArxSetMilliseconds(ArxHandle statement, const ArxName& parameter, std::int32_t milliseconds) {
  // Valid values run from 0 to 86399999, the last millisecond of a day.
  if (milliseconds < 0 || milliseconds >= 86400000) {
    return Fail(ARX_INVALID_ARGUMENT, "Not a valid time of day: " + std::to_string(milliseconds));
  }
  return SetTextParameter(statement, parameter, TimeText(milliseconds));
}

ArxResult ArxSetTimeStampRaw(ArxHandle statement, const ArxName& parameter, const void* value, std::uint32_t length) {
  // The first four bytes are the Julian day and the next four the milliseconds of the day, both
  // read in host byte order. Each part passes the same checks as ArxSetJulian and
  // ArxSetMilliseconds.
  if (!value || length != 8) return Fail(ARX_INVALID_ARGUMENT, "A raw timestamp is 8 bytes.");
  std::int32_t julian_day = 0;
  std::int32_t msecs = 0;
  std::memcpy(&julian_day, value, 4);
  std::memcpy(&msecs, static_cast<const char*>(value) + 4, 4);
  const auto date = JulianText(julian_day);
  if (!date || msecs < 0 || msecs >= 86400000) return Fail(ARX_INVALID_ARGUMENT, "Not a valid timestamp.");
  // Binds the date text, one space, then the time text.
  return SetTextParameter(statement, parameter, *date + " " + TimeText(msecs));
}

ArxResult ArxSetBinary(ArxHandle statement, const ArxName& parameter, std::uint16_t /*binary_type*/, const void* value,
                       std::uint32_t length) {
  // The binary type is ignored. A null value is accepted only with length 0 and binds an empty
  // blob.
  if (!value && length > 0) return Fail(ARX_INVALID_ARGUMENT, "A parameter value is missing.");
  TArxParameterValue bound;
  bound.kind = TArxParameterValue::Kind::kBlob;
  if (value) bound.bytes.assign(static_cast<const char*>(value), length);
  return SetParameter(statement, parameter, std::move(bound));
}

ArxResult ArxGetRecordCount(ArxHandle handle, std::uint16_t option, std::uint32_t* count) {
  return Guarded([&](Registry& r) {
    std::uint32_t& out = Out(count);
    // The fresh-count bit is masked off. What remains must lie between ARX_RESPECT_FILTERS and
    // ARX_RESPECT_SCOPES.
    const std::uint16_t base = option & ~ARX_FRESH_COUNT;
    if (base < ARX_RESPECT_FILTERS || base > ARX_RESPECT_SCOPES) {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid record count option: " + std::to_string(option));
    }
    // A cursor or order handle counts its rows along that order. A statement handle gives affected
    // rows, or fails with ARX_NO_ROW_COUNT, which TArxQuery::Execute treats as "no count".
    if (r.cursors.count(handle) || r.orders.count(handle)) {
      const Target target = r.TargetOf(handle);
      out = target.cursor.Count(target.order, base);
      return;
    }
    const auto affected = r.Statement(handle).statement->AffectedRows();
    if (!affected) throw ArxFailure(ARX_NO_ROW_COUNT, "The SQL statement has no count of changed rows.");
    out = *affected;
  });
}

ArxResult ArxGetNumFields(ArxHandle cursor, std::uint16_t* count) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(count) = static_cast<std::uint16_t>(c.Rows().Fields().size()); });
}
ArxResult ArxGetFieldType(ArxHandle cursor, const ArxName& field, std::uint16_t* type) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(type) = FieldOf(c, field).type; });
}
ArxResult ArxGetFieldLength(ArxHandle cursor, const ArxName& field, std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(length) = FieldOf(c, field).length; });
}
ArxResult ArxGetFieldDecimals(ArxHandle cursor, const ArxName& field, std::uint16_t* decimals) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(decimals) = FieldOf(c, field).decimals; });
}
ArxResult ArxGetFieldName(ArxHandle cursor, std::uint16_t number, char* buffer, std::uint16_t* length) {
  // The number is wrapped in ArxName and resolved like any other field reference.
  return WithCursor(cursor, [&](TArxCursor& c) { CopyOut(FieldOf(c, ArxName(number)).name, buffer, length); });
}
ArxResult ArxIsNullable(ArxHandle cursor, const ArxName& field, std::uint16_t* nullable) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    FieldOf(c, field);
    // Every existing field is reported as nullable.
    Out(nullable) = 1;
  });
}
ArxResult ArxGetFieldOffset(ArxHandle cursor, const ArxName& field, std::uint32_t* offset) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(offset) = FieldOf(c, field).offset; });
}
ArxResult ArxGetColumnPermissions(ArxHandle cursor, const ArxName& field, std::uint16_t* permissions) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    const TArxFieldDef& def = FieldOf(c, field);
    // Only a live cursor's writable fields get update and insert rights; every other field is
    // read-only.
    const bool writable = c.Live() && TArxLiveTable::Writable(def);
    Out(permissions) = writable ? ARX_PERMISSION_READ | ARX_PERMISSION_UPDATE | ARX_PERMISSION_INSERT : ARX_PERMISSION_READ;
  });
}
ArxResult ArxGetTableType(ArxHandle cursor, std::uint16_t* type) {
  // Always reports NTV, whatever the statement's table type option.
  return WithCursor(cursor, [&](TArxCursor&) { Out(type) = ARX_NTV_TABLE; });
}
ArxResult ArxGetRecordLength(ArxHandle cursor, std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(length) = c.Rows().RecordLength(); });
}
ArxResult ArxGetTableOpenOptions(ArxHandle cursor, std::uint32_t* options) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(options) = c.Live() ? 0 : ARX_OPEN_READ_ONLY; });
}
ArxResult ArxGetBookmarkLength(ArxHandle cursor, std::uint32_t* length) {
  // Bookmarks are always 4 bytes, holding the row number (see ArxGetBookmarkEx).
  return WithCursor(cursor, [&](TArxCursor&) { Out(length) = 4; });
}
ArxResult ArxCacheRecords(ArxHandle cursor, std::uint16_t /*records*/) {
  // Only checks the handle.
  return WithCursor(cursor, [&](TArxCursor&) {});
}

ArxResult ArxGetIndexHandle(ArxHandle cursor, const char* index_name, ArxHandle* order) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(order);
    handle = 0;
    CursorEntry& entry = r.CursorOf(cursor);
    const std::string name = In(index_name);
    // An empty name returns the cursor handle itself, which stands for the cursor's own row order.
    if (name.empty()) {
      handle = cursor;
      return;
    }
    for (std::size_t i = 0; i < entry.cursor->OrderCount(); ++i) {
      // Names are compared with SameText and the first match wins. Its handle comes from the same
      // index in entry.orders.
      if (kiln::SameText(entry.cursor->Order(i).Name(), name)) {
        handle = entry.orders[i];
        return;
      }
    }
    throw ArxFailure(ARX_INDEX_NOT_FOUND, "Index not found: " + name);
  });
}

ArxResult ArxGetNumIndexes(ArxHandle cursor, std::uint16_t* count) {
  return Guarded([&](Registry& r) { Out(count) = static_cast<std::uint16_t>(r.Cursor(cursor).OrderCount()); });
}

ArxResult ArxGetIndexHandleByOrder(ArxHandle cursor, std::uint16_t number, ArxHandle* order) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(order);
    const CursorEntry& entry = r.CursorOf(cursor);
    // Numbers start at 1, so number n gives entry.orders[n - 1].
    if (number < 1 || number > entry.orders.size()) {
      throw ArxFailure(ARX_INDEX_NOT_FOUND, "There is no index number " + std::to_string(number) + ".");
    }
    handle = entry.orders[number - 1u];
  });
}

ArxResult ArxGetIndexName(ArxHandle order, char* buffer, std::uint16_t* length) {
  return Guarded([&](Registry& r) { CopyOut(r.Order(order).Name(), buffer, length); });
}

ArxResult ArxGetIndexExpr(ArxHandle order, char* buffer, std::uint16_t* length) {
  return Guarded([&](Registry& r) {
    const TArxOrder& index = r.Order(order);
    CopyOut(index.Expression(r.TargetOf(order).cursor.Rows()), buffer, length);
  });
}

ArxResult ArxGetIndexCondition(ArxHandle order, char* buffer, std::uint16_t* length) {
  return Guarded([&](Registry& r) {
    // Validates the order, then always returns an empty condition.
    r.Order(order);
    CopyOut("", buffer, length);
  });
}

ArxResult ArxGetIndexFlags(ArxHandle order, std::uint32_t* flags) {
  return Guarded([&](Registry& r) {
    const TArxOrder& index = r.Order(order);
    std::uint32_t value = index.Temporary() ? ARX_INDEX_FLAG_TEMPORARY : 0;
    const auto& parts = index.Parts();
    // A flag is set only when every key part has it, so a mix of ascending and descending parts
    // reports neither.
    if (std::all_of(parts.begin(), parts.end(), [](const TArxKeyPart& p) { return p.descending; })) {
      value |= ARX_INDEX_FLAG_DESCENDING;
    }
    if (std::all_of(parts.begin(), parts.end(), [](const TArxKeyPart& p) { return p.case_insensitive; })) {
      value |= ARX_INDEX_FLAG_CASE_INSENSITIVE;
    }
    Out(flags) = value;
  });
}

ArxResult ArxCreateIndex(ArxHandle cursor, const char* name, const char* key_fields, std::uint32_t options,
                         ArxHandle* order) {
  return Guarded([&](Registry& r) {
    ArxHandle& handle = Out(order);
    handle = 0;
    CursorEntry& entry = r.CursorOf(cursor);
    TArxCursor& c = *entry.cursor;
    std::string index_name = In(name);
    // An unnamed index gets the next free-looking number: a cursor with two orders names it
    // ARX_TEMP_3. The name is then checked against the existing orders.
    if (index_name.empty()) index_name = "ARX_TEMP_" + std::to_string(entry.orders.size() + 1);
    if (c.FindOrder(index_name)) throw ArxFailure(ARX_INVALID_ARGUMENT, "There is an index named " + index_name + " already.");
    std::vector<TArxKeyPart> parts;
    const std::string fields = In(key_fields);
    // The key list is split at ';' and each piece trimmed, with empty pieces skipped. "name;
    // ;city" gives two parts, and the "<=" makes the last piece count.
    for (std::size_t start = 0; start <= fields.size();) {
      const std::size_t end = std::min(fields.find(';', start), fields.size());
      const std::string field = kiln::Trim(std::string_view(fields).substr(start, end - start));
      start = end + 1;
      if (field.empty()) continue;
      TArxKeyPart part;
      part.field = c.Rows().FieldIndex(field);
      part.descending = (options & ARX_INDEX_DESCENDING) != 0;
      // A CISTRING field is always compared without case, whatever the options say.
      part.case_insensitive = (options & ARX_INDEX_CASE_INSENSITIVE) != 0 || c.Rows().Fields()[part.field].type == ARX_CISTRING;
      parts.push_back(part);
    }
    if (parts.empty()) throw ArxFailure(ARX_INVALID_ARGUMENT, "An index needs at least one key field.");
    // The order is added to the cursor before its handle is made, which keeps AddOrderHandle's
    // index equal to the order's position.
    c.AddOrder(std::make_unique<TArxOrder>(index_name, std::move(parts), true));
    handle = r.AddOrderHandle(cursor, entry);
  });
}

ArxResult ArxGetKeyNum(ArxHandle handle, std::uint16_t option, std::uint32_t* number) {
  // A record with no key number reports 0 rather than failing.
  return WithTarget(handle, [&](TArxCursor& c, TArxOrder* order) { Out(number) = c.KeyNumber(order, option).value_or(0); });
}

ArxResult ArxGetRelKeyPos(ArxHandle handle, double* position) {
  return WithTarget(handle, [&](TArxCursor& c, TArxOrder* order) {
    double& out = Out(position);
    out = 0;
    const auto number = c.KeyNumber(order, ARX_RESPECT_FILTERS);
    if (!number) throw ArxFailure(ARX_NO_KEY_POSITION, "The current record has no key position.");
    const std::uint32_t count = c.Count(order, ARX_RESPECT_FILTERS);
    // Position is (number - 1) / (count - 1). Row 3 of 5 gives 2 / 4 = 0.5, and a count of 0 or 1
    // gives 0.
    out = count > 1 ? static_cast<double>(*number - 1) / static_cast<double>(count - 1) : 0.0;
  });
}

ArxResult ArxSetScope(ArxHandle order, std::uint16_t which, const char* key, std::uint32_t length,
                      std::uint16_t key_type) {
  return Guarded([&](Registry& r) {
    TArxOrder& index = r.Order(order);
    if ((which != ARX_TOP && which != ARX_BOTTOM) || (key_type != ARX_STRING_KEY && key_type != ARX_EXACT_KEY)) {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid scope end or key type.");
    }
    if (!key && length > 0) throw ArxFailure(ARX_INVALID_ARGUMENT, "The scope key is missing.");
    const std::string text = key ? std::string(key, length) : std::string();
    // A string key separates its values with ';' and an exact key with zero bytes. "A;B" gives
    // {"A", "B"}, "A;" gives {"A", ""}, and an empty key gives one empty value.
    const char separator = key_type == ARX_STRING_KEY ? ';' : '\0';
    std::vector<std::string> values;
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find(separator, start), text.size());
      values.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // The values are turned into a key of this order, using the rows of the cursor that owns it.
    TArxScopeKey scope = index.KeyOfText(r.TargetOf(order).cursor.Rows(), values, key_type == ARX_STRING_KEY);
    if (which == ARX_TOP) {
      index.SetScopeTop(std::move(scope));
    } else {
      index.SetScopeBottom(std::move(scope));
    }
  });
}

ArxResult ArxClearScope(ArxHandle order, std::uint16_t which) {
  return Guarded([&](Registry& r) {
    TArxOrder& index = r.Order(order);
    if (which == ARX_TOP) {
      // Clearing sets that end to nullopt; any other value for which fails.
      index.SetScopeTop(std::nullopt);
    } else if (which == ARX_BOTTOM) {
      index.SetScopeBottom(std::nullopt);
    } else {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid scope end.");
    }
  });
}

ArxResult ArxSetFilter(ArxHandle cursor, const char* expression) {
  return WithCursor(cursor, [&](TArxCursor& c) { c.SetFilter(In(expression), TArxFilterKind::kPlain, false); });
}

ArxResult ArxSetOptFilter(ArxHandle cursor, const char* expression, std::uint16_t options) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    // The resolve-immediate bit is masked off and passed separately. The remaining value must be
    // dynamic, keyset or fixed.
    const std::uint16_t kind = options & ~ARX_FILTER_RESOLVE_IMMEDIATE;
    TArxFilterKind filter_kind = TArxFilterKind::kDynamic;
    if (kind == ARX_FILTER_KEYSET) {
      filter_kind = TArxFilterKind::kKeySet;
    } else if (kind == ARX_FILTER_FIXED) {
      filter_kind = TArxFilterKind::kFixed;
    } else if (kind != ARX_FILTER_DYNAMIC) {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid filter option: " + std::to_string(options));
    }
    c.SetFilter(In(expression), filter_kind, (options & ARX_FILTER_RESOLVE_IMMEDIATE) != 0);
  });
}

ArxResult ArxClearFilter(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.ClearFilter(); }); }
// Both clear calls remove whichever filter is set.
ArxResult ArxClearOptFilter(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.ClearFilter(); }); }

ArxResult ArxSetExactEx(ArxHandle cursor, std::uint16_t exact) {
  return WithCursor(cursor, [&](TArxCursor& c) { c.SetExact(exact != 0); });
}

ArxResult ArxGetExact(ArxHandle cursor, std::uint16_t* exact) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(exact) = c.Exact() ? 1 : 0; });
}

ArxResult ArxExpressionLongToShort(ArxHandle cursor, const char* expression, char* buffer, std::uint32_t* length) {
  return ConvertExpression(cursor, expression, buffer, length, &TArxExpression::LongToShort);
}

ArxResult ArxExpressionShortToLong(ArxHandle cursor, const char* expression, char* buffer, std::uint32_t* length) {
  return ConvertExpression(cursor, expression, buffer, length, &TArxExpression::ShortToLong);
}

ArxResult ArxGotoBOF(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.GotoBOF(); }); }
ArxResult ArxGotoTop(ArxHandle cursor) {
  // Top, bottom and skip follow the order named by the handle. A plain cursor handle uses the
  // cursor's own row order.
  return WithTarget(cursor, [](TArxCursor& c, TArxOrder* order) { c.GotoTop(order); });
}
ArxResult ArxGotoBottom(ArxHandle cursor) {
  return WithTarget(cursor, [](TArxCursor& c, TArxOrder* order) { c.GotoBottom(order); });
}
ArxResult ArxGotoEOF(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.GotoEOF(); }); }
ArxResult ArxSkip(ArxHandle cursor, std::int32_t rows) {
  return WithTarget(cursor, [&](TArxCursor& c, TArxOrder* order) { c.Skip(order, rows); });
}
ArxResult ArxAtEOF(ArxHandle cursor, std::uint16_t* at_eof) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(at_eof) = c.AtEOF() ? 1 : 0; });
}
ArxResult ArxAtBOF(ArxHandle cursor, std::uint16_t* at_bof) {
  return WithCursor(cursor, [&](TArxCursor& c) { Out(at_bof) = c.AtBOF() ? 1 : 0; });
}
ArxResult ArxIsRecordVisible(ArxHandle cursor, std::uint16_t* visible) {
  return WithTarget(cursor, [&](TArxCursor& c, TArxOrder* order) {
    std::uint16_t& out = Out(visible);
    c.Record();
    out = c.CurrentVisible(order) ? 1 : 0;
  });
}

ArxResult ArxGetRecord(ArxHandle cursor, void* buffer, std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    std::uint32_t& capacity = Out(length);
    const unsigned char* record = c.Record();
    const std::uint32_t size = c.Rows().RecordLength();
    // The record is read before the buffer is checked. A buffer smaller than the record length
    // fails, with *length set to the length needed.
    if (!buffer) throw ArxFailure(ARX_INVALID_ARGUMENT, "A required output buffer is missing.");
    if (capacity < size) {
      capacity = size;
      throw ArxFailure(ARX_INSUFFICIENT_BUFFER, "The record buffer is too small; " + std::to_string(size) + " bytes are needed.");
    }
    std::memcpy(buffer, record, size);
    capacity = size;
  });
}

ArxResult ArxGetBookmarkEx(ArxHandle cursor, void* bookmark, std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    std::uint32_t& capacity = Out(length);
    c.Record();
    // A null bookmark or a capacity under 4 fails with ARX_INSUFFICIENT_BUFFER and sets *length to
    // 4.
    if (!bookmark || capacity < 4) {
      capacity = 4;
      throw ArxFailure(ARX_INSUFFICIENT_BUFFER, "A bookmark needs 4 bytes.");
    }
    const std::uint32_t number = c.RowNumber();
    // The row number is copied in host byte order, and ArxGotoBookmarkEx reads it back the same
    // way.
    std::memcpy(bookmark, &number, 4);
    capacity = 4;
  });
}

ArxResult ArxGotoBookmarkEx(ArxHandle cursor, const void* bookmark) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    if (!bookmark) throw ArxFailure(ARX_INVALID_ARGUMENT, "The bookmark is missing.");
    std::uint32_t number = 0;
    std::memcpy(&number, bookmark, 4);
    // A row number the cursor does not have fails with ARX_NO_CURRENT_RECORD.
    if (!c.GotoRow(number)) throw ArxFailure(ARX_NO_CURRENT_RECORD, "The bookmark names no row of the cursor.");
  });
}

ArxResult ArxGetRecordNum(ArxHandle cursor, std::uint16_t /*option*/, std::uint32_t* number) {
  // The option is ignored; the plain row number is returned.
  return WithCursor(cursor, [&](TArxCursor& c) { Out(number) = c.RowNumber(); });
}

ArxResult ArxGotoRecord(ArxHandle cursor, std::uint32_t number) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    if (!c.GotoRow(number)) throw ArxFailure(ARX_NO_CURRENT_RECORD, "There is no record number " + std::to_string(number) + ".");
  });
}

ArxResult ArxIsEmpty(ArxHandle cursor, const ArxName& field, std::uint16_t* empty) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    std::uint16_t& out = Out(empty);
    const TArxFieldDef& def = FieldOf(c, field);
    const unsigned char* slot = c.Record() + def.offset;
    // A null field counts as empty. Memo kinds are empty when their memo is, and other fields when
    // their text form is.
    if (TArxFieldCodec::IsNull(def, slot)) {
      out = 1;
    } else if (TArxFieldCodec::IsMemoKind(def.type)) {
      out = c.Rows().Memo(MemoNumber(slot)).empty() ? 1 : 0;
    } else {
      out = TArxFieldCodec::Text(def, slot, {}).empty() ? 1 : 0;
    }
  });
}

ArxResult ArxIsNull(ArxHandle cursor, const ArxName& field, std::uint16_t* is_null) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    std::uint16_t& out = Out(is_null);
    const TArxFieldDef& def = FieldOf(c, field);
    out = TArxFieldCodec::IsNull(def, c.Record() + def.offset) ? 1 : 0;
  });
}

ArxResult ArxGetField(ArxHandle cursor, const ArxName& field, char* buffer, std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    const TArxFieldDef& def = FieldOf(c, field);
    const unsigned char* slot = c.Record() + def.offset;
    // Only memo kinds pass their memo contents to the codec; every other field passes an empty
    // view.
    const std::string_view memo = TArxFieldCodec::IsMemoKind(def.type) ? c.Rows().Memo(MemoNumber(slot)) : std::string_view();
    CopyOut(TArxFieldCodec::Text(def, slot, memo), buffer, length);
  });
}

ArxResult ArxGetString(ArxHandle cursor, const ArxName& field, char* buffer, std::uint32_t* length) {
  return ArxGetField(cursor, field, buffer, length);
}

ArxResult ArxGetMemoLength(ArxHandle cursor, const ArxName& field, std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    Out(length) = static_cast<std::uint32_t>(MemoOf(c, FieldOf(c, field)).size());
  });
}

ArxResult ArxGetBinary(ArxHandle cursor, const ArxName& field, std::uint32_t offset, void* buffer,
                       std::uint32_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    std::uint32_t& capacity = Out(length);
    const std::string_view memo = MemoOf(c, FieldOf(c, field));
    if (!buffer && capacity > 0) throw ArxFailure(ARX_INVALID_ARGUMENT, "A required output buffer is missing.");
    // On input *length is the most bytes wanted; on output it is the bytes copied. A memo of 10
    // bytes read at offset 6 with capacity 8 copies 4, and an offset past the end copies none.
    const std::size_t start = std::min<std::size_t>(offset, memo.size());
    const std::size_t count = std::min<std::size_t>(capacity, memo.size() - start);
    if (count > 0) std::memcpy(buffer, memo.data() + start, count);
    capacity = static_cast<std::uint32_t>(count);
  });
}

ArxResult ArxAccessXbvSystemField(ArxHandle cursor, const ArxName& field, std::uint16_t kind, std::uint16_t* value) {
  return WithCursor(cursor, [&](TArxCursor& c) {
    std::uint16_t& out = Out(value);
    const TArxFieldDef& def = FieldOf(c, field);
    if (kind == ARX_XBV_NULL_FLAG) {
      out = TArxFieldCodec::IsNull(def, c.Record() + def.offset) ? 1 : 0;
    } else if (kind == ARX_XBV_FULL_FLAG) {
      // The full flag is always 0. The record is read first, as for the null flag.
      c.Record();
      out = 0;
    } else {
      throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid system field kind: " + std::to_string(kind));
    }
  });
}

// These calls change the live cursor's data through TArxCursor.
ArxResult ArxAppendRecord(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.StartAppend(); }); }
ArxResult ArxWriteRecord(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.Write(); }); }
ArxResult ArxCancelUpdate(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.CancelChange(); }); }
ArxResult ArxDeleteRecord(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.DeleteCurrent(); }); }
ArxResult ArxRefreshRecord(ArxHandle cursor) { return WithCursor(cursor, [](TArxCursor& c) { c.Refresh(); }); }

ArxResult ArxGetTableName(ArxHandle cursor, char* buffer, std::uint16_t* length) {
  return WithCursor(cursor, [&](TArxCursor& c) { CopyOut(c.LiveTable().TableName(), buffer, length); });
}

ArxResult ArxCloseTable(ArxHandle cursor) {
  return Guarded([&](Registry& r) {
    r.CursorOf(cursor);
    // CursorOf rejects anything that is not a cursor, order handles included. The cursor's order
    // handles are erased with it.
    r.EraseCursor(r.cursors.find(cursor));
  });
}

ArxResult ArxConvertStringToJulian(const char* text, std::uint16_t length, double* julian_day) {
  return Guarded([&](Registry&) {
    double& out = Out(julian_day);
    out = 0;
    if (!text && length > 0) throw ArxFailure(ARX_INVALID_ARGUMENT, "The date text is missing.");
    const std::string date = kiln::Trim(std::string_view(text ? text : "", length));
    // Empty or blank text succeeds with a Julian day of 0.
    if (date.empty()) return;
    std::optional<std::int32_t> day;
    // Exactly eight digits are read as YYYYMMDD and reformatted as YYYY-MM-DD before parsing. Any
    // other text is parsed as given.
    if (date.size() == 8 && date.find_first_not_of("0123456789") == std::string::npos) {
      day = kiln::ParseDateText(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2));
    } else {
      day = kiln::ParseDateText(date);
    }
    if (!day) throw ArxFailure(ARX_INVALID_ARGUMENT, "Not a valid date: " + date);
    // The inverse of JulianText: the parsed day number plus 1721425.
    out = *day + kJulianDayOfDayZero;
  });
}

ArxResult ArxGetLastError(std::uint32_t* code, char* buffer, std::uint16_t* length) {
  // Runs without the lock and without Guarded, because it reads only this thread's error. Bad
  // arguments return ARX_INVALID_ARGUMENT without changing the stored error.
  if (!code || !buffer || !length || *length == 0) return ARX_INVALID_ARGUMENT;
  const LastError& last = ThreadLastError();
  *code = last.code;
  // The text is cut to fit the buffer with its terminating zero, and *length gets the count
  // copied. The stored error is not cleared.
  const std::size_t count = std::min<std::size_t>(last.text.size(), *length - 1u);
  std::memcpy(buffer, last.text.data(), count);
  buffer[count] = '\0';
  *length = static_cast<std::uint16_t>(count);
  return ARX_SUCCESS;
}

}  // namespace arx
