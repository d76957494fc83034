// TKilnDBDataSet: an engine data set that finds its database and session by name.
//
// DatabaseName names a database component of the session named SessionName (empty:
// the default session); a name no component carries gets a temporary database from
// the session (a path names its directory). "\" in DatabaseName reads as "/".
// Both change only while the data set is closed ("Cannot perform this operation on
// an open dataset"); DatabaseName also not while the data set holds its database
// ("Cannot perform this operation on an open database").
//
// The database is held for reasons (bits 0..15: an open cursor, a test, reading
// definitions while closed); the first reason acquires it from the session and
// registers the data set with it, the last unregisters and releases it.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "access/kiln_data_set.h"

namespace kiln {

class TKilnDatabase;
class TKilnSession;

class TKilnDBDataSet : public TKilnDataSet {
 public:
  explicit TKilnDBDataSet(std::string name = "");
  ~TKilnDBDataSet() override;

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(const std::string& name);
  // The owner shared with a session that names itself (AutoSessionName).
  const void* Owner() const { return owner_; }
  void SetOwner(const void* owner) { owner_ = owner; }

  // The database while held, else nullptr.
  TKilnDatabase* Database() const { return database_; }
  // The session SessionName names ("Session name '%s' is not valid").
  TKilnSession& DBSession() const;

 protected:
  void HoldDatabase(int reason, bool on) override;
  bool HoldsDatabase() const { return hold_reasons_ != 0; }
  void CheckClosed() const;
  // The field and index definitions no longer describe the named table.
  virtual void DefinitionsStale() {}

 private:
  void AcquireDatabase();
  void ReleaseDatabase();

  std::string database_name_;
  std::string session_name_;
  const void* owner_ = nullptr;
  std::uint16_t hold_reasons_ = 0;
  TKilnDatabase* database_ = nullptr;
};

}  // namespace kiln
