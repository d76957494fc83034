// The engine events of record modification: the before- and after-triggers of each
// change and the error event that decides what a failed change leads to.
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"

namespace kiln {

namespace {

// Marks the session as inside an engine event for the guard's lifetime.
class TEngineEventScope {
 public:
  // Entering in the constructor and leaving in the destructor keeps the two calls paired even when
  // the hook throws, so the session is never left marked as inside an event.
  explicit TEngineEventScope(TDataSession& session) : session_(session) { session_.EnterEngineEvent(); }
  ~TEngineEventScope() { session_.LeaveEngineEvent(); }
  TEngineEventScope(const TEngineEventScope&) = delete;
  TEngineEventScope& operator=(const TEngineEventScope&) = delete;

 private:
  TDataSession& session_;
};

// Maps a trigger kind to its hook. AfterDelete, and any value outside the listed cases, falls
// through to the after-delete hook.
const TTriggerHook& TriggerOf(const TEngineHooks& hooks, TTriggerKind kind) {
  switch (kind) {
    case TTriggerKind::BeforeInsert: return hooks.before_insert_trigger;
    case TTriggerKind::AfterInsert: return hooks.after_insert_trigger;
    case TTriggerKind::BeforeUpdate: return hooks.before_update_trigger;
    case TTriggerKind::AfterUpdate: return hooks.after_update_trigger;
    case TTriggerKind::BeforeDelete: return hooks.before_delete_trigger;
    case TTriggerKind::AfterDelete: break;
  }
  return hooks.after_delete_trigger;
}

// Maps an operation to its error hook. Delete, and any unlisted value, gets on_delete_error.
const TRecordErrorHook& ErrorEventOf(const TEngineHooks& hooks, TModifyOperation operation) {
  switch (operation) {
    case TModifyOperation::Insert: return hooks.on_insert_error;
    case TModifyOperation::Update: return hooks.on_update_error;
    case TModifyOperation::Delete: break;
  }
  return hooks.on_delete_error;
}

}  // namespace

void TDataCursor::FireTrigger(TTriggerKind kind, std::int32_t number, std::span<const std::uint8_t> old_record,
                              std::span<std::uint8_t> new_record) {
  // While engine_internal_ is set, no trigger runs. An unset hook also makes the call a no-op.
  if (engine_internal_) return;
  const TTriggerHook& trigger = TriggerOf(table_->Engine().Hooks(), kind);
  if (!trigger) return;
  TDataSession& session = table_->Directory().Session();
  // The modify code passes an empty old_record for inserts and an empty new_record for deletes.
  // new_record is writable, so a before-trigger can change the values that will then be written.
  TTriggerEvent event{kind, session, TableName(), number, old_record, new_record, &Data().Fields(), &table_->Directory()};
  TEngineEventScope scope(session);
  trigger(event);
}

void TDataCursor::RunWithErrorEvent(TModifyOperation operation, std::span<const std::uint8_t> buffer,
                                    std::int32_t number, const std::function<void()>& attempt) {
  // Repeats the attempt until it succeeds, the hook answers Abort (the error is swallowed), or the
  // hook gives any answer other than Retry (the original exception is rethrown).
  for (;;) {
    try {
      attempt();
      return;
    } catch (const std::exception& error) {
      // The attempt's sections and locks are released by now.
      const TRecordErrorHook& event = ErrorEventOf(table_->Engine().Hooks(), operation);
      // Only std::exception errors reach the hook; other exception types pass through untouched.
      // An internal cursor, or one without a hook, rethrows at once.
      if (engine_internal_ || !event) throw;
      TDataSession& session = table_->Directory().Session();
      TErrorResponse response;
      {
        TEngineEventScope scope(session);
        response = event(TRecordErrorEvent{operation, session, TableName(), error, buffer.first(RecordSize()),
                                           number, &Data().Fields(), &table_->Directory()});
      }
      if (response == TErrorResponse::Abort) return;
      // The bare throw rethrows the caught exception with its original dynamic type.
      if (response != TErrorResponse::Retry) throw;
    }
  }
}

}  // namespace kiln
