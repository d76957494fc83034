// TArxDataSet: the active order, record numbers along it, scopes, ranges and the
// master link.
#include <cmath>

#include "arx/arx_connection.h"
#include "arx/arx_data_set.h"
#include "platform/ansi_text.h"
#include "platform/date_time.h"

namespace arx {
namespace {

// The name buffers hold this many characters plus a terminating zero; index expression buffers are
// four times as large.
constexpr std::size_t kMaxIndexNameLength = 255;

// The engine's text of a key value for a field of the given type.
std::string KeyText(const kiln::TVariant& value, kiln::TFieldType type) {
  // A null value gives an empty key text for every type.
  if (value.IsNull()) return {};
  switch (type) {
    case kiln::ftBoolean: return value.AsBoolean() ? "T" : "F";
    case kiln::ftDate: return kiln::FormatDayNumber(kiln::DateTimeToDayNumber(value.AsDateTime()));
    case kiln::ftTime: return kiln::FormatTimeMSecs(kiln::DateTimeToTimeMSecs(value.AsDateTime()));
    case kiln::ftDateTime:
    case kiln::ftTimeStamp: return kiln::FormatTimestampMSecs(kiln::DateTimeToTimestampMSecs(value.AsDateTime()));
    case kiln::ftBytes:
    case kiln::ftVarBytes:
    case kiln::ftBlob: {
      // Bytes are copied unchanged into the text, so the key may contain zero bytes.
      const kiln::TBytes bytes = value.AsBytes();
      return std::string(bytes.begin(), bytes.end());
    }
    // Strings, numbers and every other type use the variant's own text.
    default: return value.AsString();
  }
}

}  // namespace

// ---------------------------------------------------------------- choosing the order

void TArxDataSet::SetIndexName(const std::string& name) {
  // Naming the same index again does nothing only while no field list is in force. A new name
  // empties IndexFieldNames, because ChangeOrder receives an empty field list.
  if (name == index_name_ && index_field_names_.empty()) return;
  ChangeOrder(name, {});
}

void TArxDataSet::SetIndexFieldNames(const std::string& fields) {
  // Likewise, a new field list empties IndexName.
  if (fields == index_field_names_ && index_name_.empty()) return;
  ChangeOrder({}, fields);
}

// A name or field list that the cursor cannot take leaves the order it had, with
// its limits and the properties that chose it.
void TArxDataSet::ChangeOrder(const std::string& name, const std::string& fields) {
  // Saved because OrderChanged clears range_active_ before it can fail, and a refusal must put
  // names and range flag back.
  const std::string old_name = index_name_;
  const std::string old_fields = index_field_names_;
  const bool old_range = range_active_;
  index_name_ = name;
  index_field_names_ = fields;
  try {
    OrderChanged();
  } catch (...) {
    index_name_ = old_name;
    index_field_names_ = old_fields;
    range_active_ = old_range;
    // Only an open data set has engine limits to put back. RestoreOrderLimits swallows its own
    // failures, so the rethrown exception is the original refusal.
    if (Active()) RestoreOrderLimits();
    throw;
  }
}

void TArxDataSet::OrderChanged() {
  // A range belongs to the order it was set on, so any change of order drops it, even on a closed
  // data set.
  range_active_ = false;
  if (!Active()) return;
  CheckBrowseMode();
  // Limits are cleared while order_ is still the old order, because ClearOrderLimits acts on
  // order_. The new order then gets its limits, and the cursor goes to its first record.
  ClearOrderLimits();
  SelectOrder();
  ApplyOrderLimits();
  First();
}

void TArxDataSet::SelectOrder() {
  // A field list takes precedence over an index name. With neither, the cursor itself is the
  // order, which later code recognises as order_ == cursor_.
  if (!index_field_names_.empty()) {
    order_ = OrderForFields(index_field_names_);
  } else if (!index_name_.empty()) {
    order_ = OrderNamed(index_name_);
  } else {
    order_ = cursor_;
  }
}

ArxHandle TArxDataSet::OrderNamed(const std::string& name) {
  // The name kArxDefaultIndex, compared without regard to letter case, stands for the dictionary's
  // default index of the table.
  const std::string index = kiln::SameText(name, kArxDefaultIndex) ? DefaultIndexName() : name;
  ArxHandle order = 0;
  Check(ArxGetIndexHandle(cursor_, index.c_str(), &order));
  return order;
}

// The dictionary's default index of the cursor's table; empty for a cursor that is
// no table, a table without one, or a directory connection.
std::string TArxDataSet::DefaultIndexName() {
  // The buffer is one byte longer than the length passed in, so the text ends with a zero; the
  // engine returns the actual length in the same variable.
  char table[kMaxIndexNameLength + 1] = {};
  std::uint16_t length = kMaxIndexNameLength;
  // A cursor whose table name cannot be read gives an empty name rather than an error.
  if (ArxGetTableName(cursor_, table, &length) != ARX_SUCCESS) return {};
  // Uses the connection component's handle when there is one, otherwise the path connection.
  const ArxHandle connection = connection_ != nullptr ? connection_->ConnectionHandle() : path_connection_;
  char index[kMaxIndexNameLength + 1] = {};
  length = kMaxIndexNameLength;
  const ArxResult result = ArxDDGetTableProperty(connection, table, ARX_DD_TABLE_DEFAULT_INDEX, index, &length);
  // ARX_NOT_DICTIONARY gives an empty name instead of an error; any other failure is raised.
  if (result == ARX_NOT_DICTIONARY) return {};
  Check(result);
  return std::string(index, length);
}

ArxHandle TArxDataSet::OrderForFields(const std::string& fields) {
  const std::vector<std::string> names = kiln::SplitFieldList(fields);
  for (const std::string& name : names) {
    // Every listed name must be a field of the cursor; the first unknown one raises a component
    // error that names it.
    if (arx_field_descs_.Find(name) == nullptr) RaiseComponentError(std::string(kIndexFieldNameMessage) + " " + name);
  }
  ReadIndexDefs();
  // An existing index on the same fields is reused through its name.
  if (const kiln::TIndexDef* index = IndexDefs().FindForFields(fields)) return OrderNamed(index->name);
  std::string key;
  // Otherwise the names are joined with ';' into a key for a new index with no name: {"Last",
  // "First"} gives "Last;First".
  for (const std::string& name : names) key += (key.empty() ? "" : ";") + name;
  ArxHandle order = 0;
  Check(ArxCreateIndex(cursor_, "", key.c_str(), 0, &order));
  return order;
}

void TArxDataSet::ReadIndexDefs() {
  // The list is cleared first, so a cursor that is not open leaves it empty.
  IndexDefs().Clear();
  if (!HandleIsOpen()) return;
  std::uint16_t count = 0;
  Check(ArxGetNumIndexes(cursor_, &count));
  // The engine numbers indexes from 1 to count.
  for (std::uint16_t number = 1; number <= count; ++number) {
    ArxHandle order = 0;
    Check(ArxGetIndexHandleByOrder(cursor_, number, &order));
    char name[kMaxIndexNameLength + 1] = {};
    std::uint16_t length = kMaxIndexNameLength;
    Check(ArxGetIndexName(order, name, &length));
    const std::string index_name(name, length);
    char expression[kMaxIndexNameLength * 4 + 1] = {};
    length = sizeof expression - 1;
    Check(ArxGetIndexExpr(order, expression, &length));
    std::uint32_t flags = 0;
    Check(ArxGetIndexFlags(order, &flags));
    kiln::TIndexOptions options = 0;
    // Only the descending and case-insensitive flags carry over into the index options.
    if ((flags & ARX_INDEX_FLAG_DESCENDING) != 0) options |= kiln::ixDescending;
    if ((flags & ARX_INDEX_FLAG_CASE_INSENSITIVE) != 0) options |= kiln::ixCaseInsensitive;
    IndexDefs().Add(index_name, std::string(expression, length), options);
  }
}

// ---------------------------------------------------------------- record numbers

bool TArxDataSet::PhysicalNumbering() const { return index_name_.empty() && index_field_names_.empty() && !sequenced_; }

bool TArxDataSet::NumbersExact() const {
  // Physical numbering is always exact; along an order, numbers are exact only at the slExact
  // level.
  return PhysicalNumbering() || sequenced_level_ == TArxSequencedLevel::slExact;
}

std::int32_t TArxDataSet::CurrentNumber() {
  std::uint32_t number = 0;
  if (PhysicalNumbering()) {
    // The physical record number ignores filters.
    Check(ArxGetRecordNum(order_, ARX_IGNORE_FILTERS, &number));
    return static_cast<std::int32_t>(number);
  }
  if (sequenced_level_ == TArxSequencedLevel::slExact) {
    // The key number along the order respects filters.
    Check(ArxGetKeyNum(order_, ARX_RESPECT_FILTERS, &number));
    return static_cast<std::int32_t>(number);
  }
  // Otherwise the number is estimated from the relative position, between 0 and 1, times the
  // unfiltered record count. Position 0.5 with 200 records gives 100. ARX_NO_KEY_POSITION counts
  // as position 0; any other failure is raised.
  double position = 0;
  const ArxResult result = ArxGetRelKeyPos(order_, &position);
  if (result != ARX_NO_KEY_POSITION) Check(result);
  if (result != ARX_SUCCESS) position = 0;
  std::uint32_t count = 0;
  Check(ArxGetRecordCount(order_, ARX_IGNORE_FILTERS, &count));
  return static_cast<std::int32_t>(std::trunc(position * count));
}

void TArxDataSet::MoveToRecordNumber(int record_number) {
  // When the data set is already on that record, no scroll events fire.
  if (record_number == CurrentRecordNumber()) return;
  FireBeforeScroll();
  if (PhysicalNumbering()) {
    // A negative number is clamped to 0.
    Check(ArxGotoRecord(cursor_, static_cast<std::uint32_t>(std::max(record_number, 0))));
  } else {
    // Along an order, the record is reached by going to the top and skipping number minus 1.
    // Numbers 0 and 1 stay at the top.
    Check(ArxGotoTop(order_));
    if (record_number > 1) Check(ArxSkip(order_, record_number - 1));
  }
  CursorPosChanged();
  Resync(true, true);
  FireAfterScroll();
}

// ---------------------------------------------------------------- scopes and ranges

void TArxDataSet::SetScoped(bool on) {
  if (on == scoped_) return;
  // While closed, the flag is only stored and the engine is not touched.
  if (!Active()) {
    scoped_ = on;
    return;
  }
  ChangeScope(scoped_, on);
}

void TArxDataSet::SetScopeBegin(const std::string& text) {
  if (text == scope_begin_) return;
  // Scope bounds reach the engine only while the data set is open and scoped; otherwise they are
  // just stored.
  if (!Active() || !scoped_) {
    scope_begin_ = text;
    return;
  }
  ChangeScope(scope_begin_, text);
}

void TArxDataSet::SetScopeEnd(const std::string& text) {
  if (text == scope_end_) return;
  if (!Active() || !scoped_) {
    scope_end_ = text;
    return;
  }
  ChangeScope(scope_end_, text);
}

// Sets one scope property of an open data set; one that the engine refuses leaves
// the property and the engine's scope as they were.
template <typename Value>
void TArxDataSet::ChangeScope(Value& property, const Value& value) {
  CheckBrowseMode();
  // The old value is kept so that a refusal from ApplyScope (no index, an active range, text too
  // long, or the engine) restores the property.
  const Value was = property;
  property = value;
  try {
    ApplyScope();
  } catch (...) {
    // The property is restored first, so RestoreOrderLimits applies the limits that the restored
    // properties describe.
    property = was;
    RestoreOrderLimits();
    throw;
  }
  // After a change is accepted, the data set moves to the first record in the new scope.
  First();
}

// After a refused change: the limits of the order in force, as the properties say.
// Best effort: they were in force before, and the refusal is what the caller hears of.
void TArxDataSet::RestoreOrderLimits() {
  // Any failure is ignored, so the caller hears only of the refusal that led here.
  try {
    ClearOrderLimits();
    ApplyOrderLimits();
  } catch (...) {
  }
}

std::uint32_t TArxDataSet::KeyBufferLength() const {
  // The longest scope text accepted is the record length plus two bytes per field plus 12: a
  // 100-byte record with 5 fields gives 122.
  return record_length_ + 2u * static_cast<std::uint32_t>(arx_field_descs_.Count()) + 12u;
}

// Sets the engine's scope from the properties, or clears it; raises the scope
// messages (and leaves the scope as it was) when the data set cannot take one.
void TArxDataSet::ApplyScope() {
  if (!scoped_) {
    // The engine scope is cleared only if one was applied.
    if (scope_applied_) ClearOrderLimits();
    return;
  }
  // A scope needs an index; physical order refuses it.
  if (order_ == cursor_) RaiseComponentError(kScopeNoIndexMessage);
  // Scope and range cannot both be active, because both use the engine's top and bottom scope.
  if (RangeActive()) RaiseComponentError(kScopeRangeMessage);
  if (scope_begin_.size() > KeyBufferLength() || scope_end_.size() > KeyBufferLength()) {
    RaiseComponentError(kScopeLengthMessage);
  }
  // Both ends are cleared before any bound is set, so a bound that is now empty does not keep its
  // old value.
  Check(ArxClearScope(order_, ARX_TOP));
  Check(ArxClearScope(order_, ARX_BOTTOM));
  // Marked as applied before the bounds are set, so a failure between the two calls still leaves a
  // scope that a later clear removes.
  scope_applied_ = true;
  for (const auto& [which, text] : {std::pair{ARX_TOP, &scope_begin_}, std::pair{ARX_BOTTOM, &scope_end_}}) {
    // An empty bound leaves that end of the scope open.
    if (text->empty()) continue;
    Check(ArxSetScope(order_, which, text->data(), static_cast<std::uint32_t>(text->size()), ARX_STRING_KEY));
  }
}

void TArxDataSet::ClearOrderLimits() {
  // Only an index order carries engine limits; the physical order or no order (0) has nothing to
  // clear. Clearing both ends removes a scope or a range alike.
  if (order_ > 0 && order_ != cursor_) {
    Check(ArxClearScope(order_, ARX_TOP));
    Check(ArxClearScope(order_, ARX_BOTTOM));
  }
  scope_applied_ = false;
}

// The limits of a freshly selected order: the master's range or the data set's own,
// then the scope.
void TArxDataSet::ApplyOrderLimits() {
  // A master link takes precedence over the data set's own range. The scope follows, and
  // ApplyScope refuses it while a range is active.
  if (MasterLinked()) {
    ApplyMasterRange();
  } else if (range_active_) {
    SetEngineRange(range_low_, range_high_);
  }
  ApplyScope();
}

std::string TArxDataSet::ExactKey(const std::vector<kiln::TVariant>& values) {
  // A range needs an index; physical order raises the range message.
  if (order_ == cursor_) RaiseComponentError(kRangeNoIndexMessage);
  char expression[kMaxIndexNameLength * 4 + 1] = {};
  std::uint16_t length = sizeof expression - 1;
  Check(ArxGetIndexExpr(order_, expression, &length));
  // The index expression is split as a field list, and the value at position i is keyed by the
  // type of the key field at position i.
  const std::vector<std::string> key_fields = kiln::SplitFieldList(std::string(expression, length));
  std::string key;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values beyond the key fields, and key fields that are not fields of the data set, are keyed
    // as strings.
    const kiln::TField* field = i < key_fields.size() ? FieldNamedOrNone(key_fields[i]) : nullptr;
    // Values are separated by a zero byte: "Smith" and "John" give "Smith\0John".
    if (i > 0) key.push_back('\0');
    key += KeyText(values[i], field != nullptr ? field->DataType() : kiln::ftString);
  }
  return key;
}

