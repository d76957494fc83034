// TEngineHooks: the replaceable steps of encryption and compression, the text-index
// callbacks, the custom functions, and the triggers and error events of record
// modification.
//
// Each hook is a callable bound to its receiver; an empty hook means the engine's own
// step runs (Blowfish in CBC mode, zlib). A compress hook returns the compressed
// bytes, a decompress hook the original bytes; either may throw, which the engine
// reports as its compression or decompression failure.
//
// Text index: the text filter may replace the whole text of a field before its words
// are extracted (nullopt keeps it); the token filter decides whether one word is
// indexed. Either may throw: the text as read is used, the word is indexed.
//
// Custom functions (TCustomFunction, engine/table/custom_function.h): the function
// lookup gives the declaration of a name (letter case ignored; null when there is
// none, which is also what the engine knows without a hook); the function hook
// computes one call from the argument record and writes the result record, which
// comes to it all null (without a hook the result stays NULL). Either may throw:
// the error ends the evaluation that called.
//
// Triggers run around an insert, modify or delete of a record (TTriggerEvent); a
// before-trigger may change the new record's values or throw to refuse the change.
// When a step of the change throws, the operation's error event decides
// (TErrorResponse): raise the error, drop the operation silently, or retry it from
// the start. Both run with the session marked as inside an engine event; cursors the
// engine makes for its own work fire neither.
//
// Thread-safety: the engine lets hooks change only while it is not active, so a
// running engine reads them without locking.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/cipher_context.h"

namespace kiln {

class TDataSession;
class TDataDirectory;
struct TFieldDefinition;
struct TCustomFunction;

enum class TTriggerKind { BeforeInsert, AfterInsert, BeforeUpdate, AfterUpdate, BeforeDelete, AfterDelete };

struct TTriggerEvent {
  TTriggerKind kind;
  TDataSession& session;
  const std::string& table;
  // 0 before an insert (the record has no number yet).
  std::int32_t record_number = 0;
  // The record as it was (update and delete; empty for inserts).
  std::span<const std::uint8_t> old_record;
  // The record being written (insert and update; empty for deletes). Before-triggers
  // may change its field values.
  std::span<std::uint8_t> new_record;
  // The table's fields and the directory the change runs in.
  const std::vector<TFieldDefinition>* fields = nullptr;
  TDataDirectory* directory = nullptr;
};

// 0: raise the error, 1: drop the operation silently, 2: run it again from the start.
enum class TErrorResponse : std::uint8_t { Raise = 0, Abort = 1, Retry = 2 };

enum class TModifyOperation { Insert, Update, Delete };

struct TRecordErrorEvent {
  TModifyOperation operation;
  TDataSession& session;
  const std::string& table;
  const std::exception& error;
  // The caller's buffer.
  std::span<const std::uint8_t> record;
  std::int32_t record_number = 0;
  // The table's fields and the directory the change runs in.
  const std::vector<TFieldDefinition>* fields = nullptr;
  TDataDirectory* directory = nullptr;
};

using TTriggerHook = std::function<void(TTriggerEvent& event)>;
using TCustomFunctionLookupHook = std::function<std::shared_ptr<const TCustomFunction>(std::string_view name)>;
using TCustomFunctionHook = std::function<void(const TCustomFunction& function, std::span<const std::uint8_t> arguments,
                                               std::span<std::uint8_t> result)>;
using TRecordErrorHook = std::function<TErrorResponse(const TRecordErrorEvent& event)>;

struct TEngineHooks {
  std::function<void(TCipherContext& context, std::span<const std::uint8_t> key)> crypto_init;
  std::function<void(TCipherContext& context, TCipherBlock block)> encrypt_block;
  std::function<void(TCipherContext& context, TCipherBlock block)> decrypt_block;
  std::function<void(TCipherContext& context)> crypto_reset;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> data, int level)> compress;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> data)> decompress;

  std::function<std::optional<std::string>(const std::string& table, int field_number, const std::string& text)>
      text_index_filter;
  std::function<bool(const std::string& table, int field_number, const std::string& word)> token_filter;

  TCustomFunctionLookupHook find_custom_function;
  TCustomFunctionHook custom_function;

  TTriggerHook before_insert_trigger;
  TTriggerHook after_insert_trigger;
  TTriggerHook before_update_trigger;
  TTriggerHook after_update_trigger;
  TTriggerHook before_delete_trigger;
  TTriggerHook after_delete_trigger;
  TRecordErrorHook on_insert_error;
  TRecordErrorHook on_update_error;
  TRecordErrorHook on_delete_error;
};

}  // namespace kiln
