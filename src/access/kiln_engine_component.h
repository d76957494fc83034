// TKilnEngine: the engine component, one per process. It wraps the storage
// engine object (TDataEngine), holds the engine settings the application may
// change, keeps the list of session components, and starts and stops the engine.
//
// Usage: the process-wide engine exists from the first use of
// TKilnEngine::Instance(), together with the default session "Default"; sessions
// activate it on demand, so most programs never touch it. Settings are changed
// through the getter/setter pairs (SetLockFileName, SetTableDataExtension, ...) while
// the engine is inactive; SetActive(true) starts it. A component that wants an
// engine of its own calls AddReference() (the same instance comes back, counted)
// and ReleaseReference() when it goes; a third live reference fails.
//
// Rules: setters of settings fail with "Cannot perform this operation when the
// engine is active" when they would change a value of an active engine (assigning
// the current value never fails). Exempt: Active, EngineVersion (assignments are
// ignored), Functions, FilterRecordCounts and the events. An extension assigned
// without a leading "." gets one. Buffer sizes and counts below their minimum are
// raised to it; TableFilterIndexThreshold ignores values above 100 and
// TableMaxReadLockCount ignores 0.
//
// Events: OnStartup / OnShutdown run around activation. The engine hooks
// (encryption, compression, text-index filters, custom functions) and the record
// triggers and error events go through call-throughs installed in the engine
// object when the component is made: an unassigned event leaves the engine's own
// behaviour. Events may be assigned while the engine is active.
//
// Custom functions: Functions (kiln_functions.h) declares them; filter expressions
// of every session call them by name. OnCustomFunction computes a call: it gets the
// function's name, the arguments as parameters (named and typed as declared, Null
// for NULL) and sets the result, which starts as Null; a result the declared type
// cannot take fails with "Invalid value for function '%s'". Without the event every
// call gives NULL. What the event throws ends the evaluation (the navigation or
// filter change that evaluated) with that error. Functions may change at any time:
// a filter calls each function as it is declared at that moment; one that is gone,
// or now has another result type or number of parameters, fails the filter's
// evaluation with the filter error 10051 ("Invalid expression <name> found in
// filter expression"). A filter made again follows the new declaration.
//
// Activation: OnStartup, then the engine object starts with the settings.
// Deactivation: every session is deactivated (last made first), the engine object
// stops, OnShutdown follows. The server engine type starts the engine alone: this
// build has no listeners of its own.
//
// Thread-safety: the session list, the automatic session numbers and the reference
// count are guarded by the engine lock (server threads may create and find
// sessions); events are swapped atomically, so the engine may call them from any
// thread. Settings and activation belong to one thread.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/kiln_functions.h"
#include "access/kiln_record.h"
#include "access/params.h"
#include "access/variant.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_directory.h"

namespace kiln {

class TKilnSession;
class TKilnDatabase;
class TKilnDBDataSet;

enum TKilnEngineType : std::uint8_t { etClient = 0, etServer = 1 };

inline constexpr char kKilnEngineVersion[] = "4.26 Build 3";

// Settings of a server engine; only kept (this build runs no server of its own).
struct TKilnServerSettings {
  std::string name = "KILNSRVR";
  std::string description = "Kiln Database Server";
  std::string main_address;
  std::uint16_t main_port = 12005;
  std::int32_t main_thread_cache_size = 10;
  std::string admin_address;
  std::uint16_t admin_port = 12006;
  std::int32_t admin_thread_cache_size = 1;
  bool encrypted_only = false;
  std::string encryption_password = "quillberrow";
  std::string config_file_name = "kilnsrvr.scf";
  std::string config_password = "quillberrow";
  bool operator==(const TKilnServerSettings&) const = default;
};

class TKilnEngine;
using TKilnEngineNotifyEvent = std::function<void(TKilnEngine&)>;
// A record trigger: the session and database components the change runs in (null
// when none is found: the engine's own sessions), the table, and the record (the new
// one for inserts and updates, writable in the before-triggers; the old one for
// deletes).
using TKilnTriggerEvent = std::function<void(TKilnEngine& engine, TKilnSession* session, TKilnDatabase* database,
                                             const std::string& table, TKilnRecord& current_record)>;
// One call of a custom function: `params` holds the arguments; the handler sets
// `result` (Null: NULL).
using TKilnCustomFunctionEvent = std::function<void(TKilnEngine& engine, const std::string& function_name,
                                                    const TParams& params, TVariant& result)>;
// A change that failed: the handler sets `response` (raise, abort silently, retry).
using TKilnRecordErrorEvent =
    std::function<void(TKilnEngine& engine, TKilnSession* session, TKilnDatabase* database, const std::string& table,
                       TKilnRecord& current_record, const std::exception& error, TErrorResponse& response)>;

class TKilnEngine {
 public:
  // Upper bound of automatic session numbers.
  static constexpr std::size_t kMaxAutoSessions = 4096;