void TArxDataSet::SetEngineRange(const std::string& low, const std::string& high) {
  // Ranges pass exact keys, while scopes pass string keys.
  Check(ArxSetScope(order_, ARX_TOP, low.data(), static_cast<std::uint32_t>(low.size()), ARX_EXACT_KEY));
  Check(ArxSetScope(order_, ARX_BOTTOM, high.data(), static_cast<std::uint32_t>(high.size()), ARX_EXACT_KEY));
}

void TArxDataSet::SetRange(const std::vector<kiln::TVariant>& low, const std::vector<kiln::TVariant>& high) {
  CheckActive();
  CheckBrowseMode();
  // A range is refused while the data set is scoped.
  if (scoped_) RaiseComponentError(kRangeScopeMessage);
  const std::string low_key = ExactKey(low);
  const std::string high_key = ExactKey(high);
  // The engine is set before the properties, so a range the engine refuses leaves the stored range
  // unchanged.
  SetEngineRange(low_key, high_key);
  range_low_ = low_key;
  range_high_ = high_key;
  range_active_ = true;
  First();
}

void TArxDataSet::CancelRange() {
  // Does nothing when the data set has no range of its own.
  if (!range_active_) return;
  range_active_ = false;
  if (!Active()) return;
  CheckBrowseMode();
  ClearOrderLimits();
  // ClearOrderLimits also removes the master's range, so it is put back here.
  if (MasterLinked()) ApplyMasterRange();
  First();
}

