/*
 * Implements the process-wide engine. A holder creates it on the first Instance() call together
 * with its "Default" session, and a reference count allows at most two engine components.
 * Activation passes the settings and signature to the core and starts it; deactivation deactivates
 * the sessions newest first and then stops the core. The core receives one fixed set of
 * call-through hooks at construction. Each hook reads an atomically loaded snapshot of the user
 * events (events_), which are replaced whole by copy-on-write, and the custom-function table is
 * swapped the same way. The sessions, data sets and auto session numbers are kept in lists guarded
 * by lock_.
 */
#include "access/kiln_engine_component.h"

#include <algorithm>

#include "access/database_error.h"
#include "access/kiln_base_data_set.h"
#include "access/kiln_database.h"
#include "access/kiln_field_values.h"
#include "access/kiln_record.h"
#include "access/kiln_session.h"
#include "engine/base/cipher_context.h"
#include "engine/base/zlib_compression.h"
#include "engine/table/custom_function.h"
#include "platform/ansi_text.h"

namespace kiln {

namespace {

constexpr char kEngineActiveMessage[] = "Cannot perform this operation when the engine is active";

}  // namespace

// The process-wide engine. It is never freed: components that outlive the holder
// (other objects of static storage) still find it, deactivated.
struct TKilnEngineHolder {
  TKilnEngine* engine;
  TKilnEngineHolder() : engine(new TKilnEngine) {
    // The default session is made together with the engine, before any component can look it up.
    engine->default_session_ = std::make_unique<TKilnSession>("Default", *engine);
  }
  ~TKilnEngineHolder() { engine->Shutdown(); }
};

TKilnEngine& TKilnEngine::Instance() {
  static TKilnEngineHolder holder;
  return *holder.engine;
}

TKilnEngine& TKilnEngine::AddReference() {
  TKilnEngine& engine = Instance();
  std::lock_guard guard(engine.lock_);
  // Two references are allowed; a third call throws and leaves the count unchanged.
  if (engine.references_ >= 2) throw EDatabaseError("An engine component already exists");
  ++engine.references_;
  return engine;
}

void TKilnEngine::ReleaseReference() {
  TKilnEngine& engine = Instance();
  int left;
  {
    std::lock_guard guard(engine.lock_);
    // An extra release is ignored.
    if (engine.references_ == 0) return;
    left = --engine.references_;
  }
  // Shutdown runs outside the lock, because deactivating calls Sessions(), which takes lock_
  // again.
  if (left == 0) engine.Shutdown();
}

int TKilnEngine::ReferenceCount() const {
  std::lock_guard guard(lock_);
  return references_;
}

TKilnEngine::TKilnEngine()
    : events_(std::make_shared<const TEngineHooks>()), functions_(std::make_shared<const TFunctionTable>()) {
  InstallCallThroughs();
}

TKilnEngine::~TKilnEngine() = default;

void TKilnEngine::Shutdown() {
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // Nobody is left to report to at the end of the process.
  }
}

void TKilnEngine::CheckInactive() const {
  if (Active()) throw EDatabaseError(kEngineActiveMessage);
}

// ---- Activation

void TKilnEngine::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    // The startup handler runs before the settings are passed on, so changes it makes take effect
    // on this start.
    if (on_startup_) on_startup_(*this);
    core_.SetSettings(settings_);
    core_.SetSignature(signature_);
    core_.Start();
    return;
  }
  std::vector<TKilnSession*> sessions = Sessions();
  // Sessions are deactivated in reverse order of registration, and all of them before the core
  // stops.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
  core_.Stop();
  if (on_shutdown_) on_shutdown_(*this);
}

// ---- Settings

TKilnEngineType TKilnEngine::EngineType() const {
  return settings_.engine_type == TEngineType::Server ? etServer : etClient;
}

void TKilnEngine::SetEngineType(TKilnEngineType type) {
  Change(settings_.engine_type, type == etServer ? TEngineType::Server : TEngineType::Client);
}

void TKilnEngine::SetEngineSignature(const std::string& signature) { Change(signature_, signature); }

void TKilnEngine::ChangeExtension(std::string& setting, const std::string& extension) {
  // A leading dot is added when missing: "db" becomes ".db", while an empty extension stays empty.
  Change(setting, extension.empty() || extension.front() == '.' ? extension : "." + extension);
}