  // The process-wide engine, made at first use with the default session "Default".
  static TKilnEngine& Instance();
  // A component's reference to the engine: the same instance, counted. The process
  // holds the first reference; a third raises "An engine component already exists".
  static TKilnEngine& AddReference();
  // Gives a component's reference back; the last deactivates the engine.
  static void ReleaseReference();
  int ReferenceCount() const;

  TKilnEngine(const TKilnEngine&) = delete;
  TKilnEngine& operator=(const TKilnEngine&) = delete;
  ~TKilnEngine();

  TDataEngine& Core() { return core_; }
  TKilnSession& DefaultSession() const { return *default_session_; }

  // ---- Activation
  bool Active() const { return core_.Active(); }
  void SetActive(bool active);

  // ---- Settings
  std::string EngineVersion() const { return kKilnEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  TKilnEngineType EngineType() const;
  void SetEngineType(TKilnEngineType type);
  const std::string& EngineSignature() const { return signature_; }
  void SetEngineSignature(const std::string& signature);
  bool LargeFileSupport() const { return settings_.large_file_support; }
  void SetLargeFileSupport(bool on) { Change(settings_.large_file_support, on); }
  // Whether record counts of filtered tables count only the visible records.
  bool FilterRecordCounts() const { return filter_record_counts_; }
  void SetFilterRecordCounts(bool on) { filter_record_counts_ = on; }
  const std::string& LockFileName() const { return settings_.lock_file_name; }
  void SetLockFileName(const std::string& name) { Change(settings_.lock_file_name, name); }

  std::int32_t MaxTableDataBufferSize() const { return settings_.max_table_data_buffer_size; }
  void SetMaxTableDataBufferSize(std::int32_t v) { Change(settings_.max_table_data_buffer_size, AtLeast(v, 8192)); }
  std::int32_t MaxTableDataBufferCount() const { return settings_.max_table_data_buffer_count; }
  void SetMaxTableDataBufferCount(std::int32_t v) { Change(settings_.max_table_data_buffer_count, AtLeast(v, 16)); }
  std::int32_t MaxTableIndexBufferSize() const { return settings_.max_table_index_buffer_size; }
  void SetMaxTableIndexBufferSize(std::int32_t v) { Change(settings_.max_table_index_buffer_size, AtLeast(v, 32768)); }
  std::int32_t MaxTableIndexBufferCount() const { return settings_.max_table_index_buffer_count; }
  void SetMaxTableIndexBufferCount(std::int32_t v) { Change(settings_.max_table_index_buffer_count, AtLeast(v, 8)); }
  std::int32_t MaxTableBlobBufferSize() const { return settings_.max_table_blob_buffer_size; }
  void SetMaxTableBlobBufferSize(std::int32_t v) { Change(settings_.max_table_blob_buffer_size, AtLeast(v, 8192)); }
  std::int32_t MaxTableBlobBufferCount() const { return settings_.max_table_blob_buffer_count; }
  void SetMaxTableBlobBufferCount(std::int32_t v) { Change(settings_.max_table_blob_buffer_count, AtLeast(v, 32)); }

  const std::string& TableDataExtension() const { return settings_.table_data_extension; }
  void SetTableDataExtension(const std::string& e) { ChangeExtension(settings_.table_data_extension, e); }
  const std::string& TableIndexExtension() const { return settings_.table_index_extension; }
  void SetTableIndexExtension(const std::string& e) { ChangeExtension(settings_.table_index_extension, e); }
  const std::string& TableBlobExtension() const { return settings_.table_blob_extension; }
  void SetTableBlobExtension(const std::string& e) { ChangeExtension(settings_.table_blob_extension, e); }
  const std::string& TableDataBackupExtension() const { return settings_.table_data_backup_extension; }
  void SetTableDataBackupExtension(const std::string& e) { ChangeExtension(settings_.table_data_backup_extension, e); }
  const std::string& TableIndexBackupExtension() const { return settings_.table_index_backup_extension; }
  void SetTableIndexBackupExtension(const std::string& e) { ChangeExtension(settings_.table_index_backup_extension, e); }
  const std::string& TableBlobBackupExtension() const { return settings_.table_blob_backup_extension; }
  void SetTableBlobBackupExtension(const std::string& e) { ChangeExtension(settings_.table_blob_backup_extension, e); }
  const std::string& TableDataUpgradeExtension() const { return settings_.table_data_upgrade_extension; }
  void SetTableDataUpgradeExtension(const std::string& e) { ChangeExtension(settings_.table_data_upgrade_extension, e); }
  const std::string& TableIndexUpgradeExtension() const { return settings_.table_index_upgrade_extension; }
  void SetTableIndexUpgradeExtension(const std::string& e) { ChangeExtension(settings_.table_index_upgrade_extension, e); }
  const std::string& TableBlobUpgradeExtension() const { return settings_.table_blob_upgrade_extension; }
  void SetTableBlobUpgradeExtension(const std::string& e) { ChangeExtension(settings_.table_blob_upgrade_extension, e); }
  const std::string& TableDataTempExtension() const { return settings_.table_data_temp_extension; }
  void SetTableDataTempExtension(const std::string& e) { ChangeExtension(settings_.table_data_temp_extension, e); }
  const std::string& TableIndexTempExtension() const { return settings_.table_index_temp_extension; }
  void SetTableIndexTempExtension(const std::string& e) { ChangeExtension(settings_.table_index_temp_extension, e); }
  const std::string& TableBlobTempExtension() const { return settings_.table_blob_temp_extension; }
  void SetTableBlobTempExtension(const std::string& e) { ChangeExtension(settings_.table_blob_temp_extension, e); }

  bool CreateTempTablesInDatabase() const { return settings_.create_temp_tables_in_database; }
  void SetCreateTempTablesInDatabase(bool on) { Change(settings_.create_temp_tables_in_database, on); }
  std::int32_t TableFilterIndexThreshold() const { return settings_.table_filter_index_threshold; }
  void SetTableFilterIndexThreshold(std::int32_t percent);
  std::int32_t TableReadLockWaitTime() const { return settings_.table_read_lock_wait_time; }
  void SetTableReadLockWaitTime(std::int32_t ms) { Change(settings_.table_read_lock_wait_time, ms); }
  std::int32_t TableReadLockRetryCount() const { return settings_.table_read_lock_retry_count; }
  void SetTableReadLockRetryCount(std::int32_t n) { Change(settings_.table_read_lock_retry_count, n); }
  std::int32_t TableWriteLockWaitTime() const { return settings_.table_write_lock_wait_time; }
  void SetTableWriteLockWaitTime(std::int32_t ms) { Change(settings_.table_write_lock_wait_time, ms); }
  std::int32_t TableWriteLockRetryCount() const { return settings_.table_write_lock_retry_count; }
  void SetTableWriteLockRetryCount(std::int32_t n) { Change(settings_.table_write_lock_retry_count, n); }
  std::int32_t TableTransLockWaitTime() const { return settings_.table_trans_lock_wait_time; }
  void SetTableTransLockWaitTime(std::int32_t ms) { Change(settings_.table_trans_lock_wait_time, ms); }
  std::int32_t TableTransLockRetryCount() const { return settings_.table_trans_lock_retry_count; }
  void SetTableTransLockRetryCount(std::int32_t n) { Change(settings_.table_trans_lock_retry_count, n); }
  std::int32_t TableMaxReadLockCount() const { return settings_.table_max_read_lock_count; }
  void SetTableMaxReadLockCount(std::int32_t count);

  // Server settings (ServerName, ServerMainPort, ...), as one value.
  const TKilnServerSettings& ServerSettings() const { return server_; }
  void SetServerSettings(const TKilnServerSettings& settings);
  // ServerConfigFileName takes the extension ".scf" when it has none.
  void SetServerConfigFileName(const std::string& name);

  // The settings the engine object starts with.
  const TEngineSettings& Settings() const { return settings_; }

  // ---- Custom functions (may change while the engine is active)
  TKilnFunctions Functions() const { return functions_.load()->functions; }
  // Checks every function (the rules of kiln_functions.h) before any takes effect.
  void SetFunctions(const TKilnFunctions& functions);

  // ---- Events
  void SetOnStartup(TKilnEngineNotifyEvent e) { on_startup_ = std::move(e); }
  void SetOnShutdown(TKilnEngineNotifyEvent e) { on_shutdown_ = std::move(e); }
  // Encryption, compression and text-index hooks, triggers and error events, in the
  // engine's own signatures (engine/base/engine_hooks.h). An empty member leaves the
  // engine's behaviour.
  TEngineHooks Events() const { return *events_.load(); }
  void SetEvents(const TEngineHooks& events);
  void SetOnCryptoInit(decltype(TEngineHooks::crypto_init) e) { SetEvent(&TEngineHooks::crypto_init, std::move(e)); }
  void SetOnEncryptBlock(decltype(TEngineHooks::encrypt_block) e) {
    SetEvent(&TEngineHooks::encrypt_block, std::move(e));
  }
  void SetOnDecryptBlock(decltype(TEngineHooks::decrypt_block) e) {
    SetEvent(&TEngineHooks::decrypt_block, std::move(e));
  }
  void SetOnCryptoReset(decltype(TEngineHooks::crypto_reset) e) { SetEvent(&TEngineHooks::crypto_reset, std::move(e)); }
  void SetOnCompress(decltype(TEngineHooks::compress) e) { SetEvent(&TEngineHooks::compress, std::move(e)); }
  void SetOnDecompress(decltype(TEngineHooks::decompress) e) { SetEvent(&TEngineHooks::decompress, std::move(e)); }
  void SetOnTextIndexFilter(decltype(TEngineHooks::text_index_filter) e) {
    SetEvent(&TEngineHooks::text_index_filter, std::move(e));
  }
  void SetOnTextIndexTokenFilter(decltype(TEngineHooks::token_filter) e) {
    SetEvent(&TEngineHooks::token_filter, std::move(e));
  }
  void SetOnCustomFunction(TKilnCustomFunctionEvent e);
  void SetBeforeInsertTrigger(TKilnTriggerEvent e) { SetTrigger(&TEngineHooks::before_insert_trigger, std::move(e)); }
  void SetAfterInsertTrigger(TKilnTriggerEvent e) { SetTrigger(&TEngineHooks::after_insert_trigger, std::move(e)); }
  void SetBeforeUpdateTrigger(TKilnTriggerEvent e) { SetTrigger(&TEngineHooks::before_update_trigger, std::move(e)); }
  void SetAfterUpdateTrigger(TKilnTriggerEvent e) { SetTrigger(&TEngineHooks::after_update_trigger, std::move(e)); }
  void SetBeforeDeleteTrigger(TKilnTriggerEvent e) { SetTrigger(&TEngineHooks::before_delete_trigger, std::move(e)); }
  void SetAfterDeleteTrigger(TKilnTriggerEvent e) { SetTrigger(&TEngineHooks::after_delete_trigger, std::move(e)); }
  void SetOnInsertError(TKilnRecordErrorEvent e) { SetErrorEvent(&TEngineHooks::on_insert_error, std::move(e)); }
  void SetOnUpdateError(TKilnRecordErrorEvent e) { SetErrorEvent(&TEngineHooks::on_update_error, std::move(e)); }
  void SetOnDeleteError(TKilnRecordErrorEvent e) { SetErrorEvent(&TEngineHooks::on_delete_error, std::move(e)); }

  // ---- Sessions (used by TKilnSession)
  // Under the engine lock: the first session in creation order whose name equals
  // `name` without regard to case; nullptr when none.
  TKilnSession* FindSession(const std::string& name) const;
  std::vector<TKilnSession*> Sessions() const;
  void AddSession(TKilnSession& session);
  void RemoveSession(TKilnSession& session);
  // Every table data set, for automatic session names (used by TKilnDBDataSet).
  void AddDataSet(TKilnDBDataSet& data_set);
  void RemoveDataSet(TKilnDBDataSet& data_set);
  std::vector<TKilnDBDataSet*> DataSets() const;
  // The lowest free automatic session number (taken), or -1 when none is free.
  int TakeAutoSessionNumber();
  void FreeAutoSessionNumber(int number);
  std::recursive_mutex& Lock() const { return lock_; }

 private:
  TKilnEngine();

  template <typename T>
  void Change(T& setting, const T& value) {
    if (setting == value) return;
    CheckInactive();
    setting = value;
  }
  static std::int32_t AtLeast(std::int32_t value, std::int32_t minimum) { return value < minimum ? minimum : value; }
  void ChangeExtension(std::string& setting, const std::string& extension);
  void CheckInactive() const;
  void InstallCallThroughs();
  TTriggerHook TriggerCallThrough(TKilnTriggerEvent event);
  TRecordErrorHook ErrorCallThrough(TKilnRecordErrorEvent event);
  TCustomFunctionHook CustomFunctionCallThrough(TKilnCustomFunctionEvent event);
  // The session component of an engine session, and its database component on a
  // directory; nullptr when there is none.
  TKilnSession* SessionOf(const TDataSession& core) const;
  static TKilnDatabase* DatabaseOf(const TKilnSession* session, const TDataDirectory* directory);
  void ChangeEvents(const std::function<void(TEngineHooks&)>& change);
  template <typename Hook>
  void SetEvent(Hook TEngineHooks::*slot, Hook event) {
    ChangeEvents([&](TEngineHooks& hooks) { hooks.*slot = std::move(event); });
  }
  void SetTrigger(TTriggerHook TEngineHooks::*slot, TKilnTriggerEvent event);
  void SetErrorEvent(TRecordErrorHook TEngineHooks::*slot, TKilnRecordErrorEvent event);
  void Shutdown();

  friend struct TKilnEngineHolder;

  mutable std::recursive_mutex lock_;
  TDataEngine core_;
  TEngineSettings settings_;
  std::string signature_;
  TKilnServerSettings server_;
  std::atomic<bool> filter_record_counts_{true};
  std::atomic<std::shared_ptr<const TEngineHooks>> events_;
  // Functions and the engine's declarations of them, swapped as one.
  struct TFunctionTable {
    TKilnFunctions functions;
    std::vector<std::shared_ptr<const TCustomFunction>> declarations;
  };
  std::atomic<std::shared_ptr<const TFunctionTable>> functions_;
  std::mutex events_change_lock_;
  TKilnEngineNotifyEvent on_startup_, on_shutdown_;
  std::vector<TKilnSession*> sessions_;
  std::vector<TKilnDBDataSet*> data_sets_;
  std::bitset<kMaxAutoSessions> auto_numbers_;
  int references_ = 1;
  std::unique_ptr<TKilnSession> default_session_;
};

}  // namespace kiln