// ---------------------------------------------------------------- master link

// Follows every link from `master` on (a query may follow two data sets).
void TArxDataSet::CheckNoCircularLink(const kiln::TDataSet* master) const {
  // Depth-first walk over link sources. The seen set skips null links and links already visited,
  // so a cycle elsewhere cannot loop forever. Reaching this data set raises the circular-link
  // message.
  std::vector<const kiln::TDataSet*> pending = {master};
  std::set<const kiln::TDataSet*> seen;
  while (!pending.empty()) {
    const kiln::TDataSet* link = pending.back();
    pending.pop_back();
    if (link == nullptr || !seen.insert(link).second) continue;
    if (link == this) RaiseComponentError(kCircularLinkMessage);
    // An Arx data set can have several link sources; any other data set has one.
    if (const auto* arx = dynamic_cast<const TArxDataSet*>(link)) {
      for (const kiln::TDataSet* source : arx->LinkSources()) pending.push_back(source);
    } else {
      pending.push_back(link->LinkSource());
    }
  }
}

void TArxDataSet::SetMasterSource(kiln::TDataSet* master) {
  if (master == master_) return;
  // Checked before any link changes, so a refused master leaves the old one attached.
  CheckNoCircularLink(master);
  if (master_ != nullptr) master_->RemoveDataLink(master_link_);
  master_ = master;
  if (master_ != nullptr) master_->AddDataLink(master_link_);
  // Reselecting the order applies the new master's range, or none, and goes to the first record.
  if (Active()) OrderChanged();
}

