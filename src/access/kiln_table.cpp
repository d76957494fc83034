/*
 * Presents one engine table as a data set: it resolves the table name (or a path) into a database
 * and table, opens the engine cursor, mirrors the cursor's indexes into IndexDefs and selects the
 * requested index. CreateCursor runs in a fixed order: open the cursor, read the index
 * definitions, then select the index, since selecting by fields searches IndexDefs. A master link
 * re-applies a key range from the master's current values when the table opens and whenever the
 * master moves. New records take the master's values into the key fields.
 */
#include "access/kiln_table.h"

#include "access/kiln_database.h"
#include "access/kiln_engine_component.h"
#include "access/kiln_path.h"
#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_descriptor.h"
#include "engine/table/data_file.h"
#include "platform/ansi_text.h"

namespace kiln {

TKilnTable::TKilnTable(std::string name) : TKilnDBDataSet(std::move(name)) {}

TKilnTable::~TKilnTable() {
  // The link is removed before Close so the master no longer notifies a table that is being torn
  // down.
  if (master_ != nullptr) master_->RemoveDataLink(master_link_);
  try {
    Close();
  } catch (const std::exception&) {
    // A table being destroyed has nobody left to report to.
  }
}

std::string TKilnTable::EngineVersion() const { return kKilnEngineVersion; }

// A path names the table's folder (the database) and its data file.
void TKilnTable::SetTableName(const std::string& name) {
  // A plain name is a no-op when unchanged; a path always requires a closed table, even when it
  // names the same table.
  if (!IsPathName(name)) {
    if (name == table_name_) return;
    CheckClosed();
    table_name_ = name;
    DefinitionsStale();
    return;
  }
  CheckClosed();
  // The part after the last '/' is the file name and the part before it is the folder. With an
  // extension of ".dat", "/data/Address.dat" gives database "/data" and table "Address".
  // "/Address" gives database "/", and a name with no slash clears DatabaseName.
  const std::string path = ForwardSlashes(name);
  const std::size_t slash = path.find_last_of('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string& extension = TKilnEngine::Instance().TableDataExtension();
  // The comparison is strict, so a file name that is only the extension keeps it.
  if (file.size() > extension.size() && SameText(file.substr(file.size() - extension.size()), extension))
    file.resize(file.size() - extension.size());
  SetDatabaseName(slash == std::string::npos ? std::string() : (slash == 0 ? "/" : path.substr(0, slash)));
  table_name_ = file;
  DefinitionsStale();
}

void TKilnTable::SetExclusive(bool exclusive) {
  if (exclusive == exclusive_) return;
  CheckClosed();
  exclusive_ = exclusive;
}

// Once a cursor is open, its flag wins, because the engine may have opened the table read-only.
bool TKilnTable::ReadOnly() const { return Cursor() != nullptr ? Cursor()->ReadOnly() : read_only_; }

void TKilnTable::SetReadOnly(bool read_only) {
  if (read_only == read_only_) return;
  CheckClosed();
  read_only_ = read_only;
}

// Clearing the field and index definitions makes them reload from the newly named table.
void TKilnTable::DefinitionsStale() {
  FieldDefs().Clear();
  IndexDefs().Clear();
}

// ---- Opening

void TKilnTable::CreateCursor() {
  if (table_name_.empty()) RaiseError("Missing table name");
  SetCursor(Database()->Handle()->OpenCursor(table_name_, exclusive_, read_only_));
  ReadIndexDefs();
  SelectIndex();
}

void TKilnTable::AfterCursorOpen() {
  for (int i = 0; i < Fields().Count(); ++i) {
    TField& field = Fields()[i];
    // The origin takes the form "Table.Field", and only data fields get one.
    if (field.FieldKind() == fkData) field.SetOrigin(table_name_ + "." + field.FieldName());
  }
  if (!MasterActive()) return;
  const std::string name = IndexName();
  if (!name.empty() && IndexDefs().Find(name) == nullptr) RaiseError("Index '" + name + "' not found");
  // The range is set here as well as on master moves, so the table opens already limited to the
  // master's current record.
  const std::vector<TVariant> values = MasterValues();
  SetCursorRange(values, values);
}

void TKilnTable::UpdateIndexDefs() {
  if (Active()) {
    ReadIndexDefs();
    return;
  }
  // On a closed table, a cursor is opened only long enough for CreateCursor to fill IndexDefs.
  WithPassingCursor(hrIndexDefs, nullptr);  // CreateCursor reads the index definitions
}

int TKilnTable::IndexFieldCount() const {
  if (Cursor() == nullptr) return 0;
  const int slot = Cursor()->CurrentIndex();
  // Slots run from 0 (primary) to SecondaryCount, so any other value reports no key fields.
  if (slot < 0 || slot > Cursor()->SecondaryCount()) return 0;
  return Cursor()->IndexDescriptorOf(slot).field_count;
}

TField& TKilnTable::IndexField(int index) const {
  if (index < 0 || index >= IndexFieldCount()) RaiseError("Field index out of range");
  const int number = Cursor()->IndexDescriptorOf(Cursor()->CurrentIndex()).fields[static_cast<std::size_t>(index)];
  // RecordID and RecordHash are internal key parts with no TField, so they are refused by name.
  if (number == kRecordIdFieldNumber || number == kRecordHashFieldNumber) {
    const std::string name = number == kRecordIdFieldNumber ? "RecordID" : "RecordHash";
    RaiseError("Cannot access index field '" + name + "'");
  }
  TField* field = Fields().FieldByNumber(number);
  if (field == nullptr) RaiseError("Field index out of range");
  return *field;
}

// ---- Master-detail

void TKilnTable::SetMasterSource(TDataSet* master) {
  if (master == master_) return;
  // This walks the prospective master's chain of link sources. Example: if this table masters B,
  // then setting B as this table's master walks B and then B's source (this table), and fails.
  for (TDataSet* link = master; link != nullptr; link = link->LinkSource())
    if (link == this) RaiseError("Circular data links are not allowed");
  if (master_ != nullptr) master_->RemoveDataLink(master_link_);
  master_ = master;
  if (master_ != nullptr) master_->AddDataLink(master_link_);
  if (Active() && MasterActive()) ApplyMasterRange();
}

void TKilnTable::SetMasterFields(const std::string& fields) {
  master_fields_ = fields;
  if (Active() && MasterActive()) ApplyMasterRange();
}

bool TKilnTable::MasterActive() const {
  return master_ != nullptr && !master_fields_.empty() && master_->Active();
}

// The master's values of MasterFields; nulls when the master shows no record.
std::vector<TVariant> TKilnTable::MasterValues() const {
  std::vector<TVariant> values;
  for (const std::string& name : SplitFieldList(master_fields_))
    values.push_back(master_->IsEmpty() ? TVariant() : master_->FieldNamed(name).AsVariant());
  return values;
}

void TKilnTable::ApplyMasterRange() {
  const std::vector<TVariant> values = MasterValues();
  SetRange(values, values);
}

void TKilnTable::MasterLink::DataEvent(TDataSet& master, TDataEvent event) {
  if (event == deDataSetDestroyed) {
    // Dropping the pointer keeps the detail's destructor from calling RemoveDataLink on a
    // destroyed master.
    detail_.master_ = nullptr;
    return;
  }
  if (&master != detail_.master_ || !detail_.Active() || !detail_.MasterActive()) return;
  // The range is re-applied only in browse-like states, leaving a record being edited, inserted or
  // keyed untouched.
  if (detail_.State() == dsEdit || detail_.State() == dsInsert || detail_.State() == dsSetKey) return;
  detail_.ApplyMasterRange();
}

void TKilnTable::DoOnNewRecord() {
  if (MasterActive() && Cursor() != nullptr) {
    const std::vector<TVariant> values = MasterValues();
    const std::vector<TField*> fields = CurrentKeyFields(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) fields[k]->SetAsVariant(values[k]);
  }
  TKilnDBDataSet::DoOnNewRecord();
}

namespace {

// Field numbers are 1-based into the data file's list. Any number that is not 1 to size and not a
// pseudo field yields an empty name.
std::string FieldNameOf(const std::vector<TFieldDefinition>& fields, int number) {
  if (number == kRecordIdFieldNumber) return "RecordID";
  if (number == kRecordHashFieldNumber) return "RecordHash";
  if (number >= 1 && static_cast<std::size_t>(number) <= fields.size())
    return fields[static_cast<std::size_t>(number - 1)].name;
  return std::string();
}

}  // namespace

void TKilnTable::ReadIndexDefs() {
  if (Cursor() == nullptr) return;
  TDataCursor& cursor = *Cursor();
  const std::vector<TFieldDefinition>& fields = cursor.Table().DataFile().Fields();
  IndexDefs().Clear();
  // Definitions are added in slot order (slot 0 primary), and SelectIndex relies on an IndexDefs
  // position being the cursor slot.
  for (int slot = 0; slot <= cursor.SecondaryCount(); ++slot) {
    const TIndexDescriptor& descriptor = cursor.IndexDescriptorOf(slot);
    std::string names, descending_names;
    // ixDescending needs at least one field, all of them descending. Example: Code descending and
    // Type ascending give names "Code;Type", desc_fields "Code", and no ixDescending.
    bool all_descending = descriptor.field_count > 0;
    for (int k = 0; k < descriptor.field_count; ++k) {
      const std::string name = FieldNameOf(fields, descriptor.fields[static_cast<std::size_t>(k)]);
      names += (k > 0 ? ";" : "") + name;
      if (descriptor.FieldDescending(k)) {
        descending_names += (descending_names.empty() ? "" : ";") + name;
      } else {
        all_descending = false;
      }
    }
    TIndexOptions options = 0;
    if (slot == 0) options |= ixPrimary;
    if (descriptor.unique) options |= ixUnique;
    if (descriptor.case_insensitive) options |= ixCaseInsensitive;
    if (all_descending) options |= ixDescending;
    TIndexDef& def = IndexDefs().Add(descriptor.name, names, options);
    def.desc_fields = descending_names;
    if (descriptor.case_insensitive) def.case_ins_fields = names;
  }
}

// ---- Index selection

void TKilnTable::SelectIndex() {
  TDataCursor& cursor = *Cursor();
  if (!index_by_fields_) {
    if (index_selection_.empty()) {
      // An empty name means the primary index, slot 0.
      if (cursor.CurrentIndex() != 0) cursor.SelectIndex(0);
    } else {
      cursor.SelectIndexByName(index_selection_);
    }
    return;
  }
  const TIndexDef* def = IndexDefs().FindForFields(index_selection_);
  if (def == nullptr) RaiseError("No index for fields '" + index_selection_ + "'");
  // The matching definition's position in IndexDefs is its cursor slot, because ReadIndexDefs adds
  // one definition per slot in order.
  for (int slot = 0; slot < IndexDefs().Count(); ++slot) {
    if (&IndexDefs()[slot] != def) continue;
    if (cursor.CurrentIndex() != slot) cursor.SelectIndex(slot);
    return;
  }
}

void TKilnTable::ChangeIndex(const std::string& selection, bool by_fields) {
  if (selection == index_selection_ && by_fields == index_by_fields_) return;
  if (Active()) CheckBrowseMode();
  index_selection_ = selection;
  // By-fields with an empty selection falls back to by-name, which selects the primary index.
  index_by_fields_ = by_fields && !selection.empty();
  if (!Active()) return;
  SelectIndex();
  // After switching index, the cursor's position is no longer valid for the old order, so the
  // buffers are resynchronised.
  CursorPosChanged();
  Resync(false, false);
}

void TKilnTable::SetIndexName(const std::string& name) { ChangeIndex(name, false); }

void TKilnTable::SetIndexFieldNames(const std::string& fields) { ChangeIndex(fields, true); }

}  // namespace kiln
