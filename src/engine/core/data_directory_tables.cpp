// TDataDirectory: the table handle list and the directory-level transactions.
#include <algorithm>
#include <mutex>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/remote_session_port.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/lock/data_table_locks.h"
#include "platform/ansi_text.h"

namespace kiln {

namespace {

// Names match after trimming and without regard to case, so " Orders" and "ORDERS" name the same
// handle; the handle list is sorted by this same order.
int CompareTableNames(std::string_view a, std::string_view b) { return AnsiCompareText(Trim(a), Trim(b)); }

}  // namespace

std::vector<std::unique_ptr<TDataTable>>::iterator TDataDirectory::TablePosition(std::string_view name, bool& found) {
  // Binary search over the sorted list; when the name is absent the iterator is where it would be
  // inserted, which OpenTable relies on to keep the order.
  auto at = std::lower_bound(tables_.begin(), tables_.end(), name, [](const auto& table, std::string_view key) {
    return CompareTableNames(table->Name(), key) < 0;
  });
  found = at != tables_.end() && CompareTableNames((*at)->Name(), name) == 0;
  return at;
}

TDataTable* TDataDirectory::FindTable(std::string_view name) {
  bool found = false;
  auto at = TablePosition(name, found);
  return found ? at->get() : nullptr;
}

void TDataDirectory::RaiseTableError(std::uint16_t code, const std::string& table) const {
  // Never returns; the error carries the table and the directory's display name.
  Engine().RaiseError(code, {.table = table, .database = DisplayName()});
}

TDataTable* TDataDirectory::OpenTable(const std::string& name, const std::string& display_name, bool check_structure,
                                      bool handle_only, bool exclusive, bool temporary) {
  std::lock_guard guard(session_.SessionLock());
  bool found = false;
  auto at = TablePosition(name, found);
  if (found) {
    TDataTable& table = **at;
    // A handle in use, held by a transaction or kept open is shared as it is: its exclusive and
    // temporary flags are not changed.
    if (table.UseCount() > 0 || table.InTransaction() || keep_tables_open_) {
      // A conflict needs an exclusive side and a real holder: with use count 0 and the handle in a
      // transaction, an exclusive request still succeeds; with use count 0, no transaction and the
      // handle only kept open, it raises 11013.
      if ((table.Exclusive() || exclusive) && (table.UseCount() > 0 || !table.InTransaction()))
        RaiseTableError(KILN_OSEACCES, table.Name());
      table.Open(check_structure);
      return &table;
    }
    // An idle handle takes the new request's flags, as if it were opened for the first time.
    table.SetExclusive(exclusive);
    table.SetTemporary(temporary);
    table.Open(check_structure);
    JoinUnrestrictedTransaction(table);
    return &table;
  }
  // The handle enters the list only after Open succeeded; when Open or the join throws, the
  // unique_ptr frees it and the list is unchanged. A handle-only request inserts an unopened
  // handle that joins no transaction.
  auto table = std::make_unique<TDataTable>(*this, name, display_name, exclusive, temporary);
  if (!handle_only) {
    table->Open(check_structure);
    JoinUnrestrictedTransaction(*table);
  }
  return tables_.insert(at, std::move(table))->get();
}

// In a remote session the server opens the table on its twin of the cursor; the
// handle here then only holds the structure the server described, for the cursor's
// keys and records.
std::unique_ptr<TDataCursor> TDataDirectory::OpenCursor(const std::string& name, bool exclusive, bool read_only) {
  std::lock_guard guard(session_.SessionLock());
  std::unique_ptr<TRemoteCursorPort> remote;
  // The server opens its cursor first; the local structure check runs only without a server, since
  // then the local files are the table.
  if (session_.Remote()) remote = ServerPort().OpenCursor(*this, name, exclusive, read_only);
  TDataTable* table = OpenTable(name, name, remote == nullptr, false, exclusive, false);
  std::unique_ptr<TDataCursor> cursor;
  try {
    if (remote && !table->Described()) table->Describe(remote->Description());
    cursor = std::make_unique<TDataCursor>(*table);
  } catch (...) {
    // Anything failing after OpenTable returns the use it added, so a failed open leaves the
    // handle as before.
    CloseTable(table, false, false);
    throw;
  }
  cursor->HoldHandleUse(name, exclusive);
  cursor->SetReadOnly(read_only);
  if (remote) {
    cursor->OpenRemote(std::move(remote));
  } else {
    cursor->Open();
  }
  return cursor;
}

TRemoteSessionPort& TDataDirectory::ServerPort() const {
  TRemoteSessionPort* port = session_.RemotePort();
  // RaiseError throws, so a null port is never dereferenced.
  if (port == nullptr) Engine().RaiseError(KILN_REMOTECONNECT, {.database = database_name_});
  return *port;
}

void TDataDirectory::JoinUnrestrictedTransaction(TDataTable& table) {
  // A remote transaction is the server's: its tables join there.
  if (!in_transaction_ || restricted_transaction_ || table.InTransaction() || session_.Remote()) return;
  try {
    table.StartTransaction();
  } catch (...) {
    // A handle that cannot join is closed forced before the error travels on, so it is not left
    // open outside the transaction.
    table.Close(true);
    throw;
  }
  transaction_tables_.push_back(&table);
}

void TDataDirectory::CloseTable(TDataTable* table, bool discard_changes, bool forced) {
  std::lock_guard guard(session_.SessionLock());
  // Found by identity: a pointer that is not in the list is never dereferenced.
  auto at = std::find_if(tables_.begin(), tables_.end(), [&](const auto& held) { return held.get() == table; });
  // The error carries no table name, since the pointer cannot be trusted to give one.
  if (at == tables_.end()) RaiseTableError(KILN_OSENOENT, std::string());
  table->Close(forced, discard_changes);
  // A handle still used or held by a transaction stays listed and open.
  if (table->UseCount() > 0 || table->InTransaction()) return;
  // Kept-open mode retains a shared handle that is still open; a forced close or an exclusive
  // handle is always freed.
  if (!forced && keep_tables_open_ && !table->Exclusive() && table->IsOpen()) return;
  // The pointer leaves the transaction list before erase destroys the handle, so that list never
  // holds a freed table.
  std::erase(transaction_tables_, table);
  tables_.erase(at);
}

void TDataDirectory::ReleaseIdleHandle(const std::string& name) {
  bool found = false;
  auto at = TablePosition(name, found);
  if (!found) return;
  // Raises 11013 when anyone, the transaction included, holds the handle; otherwise it is closed
  // and freed whatever the kept-open mode.
  if ((*at)->UseCount() > 0 || (*at)->InTransaction()) RaiseTableError(KILN_OSEACCES, (*at)->Name());
  (*at)->Close(true);
  tables_.erase(at);
}

void TDataDirectory::FreeTables() {
  if (in_transaction_) {
    try {
      // Only std::exception is swallowed; any other exception leaves before the handles are
      // cleared.
      Rollback();
    } catch (const std::exception&) {
      // The handles are freed below all the same; their locks go with their files.
    }
  }
  tables_.clear();
}

std::vector<TDataTable*> TDataDirectory::OpenTables() const {
  std::vector<TDataTable*> open;
  for (const auto& table : tables_)
    if (table->IsOpen()) open.push_back(table.get());
  return open;
}

// ---- Transactions

void TDataDirectory::StartTransaction(const std::vector<std::string>* restricted_to) {
  std::lock_guard guard(session_.SessionLock());
  // Transactions do not nest: a second start is ignored and the running one keeps its kind.
  if (in_transaction_) return;
  if (session_.Remote()) {
    ServerPort().StartTransaction(*this, restricted_to ? *restricted_to : std::vector<std::string>());
    // The local flags follow the server only after it accepted the start, so a failed request
    // leaves no transaction here.
    SetTransactionState(true, restricted_to != nullptr);
    return;
  }
  // No transaction state is set here, so InTransaction stays false and Commit and Rollback do
  // nothing.
  if (Locks().LockingDisabled()) return;
  if (restricted_to == nullptr)
    StartUnrestrictedTransaction();
  else
    StartRestrictedTransaction(*restricted_to);
}

void TDataDirectory::StartUnrestrictedTransaction() {
  Locks().LockDatabaseForTransaction();
  SetTransactionState(true, false);
  // Only the tables open now are started; tables opened later join through
  // JoinUnrestrictedTransaction.
  transaction_tables_ = OpenTables();
  StartTableTransactions();
}

void TDataDirectory::StartRestrictedTransaction(const std::vector<std::string>& names) {
  std::vector<TDataTable*> opened_here;
  std::vector<TDataTable*> tables;
  try {
    for (const auto& name : names) {
      TDataTable* table = FindTable(name);
      if (table == nullptr || !table->IsOpen()) {
        table = OpenTable(name, name, false, false, false, false);
        opened_here.push_back(table);
      }
      // A name given twice, or in two spellings that compare equal, yields one entry, so no table
      // starts its transaction twice.
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
    }
  } catch (...) {
    // A failed open undoes only the handles opened for this call; tables that were already open
    // are untouched.
    for (TDataTable* table : opened_here) CloseTable(table, false, false);
    throw;
  }
  // Transaction bytes are taken in slot order, so two restricted transactions never
  // wait for each other in a cycle; tables without a slot go first.
  std::stable_sort(tables.begin(), tables.end(), [](TDataTable* a, TDataTable* b) {
    // Tables without lock state sort as slot 0; the stable sort keeps the listed order among equal
    // slots.
    const std::uint32_t slot_a = a->Locks() ? a->Locks()->Slot() : 0;
    const std::uint32_t slot_b = b->Locks() ? b->Locks()->Slot() : 0;
    return slot_a < slot_b;
  });
  SetTransactionState(true, true);
  transaction_tables_ = tables;
  try {
    StartTableTransactions();
  } catch (...) {
    for (TDataTable* table : opened_here) CloseTable(table, false, false);
    throw;
  }
  // The handles opened for the transaction are held by it, not by a cursor.
  for (TDataTable* table : opened_here) table->Close(false);
}

void TDataDirectory::StartTableTransactions() {
  std::vector<TDataTable*> started;
  try {
    for (TDataTable* table : transaction_tables_) {
      table->StartTransaction();
      started.push_back(table);
    }
  } catch (...) {
    // Only the tables already started are rolled back; the one that threw and those after it never
    // began.
    for (TDataTable* table : started) table->RollbackTransaction();
    // The kind is read before EndTransactionState clears it: only an unrestricted transaction took
    // the database transaction lock, so only it gives that lock back.
    const bool restricted = restricted_transaction_;
    EndTransactionState();
    if (!restricted) Locks().UnlockDatabaseForTransaction();
    throw;
  }
}

void TDataDirectory::Commit(bool force_flush, bool end) {
  std::lock_guard guard(session_.SessionLock());
  if (!in_transaction_) return;
  if (session_.Remote()) {
    ServerPort().Commit(*this, end, force_flush);
    if (end) SetTransactionState(false, false);
    return;
  }
  if (!restricted_transaction_) {
    // The database write lock spans every table's commit and is released even when one throws; the
    // transaction then stays open, as end was not applied.
    Locks().WriteLockDatabase();
    try {
      for (TDataTable* table : transaction_tables_) table->CommitTransaction(force_flush, end);
    } catch (...) {
      Locks().WriteUnlockDatabase();
      throw;
    }
    Locks().WriteUnlockDatabase();
    if (end) Locks().UnlockDatabaseForTransaction();
  } else {
    for (TDataTable* table : transaction_tables_) table->CommitTransaction(force_flush, end);
  }
  // Ending a restricted transaction needs no database unlock, as it never took the database lock.
  if (end) EndTransactionState();
}

void TDataDirectory::Rollback() {
  std::lock_guard guard(session_.SessionLock());
  if (!in_transaction_) return;
  if (session_.Remote()) {
    // The local state is cleared before the server call, so a failing server request still leaves
    // this directory outside the transaction.
    SetTransactionState(false, false);
    ServerPort().Rollback(*this);
    return;
  }
  for (TDataTable* table : transaction_tables_) table->RollbackTransaction();
  const bool restricted = restricted_transaction_;
  EndTransactionState();
  if (!restricted) Locks().UnlockDatabaseForTransaction();
}

// Clears the transaction and frees the handles only the transaction held.
void TDataDirectory::EndTransactionState() {
  SetTransactionState(false, false);
  // Moved out first so the handles freed below are no longer listed; clear makes the moved-from
  // vector empty for certain.
  const std::vector<TDataTable*> ended = std::move(transaction_tables_);
  transaction_tables_.clear();
  for (TDataTable* table : ended) {
    // Handles still used by cursors, or in another transaction, and shared handles in kept-open
    // mode, survive the transaction.
    if (table->UseCount() > 0 || table->InTransaction()) continue;
    if (keep_tables_open_ && !table->Exclusive()) continue;
    bool found = false;
    // Looked up by name to get the list position for erase; a handle no longer listed is skipped,
    // never touched.
    auto at = TablePosition(table->Name(), found);
    if (!found) continue;
    table->Close(true);
    tables_.erase(at);
  }
}

}  // namespace kiln