void TArxDataSet::SetMasterFields(const std::string& fields) {
  if (fields == master_fields_) return;
  master_fields_ = fields;
  if (Active()) OrderChanged();
}

bool TArxDataSet::MasterLinked() const {
  // Linked only when the master is open and MasterFields names at least one field.
  return master_ != nullptr && master_->Active() && !kiln::SplitFieldList(master_fields_).empty();
}

// The master's values of MasterFields (nulls when it shows no record) as the range.
void TArxDataSet::ApplyMasterRange() {
  std::vector<kiln::TVariant> values;
  // The master's values are taken in MasterFields order. Null values give empty key texts.
  for (const std::string& name : kiln::SplitFieldList(master_fields_)) values.push_back(master_->FieldNamed(name).AsVariant());
  const std::string key = ExactKey(values);
  // The same key at both ends keeps only the records whose key equals the master's values.
  SetEngineRange(key, key);
}

void TArxDataSet::MasterLink::DataEvent(kiln::TDataSet& master, kiln::TDataEvent event) {
  if (event == kiln::deDataSetDestroyed) {
    // A destroyed master is forgotten without reordering, so no dangling pointer is left.
    if (detail_.master_ == &master) detail_.master_ = nullptr;
    return;
  }
  // Events from other data sets, or events while this data set is closed, are ignored.
  if (&master != detail_.master_ || !detail_.Active()) return;
  // Every other event reapplies the limits: clear them, apply the master's range and the scope,
  // and go to the first record.
  detail_.CheckBrowseMode();
  detail_.ClearOrderLimits();
  detail_.ApplyOrderLimits();
  detail_.First();
}

}  // namespace arx
