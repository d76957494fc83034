/*
 * Connects a kiln dataset to a table engine's cursor API. It finds the engine through a live
 * connection, a path or an alias entry, opens a cursor and turns the engine's field descriptions
 * into framework field definitions. Each record buffer holds the raw engine record, then a pointer
 * to heap extras, then RecordInfo and the bookmark. The extras hold BLOB caches, edited and
 * calculated values and XBV flags, and OpenHandle must compute the buffer offsets before any
 * buffer is made. Navigation skips the order handle over invisible rows and copies each accepted
 * row with CopyRow. ReadFieldValue then decodes fields from that copy, using per-table-type null
 * and value rules.
 */
#include "arx/arx_data_set.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "arx/arx_alias_file.h"
#include "arx/arx_connection.h"
#include "arx/arx_dynamic_conn_list.h"
#include "arx/arx_filter_text.h"
#include "arx/arx_fields.h"
#include "platform/ansi_text.h"
#include "platform/bcd.h"
#include "platform/date_time.h"

namespace arx {
namespace {

using kiln::TVariant;

constexpr std::int32_t kJulianDayNumberDelta = 1721425;  // Julian day of 0000-12-31
constexpr std::uint32_t kMaxFieldNameLength = 128;

// Reads through memcpy, so a field at any record offset is read without alignment or aliasing
// trouble.
template <typename T>
T Load(const std::uint8_t* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// An empty range yields true, so a zero-length field counts as matching any byte.
bool AllBytes(const std::uint8_t* data, std::size_t length, std::uint8_t byte) {
  return std::all_of(data, data + length, [byte](std::uint8_t b) { return b == byte; });
}

// XBV types whose stored bytes tell null apart; the others carry an engine flag.
bool XbvHasNullMarker(std::uint16_t type) {
  return type == ARX_LOGICAL || type == ARX_NUMERIC || type == ARX_DATE || type == ARX_MEMO || type == ARX_BINARY ||
         type == ARX_IMAGE || type == ARX_TIMESTAMP;
}

// Either a zero fill or a blank fill counts; this is the null test that XBC and XBN tables use for
// text-like fields.
bool AllZeroOrBlank(const std::uint8_t* data, std::size_t length) {
  return AllBytes(data, length, 0) || AllBytes(data, length, ' ');
}


constexpr std::uint16_t kXbvVarchar = 23;
constexpr std::uint16_t kXbvVarbinary = 24;
constexpr std::uint16_t kCompactDate = 9;

// Text up to the first zero byte, trailing blanks removed.
std::string FieldText(const std::uint8_t* data, std::size_t length) {
  std::size_t end = 0;
  while (end < length && data[end] != 0) ++end;
  while (end > 0 && data[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(data), end);
}

// The day number must already be shifted by kJulianDayNumberDelta; both callers subtract it before
// calling.
TVariant DateFromDayNumber(std::int32_t day_number) {
  return TVariant::FromDateTime(kiln::DayNumberToDateTime(day_number));
}

// A date text ("YYYYMMDD") as the engine reads it; null when it is no date.
TVariant DateOfText(const std::string& text) {
  double julian = 0;
  // A failed conversion and a non-positive Julian value both give null; any fraction of the day is
  // dropped by trunc before the shift.
  if (ArxConvertStringToJulian(text.data(), static_cast<std::uint16_t>(text.size()), &julian) != ARX_SUCCESS ||
      julian <= 0) {
    return TVariant();
  }
  return DateFromDayNumber(static_cast<std::int32_t>(std::trunc(julian)) - kJulianDayNumberDelta);
}

}  // namespace

// The creating thread is kept so ResolveDatabaseName can prefer connections made on the same
// thread.
TArxDataSet::TArxDataSet(std::string name, std::string owner_name)
    : TDataSet(std::move(name)), owner_name_(std::move(owner_name)), creator_thread_(std::this_thread::get_id()) {}

// Detaching from the master link and the connection keeps either from holding a pointer to this
// dataset after it is destroyed.
TArxDataSet::~TArxDataSet() {
  if (master_ != nullptr) master_->RemoveDataLink(master_link_);
  if (connection_ != nullptr) connection_->UnregisterDataSet(this);
}

// ---------------------------------------------------------------- connection

void TArxDataSet::SetArxConnection(TArxConnection* connection) {
  // Setting the current connection again returns at once, before the active check, so it never
  // raises.
  if (connection == connection_) return;
  if (Active()) RaiseComponentError(kTableActiveMessage);
  // A connection with a fixed alias type overrides whatever table type was set before.
  if (connection != nullptr && connection->AliasType() != TArxAliasType::Unspecified) {
    ApplyAliasType(connection->AliasType());
  }
  // The old connection drops this dataset before the new one registers it.
  if (connection_ != nullptr) connection_->UnregisterDataSet(this);
  connection_ = connection;
  if (connection_ != nullptr) connection_->RegisterDataSet(this);
}

void TArxDataSet::SetDatabaseName(const std::string& name) {
  if (Active()) RaiseComponentError(kOpenDataSetMessage);
  // The prepared statement and the cached path handle are dropped only for a different name.
  // Re-entering the same name keeps them, although the connection is still cleared and looked up
  // again.
  const bool changed = name != database_name_;
  if (changed) ReleaseStatement();
  SetArxConnection(nullptr);
  database_name_ = name;
  if (changed) path_connection_ = -1;
  ResolveDatabaseName();
}

// Tries four rules over the live connections, strictest first. The first rule that matches any
// connection wins, and within a rule the first connection in LiveConnections order wins. If none
// matches, a name with a slash or backslash is taken as a path; next comes an alias with a
// non-empty path, and otherwise the name itself is used. An empty name leaves resolved_path_
// empty.
void TArxDataSet::ResolveDatabaseName() {
  resolved_path_.clear();
  alias_fixed_type_ = false;
  if (database_name_.empty()) return;
  const std::vector<TArxConnection*> live = TArxConnection::LiveConnections();
  const auto same_thread = [this](const TArxConnection* c) { return c->CreatorThread() == creator_thread_; };
  const auto same_owner = [this](const TArxConnection* c) { return c->OwnerName() == owner_name_; };
  const auto same_name = [this](const TArxConnection* c) { return kiln::SameText(c->Name(), database_name_); };
  // Example: owner "Form1" and name "Conn" match the database name "Form1.Conn"; a connection with
  // an empty owner never matches this way.
  const auto qualified = [this](const TArxConnection* c) {
    return !c->OwnerName().empty() && kiln::SameText(c->OwnerName() + "." + c->Name(), database_name_);
  };
  const std::function<bool(const TArxConnection*)> rules[] = {
      [&](const TArxConnection* c) { return same_name(c) && same_owner(c) && same_thread(c); },
      [&](const TArxConnection* c) { return same_name(c) && same_thread(c); },
      [&](const TArxConnection* c) { return same_name(c) && same_owner(c); },
      [&](const TArxConnection* c) { return same_name(c) || qualified(c); },
  };
  for (const auto& rule : rules) {
    auto found = std::find_if(live.begin(), live.end(), rule);
    if (found != live.end()) {
      // The name is saved and restored around SetArxConnection so database_name_ keeps the text
      // that was set. SetArxConnection may also apply the connection's alias type.
      const std::string name = database_name_;
      SetArxConnection(*found);
      database_name_ = name;
      return;
    }
  }
  if (database_name_.find_first_of("\\/") != std::string::npos) {
    resolved_path_ = database_name_;
    return;
  }
  // An alias whose path is empty falls through to using the name itself. A found alias fixes the
  // table type, so SetSourceTableType refuses later changes.
  if (std::optional<TArxAlias> alias = ReadArxAlias(database_name_); alias && !alias->path.empty()) {
    resolved_path_ = alias->path;
    source_table_type_ = DataSetAliasType(alias->type_letter);
    alias_fixed_type_ = true;
    return;
  }
  resolved_path_ = database_name_;
}

// Re-setting the current type is allowed even when an alias or the connection has fixed the type;
// only a real change raises.
void TArxDataSet::SetSourceTableType(TArxTableTypes type) {
  if (type == source_table_type_) return;
  if (alias_fixed_type_) RaiseComponentError(kTableTypeAliasMessage);
  if (connection_ != nullptr && connection_->AliasType() != TArxAliasType::Unspecified) {
    RaiseComponentError(kTableTypeAliasMessage);
  }
  source_table_type_ = type;
}

// Unspecified leaves source_table_type_ as it was.
void TArxDataSet::ApplyAliasType(TArxAliasType type) {
  switch (type) {
    case TArxAliasType::XBC: source_table_type_ = ttArxXBC; break;
    case TArxAliasType::XBN: source_table_type_ = ttArxXBN; break;
    case TArxAliasType::NTV: source_table_type_ = ttArxNTV; break;
    case TArxAliasType::XBV: source_table_type_ = ttArxXBV; break;
    case TArxAliasType::Unspecified: break;
  }
}

// Any table type other than the three listed opens as NTV.
std::uint16_t TArxDataSet::OpenTableType() const {
  switch (source_table_type_) {
    case ttArxXBC: return kArxTableXBC;
    case ttArxXBN: return kArxTableXBN;
    case ttArxXBV: return kArxTableXBV;
    default: return kArxTableNTV;
  }
}

// With a connection, the handle comes from it, and it is connected first if needed. Without one, a
// database name is required and is resolved lazily. If resolving attaches a connection, the method
// calls itself once and takes the connection branch. The path handle is cached in path_connection_
// and fetched again only while it is 0 or below.
ArxHandle TArxDataSet::StatementConnectionHandle() {
  ArxHandle handle = 0;
  if (connection_ != nullptr) {
    if (!connection_->IsConnected()) connection_->Connect();
    handle = connection_->ConnectionHandle();
  } else {
    if (database_name_.empty()) RaiseComponentError(kDatabaseNameUnassignedMessage);
    if (resolved_path_.empty()) ResolveDatabaseName();
    if (connection_ != nullptr) return StatementConnectionHandle();
    std::string path = resolved_path_;
    // A bare drive such as "D:" becomes "D:\" so the handle refers to the drive's root.
    if (path.size() == 2 && path[1] == ':') path += "\\";
    if (path_connection_ <= 0) path_connection_ = TDynamicConnList::Instance().HandleFor(path);
    handle = path_connection_;
  }
  if (handle == 0 || handle == -1) RaiseComponentError(kInvalidConnectionHandleMessage);
  return handle;
}

// Only marks both handles as absent with -1; nothing is closed here.
void TArxDataSet::ForgetHandles() {
  cursor_ = -1;
  path_connection_ = -1;
}

TArxErrorSource TArxDataSet::ErrorSource() const {
  return TArxErrorSource{Name(), owner_name_, database_name_, resolved_path_, TableNameForErrors()};
}

void TArxDataSet::RaiseComponentError(const std::string& text, std::uint32_t code) const {
  throw EARXDatabaseError(code, text, ErrorSource());
}

// Respecting filters takes precedence over respecting scopes, and the fresh-count flag is added on
// top. Example: filters respected with fresh counts gives ARX_RESPECT_FILTERS + ARX_FRESH_COUNT.
std::uint16_t TArxDataSet::RecordCountOption() const {
  std::uint16_t option = ARX_IGNORE_FILTERS;
  if (table_options_.ArxFilterOptions == TArxFilterOptions::RESPECT_WHEN_COUNTING) {
    option = ARX_RESPECT_FILTERS;
  } else if (table_options_.ArxScopeOptions == TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING) {
    option = ARX_RESPECT_SCOPES;
  }
  if (table_options_.ArxFreshRecordCount) option += ARX_FRESH_COUNT;
  return option;
}

// ---------------------------------------------------------------- buffers

TArxDataSet::BufferExtras& TArxDataSet::Extras(kiln::TRecordBuffer buffer) const {
  BufferExtras* extras = nullptr;
  std::memcpy(&extras, buffer + extras_offset_, sizeof extras);
  return *extras;
}

// The cast depends on info_offset_ being aligned, which the layout in OpenHandle provides.
TArxDataSet::RecordInfo& TArxDataSet::Info(kiln::TRecordBuffer buffer) const {
  return *reinterpret_cast<RecordInfo*>(buffer + info_offset_);
}

std::uint8_t* TArxDataSet::BookmarkArea(kiln::TRecordBuffer buffer) const { return buffer + bookmark_offset_; }

// Only valid after OpenHandle has set buffer_size_ and the offsets; the record part starts
// zero-filled.
kiln::TRecordBuffer TArxDataSet::NewRecordBuffer() {
  // operator new[] memory is aligned for any fundamental type; the offsets keep the
  // pointer and the record information aligned.
  auto* buffer = new std::uint8_t[buffer_size_]();
  auto* extras = new BufferExtras;
  for (int i = 0; i < arx_field_descs_.Count(); ++i) {
    // operator[] default-constructs one cache entry per memo or BLOB field, so the map's keys are
    // exactly the fields that CopyBlobs later fills.
    if (arx_field_descs_[i].IsBlobKind()) extras->blobs[arx_field_descs_[i].field_no];
  }
  std::memcpy(buffer + extras_offset_, &extras, sizeof extras);
  return buffer;
}

// The extras are freed first because the only pointer to them is stored inside the buffer.
void TArxDataSet::DisposeRecordBuffer(kiln::TRecordBuffer buffer) {
  delete &Extras(buffer);
  delete[] buffer;
}

void TArxDataSet::ZeroCalcArea(kiln::TRecordBuffer buffer) { Extras(buffer).calculated.clear(); }

void TArxDataSet::ReadBookmark(kiln::TRecordBuffer buffer, kiln::TBookmark& bookmark) const {
  bookmark.assign(BookmarkArea(buffer), BookmarkArea(buffer) + bookmark_length_);
}

kiln::TBookmarkFlag TArxDataSet::ReadBookmarkFlag(kiln::TRecordBuffer buffer) const {
  return static_cast<kiln::TBookmarkFlag>(Info(buffer).bookmark_flag);
}

// The area is zeroed first. A shorter bookmark leaves zero padding, and a longer one is cut to
// bookmark_length_.
void TArxDataSet::WriteBookmark(kiln::TRecordBuffer buffer, const kiln::TBookmark& bookmark) {
  std::memset(BookmarkArea(buffer), 0, bookmark_length_);
  std::memcpy(BookmarkArea(buffer), bookmark.data(), std::min<std::size_t>(bookmark.size(), bookmark_length_));
}

void TArxDataSet::WriteBookmarkFlag(kiln::TRecordBuffer buffer, kiln::TBookmarkFlag flag) {
  Info(buffer).bookmark_flag = flag;
}

// Only record_length_ bytes are cleared, so the extras pointer stored after them survives. BLOB
// caches are reset rather than erased, which keeps their keys. The record number becomes -1.
void TArxDataSet::FillBlankRecord(kiln::TRecordBuffer buffer) {
  std::memset(buffer, 0, record_length_);
  BufferExtras& extras = Extras(buffer);
  for (auto& [number, blob] : extras.blobs) blob.Reset();
  extras.changed.clear();
  extras.calculated.clear();
  extras.xbv_nulls.clear();
  extras.xbv_full.clear();
  Info(buffer) = RecordInfo{-1, 0, kiln::bfCurrent};
}

// ---------------------------------------------------------------- open and close

void TArxDataSet::OpenCursorHandle(bool /*info_only*/) {
  // Opening twice raises. If reading the table type fails, the new cursor is closed before the
  // error is rethrown.
  if (HandleIsOpen()) RaiseComponentError(kTableOpenMessage);
  cursor_ = OpenEngineCursor();
  try {
    Check(ArxGetTableType(cursor_, &cursor_table_type_));
  } catch (...) {
    ReleaseHandle();
    throw;
  }
}

void TArxDataSet::OpenHandle() {
  // record_length_ must be read before ReadEngineFieldDefs, which checks each field against it.
  Check(ArxGetRecordLength(cursor_, &record_length_));
  std::uint32_t options = 0;
  Check(ArxGetTableOpenOptions(cursor_, &options));
  cursor_read_only_ = (options & ARX_OPEN_READ_ONLY) != 0;
  // rcNone turns engine caching off and rcAggressive asks for 100 records; any other setting
  // leaves the engine's default.
  if (table_options_.ArxRecordCache == TArxRecordCache::rcNone) Check(ArxCacheRecords(cursor_, 0));
  if (table_options_.ArxRecordCache == TArxRecordCache::rcAggressive) Check(ArxCacheRecords(cursor_, 100));
  Check(ArxGetBookmarkLength(cursor_, &bookmark_length_));
  ReadEngineFieldDefs();

  // Example with 16-byte alignment and 8-byte pointers: a record of 37 bytes puts the extras
  // pointer at 48, RecordInfo at 56 and the bookmark after RecordInfo.
  const std::size_t align = alignof(std::max_align_t);
  extras_offset_ = (record_length_ + align - 1) / align * align;
  info_offset_ = extras_offset_ + sizeof(BufferExtras*);
  bookmark_offset_ = info_offset_ + sizeof(RecordInfo);
  buffer_size_ = bookmark_offset_ + bookmark_length_;

  // Fields must exist before MarkFieldClasses walks them. The order is chosen and limited before
  // the filter is installed, and the cursor then starts before the first row of order_.
  CreateFields();
  BindFields();
  MarkFieldClasses();
  SelectOrder();
  ApplyOrderLimits();
  InstallFilter();
  Check(ArxGotoBOF(order_));
}

// Only a positive cursor is closed. The order, the scope flag and the descriptors are reset, so a
// later open starts from nothing.
void TArxDataSet::ReleaseHandle() {
  if (cursor_ > 0) ArxCloseTable(cursor_);  // a failure to close is of no consequence
  cursor_ = -1;
  order_ = -1;
  scope_applied_ = false;
  arx_field_descs_.Clear();
}

void TArxDataSet::ReadEngineFieldDefs() {
  arx_field_descs_.Clear();
  FieldDefs().Clear();
  std::uint16_t count = 0;
  Check(ArxGetNumFields(cursor_, &count));
  // Engine fields are numbered from 1 to count inclusive.
  for (std::uint16_t number = 1; number <= count; ++number) {
    TArxFieldDesc def;
    def.field_no = number;
    Check(ArxGetFieldType(cursor_, number, &def.engine_type));
    Check(ArxGetFieldLength(cursor_, number, &def.length));
    Check(ArxGetFieldDecimals(cursor_, number, &def.decimals));
    // One extra zero byte lets the name end even at the full length, and the reported length is
    // clamped to 128.
    char name[kMaxFieldNameLength + 1] = {};
    std::uint16_t length = kMaxFieldNameLength;
    Check(ArxGetFieldName(cursor_, number, name, &length));
    def.name.assign(name, std::min<std::size_t>(length, kMaxFieldNameLength));
    std::uint16_t nullable = 1;
    Check(ArxIsNullable(cursor_, number, &nullable));
    def.nullable = nullable != 0;
    Check(ArxGetFieldOffset(cursor_, number, &def.offset));
    Check(ArxGetColumnPermissions(cursor_, number, &def.permissions));
    // The offset is tested first so record_length_ - def.offset cannot wrap. Example: offset 30,
    // length 10 and record 36 gives 10 > 6, which raises.
    if (def.offset > record_length_ || def.length > record_length_ - def.offset) {
      RaiseComponentError("Field '" + def.name + "' lies outside the record.");
    }
    AddFieldDef(def);
    arx_field_descs_.Add(std::move(def));
  }
}

void TArxDataSet::AddFieldDef(const TArxFieldDesc& def) {
  const int length = static_cast<int>(def.length);
  const int decimals = def.decimals;
  kiln::TFieldType type = kiln::ftUnknown;
  int size = 0;
  int precision = 0;
  switch (def.engine_type) {
    case ARX_LOGICAL: type = kiln::ftBoolean; break;
    case ARX_NUMERIC:
      // NTV numerics become BCD unless ArxNumericsAsFloats is set. Example: length 10 and 2
      // decimals gives ftBCD, size 2, precision 8; length 20 and 0 decimals gives ftFMTBcd with
      // precision 19.
      if (cursor_table_type_ == kArxTableNTV && !table_options_.ArxNumericsAsFloats) {
        type = decimals <= 4 && length <= 18 ? kiln::ftBCD : kiln::ftFMTBcd;
        size = decimals;
        precision = decimals > 0 ? length - 2 : length - 1;
      } else {
        // Example: length 4 with no decimals becomes ftSmallint, while length 5 or any decimals
        // becomes ftFloat.
        type = decimals > 0 || length >= 5 ? kiln::ftFloat : kiln::ftSmallint;
      }
      break;
    case ARX_DATE:
    case kCompactDate: type = kiln::ftDate; break;
    case ARX_STRING:
    case ARX_CISTRING:
    case kXbvVarchar:
      type = kiln::ftString;
      size = length;
      break;
    case ARX_MEMO:
    case ARX_VARCHAR:
      type = kiln::ftMemo;
      size = 1;
      break;
    case ARX_BINARY:
    case ARX_IMAGE:
    case 51:
    case 52:
      type = kiln::ftBlob;
      size = 1;
      break;
    case ARX_DOUBLE: type = kiln::ftFloat; break;
    case ARX_INTEGER: type = kiln::ftInteger; break;
    case ARX_SHORTINT: type = kiln::ftSmallint; break;
    case ARX_TIME: type = kiln::ftTime; break;
    case ARX_TIMESTAMP:
    case ARX_MODTIME: type = kiln::ftDateTime; break;
    case ARX_AUTOINC: type = kiln::ftAutoInc; break;
    case ARX_RAW:
      type = kiln::ftBytes;
      size = length;
      break;
    case ARX_CURDOUBLE: type = kiln::ftCurrency; break;
    case ARX_MONEY:
      type = kiln::ftBCD;
      size = 4;
      precision = 20;
      break;
    case ARX_ROWVERSION:
      type = kiln::ftBCD;
      precision = 20;
      break;
    case kXbvVarbinary:
      type = kiln::ftVarBytes;
      size = length;
      break;
    case 26:
    case 27:
    case 28:
      // RaiseComponentError throws, so these cases never reach the field definition below.
      RaiseComponentError("Unicode field type (" + std::to_string(def.engine_type) +
                          ") encountered. Unicode field support is not available in this version.");
    default: RaiseComponentError("Unknown field type (" + std::to_string(def.engine_type) + ") encountered.");
  }
  kiln::TFieldDef& field_def = FieldDefs().Add(def.name, type, size);
  field_def.precision = precision;
  field_def.field_no = def.field_no;
  // A field is read-only when the whole cursor is read-only or the column lacks update permission.
  if (cursor_read_only_ || (def.permissions & ARX_PERMISSION_UPDATE) == 0) field_def.attributes |= kiln::faReadonly;
}

// String and BCD fields get the engine's own classes so that MarkFieldClasses can configure them.
std::unique_ptr<kiln::TField> TArxDataSet::FieldClassFor(kiln::TFieldType data_type, int size) {
  if (data_type == kiln::ftString) return std::make_unique<TArxStringField>(size);
  if (data_type == kiln::ftBCD) return std::make_unique<TArxBCDField>(size);
  return TDataSet::FieldClassFor(data_type, size);
}

// ARX_CISTRING string fields are marked case-insensitive. BCD fields are marked as currency unless
// they are row versions or numerics, which leaves money fields. Fields whose number has no engine
// descriptor are skipped.
void TArxDataSet::MarkFieldClasses() {
  for (int i = 0; i < Fields().Count(); ++i) {
    kiln::TField& field = Fields()[i];
    const TArxFieldDesc* def = arx_field_descs_.ByNumber(field.FieldNo());
    if (def == nullptr) continue;
    if (auto* text = dynamic_cast<TArxStringField*>(&field)) text->SetCaseInsensitive(def->engine_type == ARX_CISTRING);
    if (auto* bcd = dynamic_cast<TArxBCDField*>(&field)) {
      bcd->SetCurrency(def->engine_type != ARX_ROWVERSION && def->engine_type != ARX_NUMERIC);
    }
  }
}

// ---------------------------------------------------------------- filters

std::string TArxDataSet::ConvertExpression(ExpressionConverter convert, const std::string& text) const {
  std::vector<char> buffer(text.size() * 2 + 64);
  auto length = static_cast<std::uint32_t>(buffer.size());
  ArxResult result = convert(cursor_, text.c_str(), buffer.data(), &length);
  if (result == ARX_INSUFFICIENT_BUFFER) {
    buffer.resize(length + 1u);
    length = static_cast<std::uint32_t>(buffer.size());
    result = convert(cursor_, text.c_str(), buffer.data(), &length);
  }
  Check(result);
  return std::string(buffer.data(), length);
}

// Dynamic is the default, keyset or fixed replace it, and resolve-immediate is OR-ed on top of any
// of them.
std::uint16_t TArxDataSet::OptFilterOptions() const {
  std::uint16_t options = ARX_FILTER_DYNAMIC;
  if (table_options_.ArxOptFilterType == TArxOptFilterType::atKeySet) options = ARX_FILTER_KEYSET;
  if (table_options_.ArxOptFilterType == TArxOptFilterType::atFixed) options = ARX_FILTER_FIXED;
  if (table_options_.ArxOptFilterResolveImmediate) options |= ARX_FILTER_RESOLVE_IMMEDIATE;
  return options;
}

void TArxDataSet::InstallFilter() {
  const bool optimized = table_options_.ArxOptimizedFilters;
  // With no filter, or only blanks, the filter of the kind chosen by ArxOptimizedFilters is
  // cleared.
  if (!Filtered() || kiln::Trim(Filter()).empty()) {
    Check(optimized ? ArxClearOptFilter(cursor_) : ArxClearFilter(cursor_));
    return;
  }
  // Field names in short form cannot be mistaken for quoted texts by the asterisk rule.
  const bool ntv = cursor_table_type_ == kArxTableNTV;
  // NTV filter text goes through short names, has partial-match asterisks removed, then returns to
  // long names; other table types skip both conversions.
  const std::string text = ntv ? ConvertExpression(&ArxExpressionLongToShort, Filter()) : Filter();
  TArxFilterText filter = RemovePartialMatchAsterisks(text);
  if (ntv) filter.text = ConvertExpression(&ArxExpressionShortToLong, filter.text);
  // The engine keeps the filter it had when it refuses a new one; it then keeps its
  // matching mode too.
  std::uint16_t exact_before = 1;
  Check(ArxGetExact(cursor_, &exact_before));
  Check(ArxSetExactEx(cursor_, filter.partial ? 0 : 1));
  const ArxResult result = optimized ? ArxSetOptFilter(cursor_, filter.text.c_str(), OptFilterOptions())
                                     : ArxSetFilter(cursor_, filter.text.c_str());
  if (result != ARX_SUCCESS) ArxSetExactEx(cursor_, exact_before);
  Check(result);
}

// Both setters ignore their argument because InstallFilter reads the current Filtered() and
// Filter().
void TArxDataSet::ApplyFiltered(bool /*filtered*/) { InstallFilter(); }

void TArxDataSet::ApplyFilterText(const std::string& /*text*/) { InstallFilter(); }

// ---------------------------------------------------------------- navigation

std::uint16_t TArxDataSet::AtEof() const {
  std::uint16_t at = 0;
  Check(ArxAtEOF(cursor_, &at));
  return at;
}

std::uint16_t TArxDataSet::AtBof() const {
  std::uint16_t at = 0;
  Check(ArxAtBOF(cursor_, &at));
  return at;
}

// First and last are taken on order_, so the active index decides which rows they are.
void TArxDataSet::MoveToFirst() { Check(ArxGotoBOF(order_)); }

void TArxDataSet::MoveToLast() { Check(ArxGotoEOF(order_)); }

// A bookmark of the wrong length is refused before the engine sees it.
void TArxDataSet::MoveToBookmark(const kiln::TBookmark& bookmark) {
  if (bookmark.size() != bookmark_length_) RaiseComponentError("Record not found");
  Check(ArxGotoBookmarkEx(cursor_, bookmark.data()));
}

// Uses the bookmark that CopyRow stored in this buffer.
void TArxDataSet::MoveToBufferRecord(kiln::TRecordBuffer buffer) {
  Check(ArxGotoBookmarkEx(cursor_, BookmarkArea(buffer)));
}


// Returns false instead of raising. It moves the cursor, calling CursorPosChanged before the move,
// and the bookmark counts only if the engine confirms the row is visible.
bool TArxDataSet::CheckBookmark(const kiln::TBookmark& bookmark) {
  if (!HandleIsOpen() || bookmark.size() != bookmark_length_) return false;
  CursorPosChanged();
  if (ArxGotoBookmarkEx(cursor_, bookmark.data()) != ARX_SUCCESS) return false;
  std::uint16_t visible = 0;
  return ArxIsRecordVisible(cursor_, &visible) == ARX_SUCCESS && visible != 0;
}

// Four-byte bookmarks compare as unsigned integers; for example, 7 against 12 gives -1. Any other
// size goes to the base class.
int TArxDataSet::CompareBookmarkPair(const kiln::TBookmark& a, const kiln::TBookmark& b) {
  if (a.size() == sizeof(std::uint32_t) && b.size() == sizeof(std::uint32_t)) {
    const auto left = Load<std::uint32_t>(a.data());
    const auto right = Load<std::uint32_t>(b.data());
    return left < right ? -1 : (left > right ? 1 : 0);
  }
  return TDataSet::CompareBookmarkPair(a, b);
}

// The row is copied even when the OnFilterRecord event later rejects it. The event sees calculated
// fields only when ArxCalcFieldsBeforeFilter is set; otherwise they are calculated after it
// accepts the row.
bool TArxDataSet::RowVisible(kiln::TRecordBuffer buffer) {
  std::uint16_t visible = 0;
  const ArxResult result = ArxIsRecordVisible(order_, &visible);
  if (result == ARX_NO_CURRENT_RECORD) return false;
  Check(result);
  if (visible == 0) return false;
  CopyRow(buffer);
  const bool calc_first = table_options_.ArxCalcFieldsBeforeFilter;
  if (calc_first) CalculateFields(buffer);
  if (Filtered() && OnFilterRecord() && !PassesFilterEvent(buffer)) return false;
  if (!calc_first) CalculateFields(buffer);
  return true;
}

kiln::TGetResult TArxDataSet::FetchRecord(kiln::TRecordBuffer buffer, kiln::TGetMode mode, bool check) {
  // A closed cursor or the insert state has no record to fetch; with check set this raises,
  // otherwise it returns grError.
  if (!HandleIsOpen() || State() == kiln::dsInsert) {
    if (check) RaiseComponentError("No current record.");
    return kiln::grError;
  }
  // gmPrior steps back and every other mode steps forward. gmCurrent does not move first, but it
  // still gets a step value that the loop never uses.
  const std::int32_t step = mode == kiln::gmPrior ? -1 : 1;
  if (mode != kiln::gmCurrent) Check(ArxSkip(order_, step));
  for (;;) {
    // gmPrior ignores EOF and gmNext ignores BOF, so each stops only at the end it is moving
    // toward. Example: gmNext from the last visible row skips to EOF and returns grEOF.
    if (AtEof() != 0 && mode != kiln::gmPrior) return kiln::grEOF;
    if (AtBof() != 0 && mode != kiln::gmNext) return kiln::grBOF;
    if (RowVisible(buffer)) break;
    // An invisible current row is an error instead of a reason to move.
    if (mode == kiln::gmCurrent) {
      if (check) RaiseComponentError("No current record.");
      return kiln::grError;
    }
    Check(ArxSkip(order_, step));
  }
  Info(buffer) = RecordInfo{CurrentNumber(), 0, kiln::bfCurrent};
  return kiln::grOK;
}

void TArxDataSet::CopyRow(kiln::TRecordBuffer buffer) {
  std::uint32_t length = record_length_;
  // The raw record is copied from cursor_, but the bookmark comes from order_.
  Check(ArxGetRecord(cursor_, buffer, &length));
  std::uint32_t bookmark_length = bookmark_length_;
  // The area is zeroed so a shorter engine bookmark leaves no bytes from an earlier row.
  std::memset(BookmarkArea(buffer), 0, bookmark_length_);
  Check(ArxGetBookmarkEx(order_, BookmarkArea(buffer), &bookmark_length));
  BufferExtras& extras = Extras(buffer);
  // Edits, calculated values and XBV flags from the previously held row are cleared before the new
  // row's data fills them.
  extras.changed.clear();
  extras.calculated.clear();
  extras.xbv_nulls.clear();
  extras.xbv_full.clear();
  CopyBlobs(buffer);
  if (cursor_table_type_ != kArxTableXBV) return;
  // The engine's flags belong to the row the cursor is on: keep them with the copy.
  for (int i = 0; i < arx_field_descs_.Count(); ++i) {
    const TArxFieldDesc& def = arx_field_descs_[i];
    std::uint16_t flag = 0;
    // Only nullable fields whose bytes cannot mark null ask the engine for the flag.
    if (def.nullable && !XbvHasNullMarker(def.engine_type)) {
      Check(ArxAccessXbvSystemField(cursor_, def.field_no, ARX_XBV_NULL_FLAG, &flag));
      if (flag != 0) extras.xbv_nulls.insert(def.field_no);
    }
    if (def.engine_type == kXbvVarchar) {
      Check(ArxAccessXbvSystemField(cursor_, def.field_no, ARX_XBV_FULL_FLAG, &flag));
      if (flag != 0) extras.xbv_full.insert(def.field_no);
    }
  }
}

// Each memo or BLOB value of the current row into its cache, and its slot in the raw
// record set to 0 (null or empty) or -1.
void TArxDataSet::CopyBlobs(kiln::TRecordBuffer buffer) {
  for (auto& [number, blob] : Extras(buffer).blobs) {
    // Keys come from the descriptors at NewRecordBuffer time, so the lookup expects those
    // descriptors to be loaded still.
    const TArxFieldDesc& def = *arx_field_descs_.ByNumber(number);
    std::uint16_t empty = 0;
    std::uint16_t is_null = 0;
    Check(ArxIsEmpty(cursor_, def.field_no, &empty));
    Check(ArxIsNull(cursor_, def.field_no, &is_null));
    const std::int32_t slot = empty != 0 || is_null != 0 ? 0 : -1;
    std::memcpy(buffer + def.offset, &slot, sizeof slot);
    if (slot == 0) {
      blob.LoadNull();
      continue;
    }
    // The length is read first; if the engine copies fewer bytes, the string shrinks to the count
    // actually copied.
    std::uint32_t size = 0;
    Check(ArxGetMemoLength(cursor_, def.field_no, &size));
    std::string bytes(size, '\0');
    std::uint32_t copied = size;
    Check(ArxGetBinary(cursor_, def.field_no, 0, bytes.data(), &copied));
    bytes.resize(std::min(copied, size));
    blob.Load(std::move(bytes));
  }
}

int TArxDataSet::CountVisible() {
  const std::uint16_t option = RecordCountOption();
  ArxHandle counted = order_;
  // A filter lives on the table: an index that limits nothing itself counts as the
  // table does.
  if ((option & ~ARX_FRESH_COUNT) == ARX_RESPECT_FILTERS && order_ != cursor_ && !OrderLimitsRows()) counted = cursor_;
  std::uint32_t count = 0;
  Check(ArxGetRecordCount(counted, option, &count));
  return static_cast<int>(count);
}

// The two-byte buffer only shows whether a condition exists: a too-small reply or a non-zero
// length means one does. A scope also limits the rows. NTV stops there, and other types also count
// a custom index as limiting.
bool TArxDataSet::OrderLimitsRows() const {
  char condition[2] = {};
  std::uint16_t length = sizeof condition;
  const ArxResult result = ArxGetIndexCondition(order_, condition, &length);
  if (result != ARX_SUCCESS && result != ARX_INSUFFICIENT_BUFFER) Check(result);
  if (result == ARX_INSUFFICIENT_BUFFER || length > 0 || OrderHasScope()) return true;
  if (cursor_table_type_ == kArxTableNTV) return false;
  std::uint32_t flags = 0;
  Check(ArxGetIndexFlags(order_, &flags));
  return (flags & ARX_INDEX_FLAG_CUSTOM) != 0;
}

// With no state buffer the record number is -1.
int TArxDataSet::CurrentRecordNumber() {
  kiln::TRecordBuffer buffer = StateBuffer();
  return buffer == nullptr ? -1 : Info(buffer).record_number;
}

// ---------------------------------------------------------------- fields

bool TArxDataSet::ReadFieldValue(const kiln::TField& field, TVariant& value) {
  kiln::TRecordBuffer buffer = StateBuffer();
  if (buffer == nullptr) return false;
  if (field.IsCalculated()) {
    const auto index = static_cast<std::size_t>(Fields().IndexOf(&field));
    const std::vector<TVariant>& calculated = Extras(buffer).calculated;
    if (index >= calculated.size() || calculated[index].IsNull()) return false;
    value = calculated[index];
    return true;
  }
  const TArxFieldDesc& def = DescOf(field);
  const BufferExtras& extras = Extras(buffer);
  if (const auto blob = extras.blobs.find(def.field_no); blob != extras.blobs.end()) {
    if (blob->second.IsNull()) return false;
    const std::string& bytes = blob->second.Bytes();
    value = def.IsMemoText() ? TVariant(bytes) : TVariant(kiln::TBytes(bytes.begin(), bytes.end()));
    return true;
  }
  // An edited value overrides the raw bytes until CopyRow or FillBlankRecord clears the map.
  if (const auto changed = extras.changed.find(def.field_no); changed != extras.changed.end()) {
    value = changed->second;
    return !value.IsNull();
  }
  const std::uint8_t* data = buffer + def.offset;
  if (IsNullValue(def, data) || extras.xbv_nulls.count(def.field_no) != 0) return false;
  value = DecodeValue(def, field, data, extras.xbv_full.count(def.field_no) != 0);
  return !value.IsNull();
}

// A field without a descriptor raises instead of returning null.
const TArxFieldDesc& TArxDataSet::DescOf(const kiln::TField& field) const {
  const TArxFieldDesc* def = arx_field_descs_.ByNumber(field.FieldNo());
  if (def == nullptr) RaiseComponentError("Field '" + field.FieldName() + "' has no field number.");
  return *def;
}

// Null rules depend on the table family. XBV uses blanks or a zero slot and otherwise relies on
// the flags CopyRow read. XBC and XBN use zero or blank fills, never treat their binary numbers as
// null, and treat unknown types as null. NTV compares each type against a fixed sentinel value.
bool TArxDataSet::IsNullValue(const TArxFieldDesc& def, const std::uint8_t* data) const {
  const std::size_t length = def.length;
  const std::uint16_t type = def.engine_type;
  if (cursor_table_type_ == kArxTableXBV) {
    switch (type) {
      case ARX_LOGICAL:
      case ARX_NUMERIC:
      case ARX_DATE: return AllBytes(data, length, ' ');
      case ARX_MEMO:
      case ARX_BINARY:
      case ARX_IMAGE:
      case ARX_TIMESTAMP: return Load<std::int32_t>(data) == 0;
      default: return false;  // the engine's null flags of nullable fields (CopyRow)
    }
  }
  if (cursor_table_type_ == kArxTableXBC || cursor_table_type_ == kArxTableXBN) {
    switch (type) {
      case ARX_LOGICAL:
      case ARX_NUMERIC:
      case ARX_STRING: return AllZeroOrBlank(data, length);
      // A four-byte date is null when its integer is 0; longer dates are null when zero-filled or
      // blank.
      case ARX_DATE: return length == 4 ? Load<std::int32_t>(data) == 0 : AllZeroOrBlank(data, length);
      case ARX_MEMO:
      case ARX_BINARY:
      case ARX_IMAGE:
      case ARX_VARCHAR: return Load<std::int32_t>(data) == 0;
      case kCompactDate: return AllBytes(data, length, 0);
      case ARX_DOUBLE:
      case ARX_INTEGER:
      case ARX_SHORTINT:
      case ARX_CURDOUBLE: return false;
      default: return true;
    }
  }
  switch (type) {
    case ARX_LOGICAL: return length == 0 || data[0] == ' ';
    case ARX_NUMERIC:
    case ARX_DATE:
    case ARX_STRING:
    case kCompactDate:
    case ARX_RAW:
    case ARX_CISTRING: return AllBytes(data, length, 0);
    case ARX_MEMO:
    case ARX_BINARY:
    case ARX_IMAGE:
    case ARX_VARCHAR:
    case 51:
    case 52: return Load<std::int32_t>(data) == 0;
    case ARX_DOUBLE:
    case ARX_CURDOUBLE:
      return Load<std::int32_t>(data) == 32 && Load<std::int32_t>(data + 4) == INT32_MIN;
    case ARX_INTEGER: return Load<std::int32_t>(data) == INT32_MIN;
    case ARX_SHORTINT: return Load<std::int16_t>(data) == -32768;
    case ARX_TIME: return Load<std::int32_t>(data) == -1;
    case ARX_TIMESTAMP:
    case ARX_MODTIME: return Load<std::int32_t>(data) == 0;
    case ARX_AUTOINC: return Load<std::int32_t>(data) == -1;
    case ARX_MONEY:
    case ARX_ROWVERSION: return Load<std::int32_t>(data) == 0 && Load<std::int32_t>(data + 4) == INT32_MIN;
    case kXbvVarchar:
    case kXbvVarbinary: {
      // The 16-bit length stored right after the field's bytes marks null when it is 0 or -1, so
      // an empty NTV value reads as null.
      const auto stored = Load<std::int16_t>(data + length);
      return stored == 0 || stored == -1;
    }
    default: return true;
  }
}

TVariant TArxDataSet::DecodeValue(const TArxFieldDesc& def, const kiln::TField& field, const std::uint8_t* data,
                                  bool xbv_full) const {
  const std::size_t length = def.length;
  switch (def.engine_type) {
    // '1', 'T', 'Y', 't' and 'y' mean true; any other byte, blank included, gives false.
    case ARX_LOGICAL: {
      const char c = static_cast<char>(data[0]);
      return TVariant(c == '1' || c == 'T' || c == 'Y' || c == 't' || c == 'y');
    }
    case ARX_NUMERIC: {
      std::string text(reinterpret_cast<const char*>(data), length);
      // Text stops at the first zero byte. A parse failure yields zero in the field's own type
      // rather than null.
      text = text.substr(0, text.find('\0'));
      if (field.DataType() == kiln::ftSmallint) {
        std::int64_t number = 0;
        return TVariant(kiln::TextToInt64(text, number) ? number : std::int64_t{0});
      }
      if (field.DataType() == kiln::ftBCD || field.DataType() == kiln::ftFMTBcd) {
        const std::optional<kiln::TBcd> bcd = kiln::StrToBcd(kiln::Trim(text), 32, field.Size());
        return TVariant(bcd ? *bcd : kiln::CurrencyToBcd(0));
      }
      double number = 0;
      return TVariant(kiln::TextToDouble(text, number) ? number : 0.0);
    }
    case ARX_DATE: {
      // A four-byte date stores a Julian day. Example: 2451545 minus 1721425 gives day number
      // 730120.
      if (length == 4) return DateFromDayNumber(Load<std::int32_t>(data) - kJulianDayNumberDelta);
      return DateOfText(FieldText(data, length));
    }
    case kCompactDate: {
      // Year is data[0] times 128 plus the top seven bits of data[1]. Month is the low bit of
      // data[1] times 8 plus the top three bits of data[2], and day is the low five bits. Example:
      // bytes 15, 209, 47 give year 1920+104, month 9, day 15. An invalid combination gives null.
      const int year = data[0] * 128 + data[1] / 2;
      const int month = (data[1] & 1) * 8 + data[2] / 32;
      const int day = data[2] & 31;
      if (!kiln::IsValidDate(year, month, day)) return TVariant();
      return DateFromDayNumber(kiln::EncodeDayNumber(year, month, day));
    }
    case ARX_STRING:
    case ARX_CISTRING: return TVariant(FieldText(data, length));
    case kXbvVarchar: {
      std::size_t stored = length;
      // NTV stores the text length after the field, clamped to length. XBV keeps it in the last
      // byte, clamped to length-1, unless the full flag says the whole field is text. Example: XBV
      // length 10 with last byte 4 takes 4 bytes, which FieldText then trims further.
      if (cursor_table_type_ == kArxTableNTV) stored = std::min<std::size_t>(Load<std::uint16_t>(data + length), length);
      if (cursor_table_type_ == kArxTableXBV && length > 0 && !xbv_full) {
        stored = std::min<std::size_t>(data[length - 1], length - 1);
      }
      return TVariant(FieldText(data, stored));
    }
    case kXbvVarbinary: {
      std::size_t stored = length;
      if (cursor_table_type_ == kArxTableNTV) stored = std::min<std::size_t>(Load<std::uint16_t>(data + length), length);
      return TVariant(kiln::TBytes(data, data + stored));
    }
    case ARX_DOUBLE: return TVariant(Load<double>(data));
    case ARX_CURDOUBLE: return TVariant(Load<double>(data));
    case ARX_INTEGER:
    case ARX_AUTOINC: return TVariant(static_cast<std::int64_t>(Load<std::int32_t>(data)));
    case ARX_SHORTINT: return TVariant(static_cast<std::int64_t>(Load<std::int16_t>(data)));
    case ARX_TIME: return TVariant::FromDateTime(kiln::TimeMSecsToDateTime(Load<std::int32_t>(data)));
    case ARX_TIMESTAMP:
    case ARX_MODTIME: {
      // The first word is a Julian day and the second is milliseconds into it. XBV adds one
      // millisecond when milliseconds are non-zero, and negative totals clamp to 0.
      const std::int64_t day = Load<std::int32_t>(data);
      const std::int64_t msecs = Load<std::int32_t>(data + 4);
      double total = static_cast<double>((day - kJulianDayNumberDelta) * kiln::kMSecsPerDay + msecs);
      if (cursor_table_type_ == kArxTableXBV && msecs != 0) total += 1;
      if (total < 0) total = 0;
      return TVariant::FromDateTime(kiln::TimestampMSecsToDateTime(total));
    }
    case ARX_RAW: return TVariant(kiln::TBytes(data, data + length));
    case ARX_MONEY: return TVariant(kiln::CurrencyToBcd(Load<std::int64_t>(data), 20, 4));
    case ARX_ROWVERSION: {
      // The 64-bit row version becomes decimal text and then BCD; a failed conversion gives null.
      const std::optional<kiln::TBcd> bcd = kiln::StrToBcd(std::to_string(Load<std::int64_t>(data)), 20, 0);
      return bcd ? TVariant(*bcd) : TVariant();
    }
    default: return TVariant();
  }
}

}  // namespace arx
