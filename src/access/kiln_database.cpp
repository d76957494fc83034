/*
 * Implements the database component: property setters, session membership and the connect and
 * disconnect steps. A new database starts in the list of the session that FindSession("") returns.
 * Each setter ignores an unchanged value, then refuses while connected and enforces the name rules
 * and per-session uniqueness. DoConnect resolves the session named by SessionName, moves the
 * database into it, activates it and opens an engine directory; handle_ being non-null is what
 * counts as connected. DoDisconnect closes the dependent data sets under the disconnecting_ flag
 * before giving the directory back, and the transaction calls go straight to handle_.
 */
#include "access/kiln_database.h"

#include "access/database_error.h"
#include "access/kiln_path.h"
#include "access/kiln_session.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "platform/ansi_text.h"

namespace kiln {

TKilnDatabase::TKilnDatabase(std::string name)
    : TCustomConnection(std::move(name)), session_(TKilnSession::FindSession("")) {
  session_->AddDatabase(*this);
}

TKilnDatabase::~TKilnDatabase() {
  try {
    // Disconnecting first closes the data sets that use the database while it is still in its
    // session's list.
    SetConnected(false);
  } catch (const std::exception&) {
    // Nobody is left to report to.
  }
  // session_ is null only after DetachFromSession found that the departing session was the default
  // one.
  if (session_ != nullptr) session_->RemoveDatabase(*this);
}

void TKilnDatabase::RaiseError(const std::string& message) const {
  throw EDatabaseError(ComponentMessage(Name(), message));
}

void TKilnDatabase::CheckClosed() const {
  if (Connected()) RaiseError("Cannot perform this operation on an open database");
}

void TKilnDatabase::CheckNameAllowed(const std::string& name) const {
  // Only temporary databases may carry a path as a name; MakeTemporary sets the flag for exactly
  // that case.
  if (!temporary_ && IsPathName(name)) RaiseError("Database name '" + name + "' is not valid");
}

void TKilnDatabase::CheckUniqueIn(const TKilnSession& session, const std::string& name) const {
  // Empty names are never compared, so several unnamed databases can share one session.
  if (name.empty()) return;
  TKilnDatabase* other = session.FindDatabase(name);
  // Finding this same object is no clash, for example when a database re-checks its own name in
  // its current session.
  if (other != nullptr && other != this) RaiseError("Database name '" + name + "' already exists");
}

// ---- Properties

void TKilnDatabase::SetDatabaseName(const std::string& name) {
  // An unchanged value is accepted even while connected; otherwise the checks run in the order
  // closed, allowed and unique.
  if (name == database_name_) return;
  CheckClosed();
  CheckNameAllowed(name);
  CheckUniqueIn(*session_, name);
  database_name_ = name;
}

void TKilnDatabase::SetDirectory(const std::string& directory) {
  // The comparison uses the normalised form, so "a\b/" and "a/b" count as the same directory.
  const std::string normalised = NormaliseDirectory(directory);
  if (normalised == directory_) return;
  CheckClosed();
  directory_ = normalised;
}

void TKilnDatabase::SetRemoteDatabase(const std::string& name) {
  const std::string stripped = StripSlashes(ForwardSlashes(name));
  if (stripped == remote_database_) return;
  CheckClosed();
  remote_database_ = stripped;
}

std::string TKilnDatabase::SessionName() const {
  // An empty stored name means the database follows whatever session currently holds it.
  return session_name_.empty() && session_ != nullptr ? session_->SessionName() : session_name_;
}

void TKilnDatabase::SetSessionName(const std::string& name) {
  if (name == session_name_) return;
  CheckClosed();
  // The database joins now only if the session already exists; otherwise just the name is stored
  // and DoConnect resolves it through SessionNamed.
  if (TKilnSession* session = TKilnSession::FindSession(name)) JoinSession(*session);
  session_name_ = name;
}

void TKilnDatabase::SetKeepTablesOpen(bool keep) {
  if (keep == keep_tables_open_) return;
  CheckClosed();
  keep_tables_open_ = keep;
}

// ---- Sessions

void TKilnDatabase::JoinSession(TKilnSession& session) {
  if (session_ == &session) return;
  // Uniqueness is checked before leaving the old list, so a clash leaves membership unchanged.
  CheckUniqueIn(session, database_name_);
  if (session_ != nullptr) session_->RemoveDatabase(*this);
  session_ = &session;
  session.AddDatabase(*this);
}

void TKilnDatabase::DetachFromSession(TKilnSession& session) {
  if (session_ != &session) return;
  session.RemoveDatabase(*this);
  // The database falls back to the default session; if the session going away is the default
  // itself, no list is left and session_ becomes null.
  session_ = &session.Engine().DefaultSession();
  if (session_ == &session) {
    session_ = nullptr;
    return;
  }
  session_->AddDatabase(*this);
}

void TKilnDatabase::MakeTemporary(TKilnSession& session, const std::string& name) {
  // The flag is set before anything else so that a path-like name passes the name rules.
  temporary_ = true;
  session_name_ = session.SessionName();
  JoinSession(session);
  database_name_ = name;
  // A remote session keeps the name as the server path; locally, a non-memory path also becomes
  // the directory.
  if (session.SessionType() == stRemote) {
    remote_database_ = StripSlashes(ForwardSlashes(name));
  } else if (IsPathName(name) && !IsMemoryName(name)) {
    directory_ = NormaliseDirectory(name);
  }
}

// ---- Connecting

void TKilnDatabase::DoConnect() {
  // Only a temporary database may connect with an empty name.
  if (database_name_.empty() && !temporary_) RaiseError("Database name is missing");
  TKilnSession& session = TKilnSession::SessionNamed(session_name_);
  JoinSession(session);
  // This is checked again because JoinSession returns early without checking when the database is
  // already in that session.
  CheckUniqueIn(session, database_name_);
  session.SetActive(true);
  TDataSession& core = *session.Core();
  if (session.SessionType() == stRemote) {
    // The remote layer forwards this to the server (not part of this build).
    handle_ = core.OpenDirectory(remote_database_, "", false, keep_tables_open_);
  } else if (IsMemoryName(database_name_)) {
    handle_ = core.OpenDirectory("Memory", "", false, keep_tables_open_);
  } else {
    handle_ = core.OpenDirectory(StripSlashes(database_name_), directory_, false, keep_tables_open_);
  }
}

void TKilnDatabase::DoDisconnect() {
  // While the flag is set, data sets released during the close only count down (see the header),
  // and the flag is cleared again even if closing throws.
  disconnecting_ = true;
  try {
    CloseDataSets();
  } catch (...) {
    disconnecting_ = false;
    throw;
  }
  disconnecting_ = false;
  TDataDirectory* handle = handle_;
  // handle_ is cleared before the directory closes, so Connected() is already false. open_count_
  // is reset because closed data sets may not all have released.
  handle_ = nullptr;
  open_count_ = 0;
  if (handle != nullptr && session_ != nullptr && session_->Core() != nullptr) session_->Core()->CloseDirectory(handle);
}

// ---- Transactions

void TKilnDatabase::BeginTransaction(const std::vector<std::string>& tables) {
  if (!Connected()) RaiseError("Cannot perform this operation on a closed database");
  if (InTransaction()) RaiseError("Database '" + database_name_ + "' already has an active transaction");
  // An empty table list is passed as nullptr, which the header describes as all tables.
  handle_->StartTransaction(tables.empty() ? nullptr : &tables);
}

void TKilnDatabase::CommitTransaction(bool flush) {
  if (!InTransaction()) RaiseError("Database '" + database_name_ + "' has no active transaction");
  handle_->Commit(flush, true);
}

void TKilnDatabase::RollbackTransaction() {
  if (!InTransaction()) RaiseError("Database '" + database_name_ + "' has no active transaction");
  handle_->Rollback();
}

// A closed database reports no transaction, so Commit and Rollback raise "has no active
// transaction" rather than the closed-database message.
bool TKilnDatabase::InTransaction() const { return handle_ != nullptr && handle_->InTransaction(); }

}  // namespace kiln
