/*
 * Implements the named-database data set, which registers itself with the engine for its whole
 * life. It holds its database only while at least one hold-reason bit is set. HoldDatabase keeps a
 * 16-bit mask: setting the first bit acquires the database from the session and registers the data
 * set as its client, and clearing the last bit undoes both. The name setters require a closed data
 * set and then report DefinitionsStale.
 */
#include "access/kiln_db_data_set.h"

#include "access/kiln_database.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_path.h"
#include "access/kiln_session.h"

namespace kiln {

TKilnDBDataSet::TKilnDBDataSet(std::string name) : TKilnDataSet(std::move(name)) {
  TKilnEngine::Instance().AddDataSet(*this);
}

TKilnDBDataSet::~TKilnDBDataSet() {
  TKilnEngine::Instance().RemoveDataSet(*this);
  // Closed by the concrete data set; a hold for another reason ends here.
  if (database_ != nullptr) {
    // The mask is zeroed so that whatever holds remain end with a single release.
    hold_reasons_ = 0;
    ReleaseDatabase();
  }
}

void TKilnDBDataSet::CheckClosed() const {
  if (Active()) RaiseError("Cannot perform this operation on an open dataset");
}

void TKilnDBDataSet::SetDatabaseName(const std::string& name) {
  const std::string normalised = ForwardSlashes(name);
  if (normalised == database_name_) return;
  CheckClosed();
  // A database held for a reason other than an open cursor, such as reading definitions, still
  // blocks a rename.
  if (HoldsDatabase()) RaiseError("Cannot perform this operation on an open database");
  database_name_ = normalised;
  DefinitionsStale();
}

void TKilnDBDataSet::SetSessionName(const std::string& name) {
  if (name == session_name_) return;
  CheckClosed();
  session_name_ = name;
  DefinitionsStale();
}

TKilnSession& TKilnDBDataSet::DBSession() const { return TKilnSession::SessionNamed(session_name_); }

void TKilnDBDataSet::HoldDatabase(int reason, bool on) {
  // Each reason maps to one bit; for example, reason 3 gives 0x0008. Reasons are expected to be in
  // 0..15.
  const auto bit = static_cast<std::uint16_t>(1u << reason);
  if (on) {
    // Acquiring before setting the bit means a failed acquire leaves the mask at zero.
    if (hold_reasons_ == 0) AcquireDatabase();
    hold_reasons_ |= bit;
    return;
  }
  // Clearing a reason that is not held does nothing, so the database is never released twice.
  if ((hold_reasons_ & bit) == 0) return;
  hold_reasons_ &= static_cast<std::uint16_t>(~bit);
  if (hold_reasons_ == 0) ReleaseDatabase();
}

// A database component loaded before its session got its name still sits with the
// default session: it moves to the session this data set names first.
void TKilnDBDataSet::AcquireDatabase() {
  TKilnSession& session = DBSession();
  TKilnSession* default_session = TKilnSession::FindSession("");
  if (&session != default_session) {
    if (TKilnDatabase* stray = default_session->FindDatabase(database_name_)) {
      // Only a database that is unconnected and not temporary is moved; a connected one stays
      // where it is.
      if (!stray->Temporary() && !stray->Connected()) stray->JoinSession(session);
    }
  }
  TKilnDatabase& database = session.AcquireDatabase(database_name_);
  database.RegisterClient(*this);
  // database_ is set only after the session and the registration have both succeeded.
  database_ = &database;
}

void TKilnDBDataSet::ReleaseDatabase() {
  TKilnDatabase* database = database_;
  // database_ is cleared first, so Database() already returns nullptr while the client is
  // unregistered and released.
  database_ = nullptr;
  database->UnregisterClient(*this);
  database->Session().ReleaseDatabase(*database);
}

}  // namespace kiln