void TKilnEngine::SetTableFilterIndexThreshold(std::int32_t percent) {
  // Values outside 0..100 are ignored without an error; for example, 150 changes nothing.
  if (percent < 0 || percent > 100) return;
  Change(settings_.table_filter_index_threshold, percent);
}

void TKilnEngine::SetTableMaxReadLockCount(std::int32_t count) {
  // Only zero is ignored; a negative count is stored.
  if (count == 0) return;
  Change(settings_.table_max_read_lock_count, count);
}

void TKilnEngine::SetServerSettings(const TKilnServerSettings& settings) { Change(server_, settings); }

void TKilnEngine::SetServerConfigFileName(const std::string& name) {
  TKilnServerSettings settings = server_;
  const std::size_t slash = name.find_last_of('/');
  // A dot is looked for only after the last slash, so "dir.v/conf" becomes "dir.v/conf.scf" while
  // "conf.ini" is kept as it is.
  const bool has_extension = name.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  settings.config_file_name = name.empty() || has_extension ? name : name + ".scf";
  SetServerSettings(settings);
}

// ---- Events

void TKilnEngine::ChangeEvents(const std::function<void(TEngineHooks&)>& change) {
  std::lock_guard guard(events_change_lock_);
  // The current hooks are copied, changed and then published; a hook call that already holds the
  // old snapshot keeps it alive. events_change_lock_ serialises writers so that two concurrent
  // changes cannot lose one.
  auto events = std::make_shared<TEngineHooks>(*events_.load());
  change(*events);
  events_.store(std::move(events));
}

void TKilnEngine::SetEvents(const TEngineHooks& events) {
  ChangeEvents([&](TEngineHooks& current) { current = events; });
}

// ---- Custom functions

void TKilnEngine::SetFunctions(const TKilnFunctions& functions) {
  auto table = std::make_shared<TFunctionTable>();
  for (int i = 0; i < functions.Count(); ++i) {
    table->functions.Add(functions[i]);
    // Declarations are built once per table, so find_custom_function only compares names.
    table->declarations.push_back(std::make_shared<const TCustomFunction>(functions[i].Declaration()));
  }
  functions_.store(std::move(table));
}

TCustomFunctionHook TKilnEngine::CustomFunctionCallThrough(TKilnCustomFunctionEvent event) {
  // An empty event gives an empty hook, so the call-through behaves as if no hook were set.
  if (!event) return {};
  return [this, event = std::move(event)](const TCustomFunction& function, std::span<const std::uint8_t> arguments,
                                          std::span<std::uint8_t> result) {
    TParams params;
    for (const TFieldDefinition& parameter : function.parameters) {
      TParam& param = params.Add(parameter.name);
      param.SetDataType(FieldTypeOfDescriptor(parameter));
      param.SetParamType(ptInput);
      TVariant value;
      // An argument that cannot be read leaves its parameter without a value.
      if (ReadRecordValue(parameter, arguments, value)) param.SetValue(value);
    }
    TVariant value;
    event(*this, function.name, params, value);
    try {
      // A result the field cannot hold becomes a database error that names the function.
      WriteRecordValue(function.result, result, value);
    } catch (const EConvertError&) {
      throw EDatabaseError("Invalid value for function '" + function.name + "'");
    }
  };
}

void TKilnEngine::SetOnCustomFunction(TKilnCustomFunctionEvent e) {
  TCustomFunctionHook hook = CustomFunctionCallThrough(std::move(e));
  ChangeEvents([&](TEngineHooks& hooks) { hooks.custom_function = std::move(hook); });
}

// ---- Record triggers and error events, with the record as a data set

TKilnSession* TKilnEngine::SessionOf(const TDataSession& core) const {
  std::lock_guard guard(lock_);
  for (TKilnSession* session : sessions_)
    if (session->Core() == &core) return session;
  return nullptr;
}

TKilnDatabase* TKilnEngine::DatabaseOf(const TKilnSession* session, const TDataDirectory* directory) {
  if (session == nullptr || directory == nullptr) return nullptr;
  for (TKilnDatabase* database : session->Databases())
    if (database->Handle() == directory) return database;
  return nullptr;
}

TTriggerHook TKilnEngine::TriggerCallThrough(TKilnTriggerEvent event) {
  if (!event) return {};
  return [this, event = std::move(event)](TTriggerEvent& trigger) {
    if (trigger.fields == nullptr) return;
    // Before-insert and before-update triggers edit the engine's new record in place. Other kinds
    // see a copy of the new record, or of the old one when the new record is empty, so their
    // changes are discarded.
    const bool before = trigger.kind == TTriggerKind::BeforeInsert || trigger.kind == TTriggerKind::BeforeUpdate;
    // A record the trigger may not change is shown from a copy.
    std::vector<std::uint8_t> copy;
    std::span<std::uint8_t> record = trigger.new_record;
    if (!before) {
      const std::span<const std::uint8_t> shown = trigger.new_record.empty() ? trigger.old_record : trigger.new_record;
      copy.assign(shown.begin(), shown.end());
      record = copy;
    }
    TKilnRecord current(*trigger.fields, record, before, trigger.table);
    // If no registered session owns this core, the session is null and DatabaseOf returns null as
    // well.
    TKilnSession* session = SessionOf(trigger.session);
    event(*this, session, DatabaseOf(session, trigger.directory), trigger.table, current);
  };
}

TRecordErrorHook TKilnEngine::ErrorCallThrough(TKilnRecordErrorEvent event) {
  if (!event) return {};
  return [this, event = std::move(event)](const TRecordErrorEvent& failure) {
    TErrorResponse response = TErrorResponse::Raise;
    // Without field definitions the record cannot be shown, so the error is raised.
    if (failure.fields == nullptr) return response;
    std::vector<std::uint8_t> copy(failure.record.begin(), failure.record.end());
    TKilnRecord current(*failure.fields, copy, false, failure.table);
    TKilnSession* session = SessionOf(failure.session);
    event(*this, session, DatabaseOf(session, failure.directory), failure.table, current, failure.error, response);
    return response;
  };
}

void TKilnEngine::SetTrigger(TTriggerHook TEngineHooks::*slot, TKilnTriggerEvent event) {
  TTriggerHook hook = TriggerCallThrough(std::move(event));
  ChangeEvents([&](TEngineHooks& hooks) { hooks.*slot = std::move(hook); });
}

void TKilnEngine::SetErrorEvent(TRecordErrorHook TEngineHooks::*slot, TKilnRecordErrorEvent event) {
  TRecordErrorHook hook = ErrorCallThrough(std::move(event));
  ChangeEvents([&](TEngineHooks& hooks) { hooks.*slot = std::move(hook); });
}

// The engine object gets one call-through per hook, made while it is still
// inactive; each looks at the event assigned now and, without one, does what the
// engine does without a hook.
void TKilnEngine::InstallCallThroughs() {
  TEngineHooks hooks;
  hooks.crypto_init = [this](TCipherContext& context, std::span<const std::uint8_t> key) {
    auto events = events_.load();
    // Without a user event, the Blowfish routines are used.
    events->crypto_init ? events->crypto_init(context, key) : BlowfishCryptoInit(context, key);
  };
  hooks.encrypt_block = [this](TCipherContext& context, TCipherBlock block) {
    auto events = events_.load();
    events->encrypt_block ? events->encrypt_block(context, block) : BlowfishEncryptBlock(context, block);
  };
  hooks.decrypt_block = [this](TCipherContext& context, TCipherBlock block) {
    auto events = events_.load();
    events->decrypt_block ? events->decrypt_block(context, block) : BlowfishDecryptBlock(context, block);
  };
  hooks.crypto_reset = [this](TCipherContext& context) {
    auto events = events_.load();
    events->crypto_reset ? events->crypto_reset(context) : BlowfishCryptoReset(context);
  };
  // A failed compression is reported by the engine when the hook throws.
  hooks.compress = [this](std::span<const std::uint8_t> data, int level) {
    auto events = events_.load();
    if (events->compress) return events->compress(data, level);
    std::optional<std::vector<std::uint8_t>> result = ZlibCompress(data, level);
    // Throwing is how failure reaches the engine, as the comment above notes.
    if (!result) throw std::runtime_error("compression failed");
    return std::move(*result);
  };
  hooks.decompress = [this](std::span<const std::uint8_t> data) {
    auto events = events_.load();
    if (events->decompress) return events->decompress(data);
    std::optional<std::vector<std::uint8_t>> result = ZlibDecompress(data);
    if (!result) throw std::runtime_error("decompression failed");
    return std::move(*result);
  };
  hooks.text_index_filter = [this](const std::string& table, int field, const std::string& text) {
    auto events = events_.load();
    // std::nullopt means the text is indexed unfiltered.
    return events->text_index_filter ? events->text_index_filter(table, field, text) : std::nullopt;
  };
  hooks.token_filter = [this](const std::string& table, int field, const std::string& word) {
    auto events = events_.load();
    // true is also what the engine does without a hook.
    return events->token_filter ? events->token_filter(table, field, word) : true;
  };
  hooks.find_custom_function = [this](std::string_view name) -> std::shared_ptr<const TCustomFunction> {
    auto table = functions_.load();
    for (const auto& declaration : table->declarations)
      if (SameText(declaration->name, name)) return declaration;
    return nullptr;
  };
  // Without an event the result record stays all null: NULL.
  hooks.custom_function = [this](const TCustomFunction& function, std::span<const std::uint8_t> arguments,
                                 std::span<std::uint8_t> result) {
    auto events = events_.load();
    if (events->custom_function) events->custom_function(function, arguments, result);
  };
  // This factory makes one forwarding lambda per trigger slot, given as a pointer to member.
  // Because each lambda loads the snapshot at call time, a later SetTrigger takes effect without
  // reinstalling hooks in the core.
  auto trigger = [this](TTriggerHook TEngineHooks::*member) {
    return [this, member](TTriggerEvent& event) {
      auto events = events_.load();
      if ((*events).*member) ((*events).*member)(event);
    };
  };
  hooks.before_insert_trigger = trigger(&TEngineHooks::before_insert_trigger);
  hooks.after_insert_trigger = trigger(&TEngineHooks::after_insert_trigger);
  hooks.before_update_trigger = trigger(&TEngineHooks::before_update_trigger);
  hooks.after_update_trigger = trigger(&TEngineHooks::after_update_trigger);
  hooks.before_delete_trigger = trigger(&TEngineHooks::before_delete_trigger);
  hooks.after_delete_trigger = trigger(&TEngineHooks::after_delete_trigger);
  auto error_event = [this](TRecordErrorHook TEngineHooks::*member) {
    return [this, member](const TRecordErrorEvent& event) {
      auto events = events_.load();
      // An unset error event answers Raise.
      return (*events).*member ? ((*events).*member)(event) : TErrorResponse::Raise;
    };
  };
  hooks.on_insert_error = error_event(&TEngineHooks::on_insert_error);
  hooks.on_update_error = error_event(&TEngineHooks::on_update_error);
  hooks.on_delete_error = error_event(&TEngineHooks::on_delete_error);
  core_.SetHooks(std::move(hooks));
}

// ---- Sessions

TKilnSession* TKilnEngine::FindSession(const std::string& name) const {
  std::lock_guard guard(lock_);
  for (TKilnSession* session : sessions_)
    if (SameText(session->SessionName(), name)) return session;
  return nullptr;
}

std::vector<TKilnSession*> TKilnEngine::Sessions() const {
  std::lock_guard guard(lock_);
  // A copy is returned, so callers iterate without holding lock_ and may add or remove sessions
  // meanwhile.
  return sessions_;
}

void TKilnEngine::AddSession(TKilnSession& session) {
  std::lock_guard guard(lock_);
  sessions_.push_back(&session);
}

void TKilnEngine::RemoveSession(TKilnSession& session) {
  std::lock_guard guard(lock_);
  std::erase(sessions_, &session);
}

void TKilnEngine::AddDataSet(TKilnDBDataSet& data_set) {
  std::lock_guard guard(lock_);
  data_sets_.push_back(&data_set);
}

void TKilnEngine::RemoveDataSet(TKilnDBDataSet& data_set) {
  std::lock_guard guard(lock_);
  std::erase(data_sets_, &data_set);
}

std::vector<TKilnDBDataSet*> TKilnEngine::DataSets() const {
  std::lock_guard guard(lock_);
  return data_sets_;
}

int TKilnEngine::TakeAutoSessionNumber() {
  std::lock_guard guard(lock_);
  // The lowest free number is taken; -1 means every number is in use.
  for (std::size_t n = 0; n < auto_numbers_.size(); ++n) {
    if (auto_numbers_.test(n)) continue;
    auto_numbers_.set(n);
    return static_cast<int>(n);
  }
  return -1;
}

void TKilnEngine::FreeAutoSessionNumber(int number) {
  std::lock_guard guard(lock_);
  // Numbers outside the bitset's range, including -1, are ignored.
  if (number >= 0 && static_cast<std::size_t>(number) < auto_numbers_.size()) auto_numbers_.reset(number);
}

}  // namespace kiln
