// TKilnTable: the table component: one table of an engine database as a data set.
//
// Usage:
//   kiln::TKilnTable table("tblVantoraAddress");
//   table.SetSessionName("snName");        // empty: the default session
//   table.SetDatabaseName("dbName");       // a database component, or a directory
//   table.SetTableName("Address");         // or a full path: /data/Address.dat
//   table.SetFilter("Type = 10");
//   table.SetFiltered(true);
//   table.Open();
//   for (table.First(); !table.AtEnd(); table.Next()) {
//     table.Edit();
//     table.FieldNamed("NPI").SetAsString("1234567890");
//     table.Post();
//   }
// Edit locks the record (pessimistic sessions) until Post or Cancel; a record
// another user holds fails with engine error 10258 and the table stays in Browse.
//
// Properties (change only while closed: "Cannot perform this operation on an open
// dataset"): TableName (a name holding ":", "/", "\" or "." is a path: its folder
// becomes DatabaseName and its file name, without the table data extension, the
// table name), Exclusive, ReadOnly (reads true after opening a table the engine
// opened read-only). IndexName or IndexFieldNames ("Code;Type") choose the index;
// assigning one clears the other, and on an open table the index changes at once
// ("No index for fields '%s'" when no index has those fields; an unknown name fails
// with the engine's 10022). Opening without a TableName fails with "Missing table
// name" and leaves the database released.
//
// Master-detail: with SetMasterSource(&master) and SetMasterFields("Code"), the
// table shows only the records whose leading fields of the current index equal the
// master's fields (a range, applied on opening and after every move of the
// master); new records take the master's values into those fields. A master that
// is this table or follows it fails with "Circular data links are not allowed".
//
// Thread-safety: one thread at a time.
#pragma once

#include <string>

#include "access/kiln_db_data_set.h"

namespace kiln {

class TKilnTable : public TKilnDBDataSet {
 public:
  explicit TKilnTable(std::string name = "");
  ~TKilnTable() override;

  std::string EngineVersion() const;
  void SetEngineVersion(const std::string&) {}
  const std::string& TableName() const { return table_name_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);
  bool ReadOnly() const;
  void SetReadOnly(bool read_only);
  // The index by name ("" the primary index) or by its ";"-separated fields.
  std::string IndexName() const { return index_by_fields_ ? std::string() : index_selection_; }
  void SetIndexName(const std::string& name);
  std::string IndexFieldNames() const { return index_by_fields_ ? index_selection_ : std::string(); }
  void SetIndexFieldNames(const std::string& fields);
  bool StoreDefs() const { return store_defs_; }
  void SetStoreDefs(bool store) { store_defs_ = store; }
  // Fills IndexDefs (opening the table's cursor for it when closed).
  void UpdateIndexDefs();
  // The key fields of the current index of the open table ("Field index out of
  // range"; "Cannot access index field '%s'" for RecordID and RecordHash).
  int IndexFieldCount() const;
  TField& IndexField(int index) const;

  TDataSet* MasterSource() const { return master_; }
  TDataSet* LinkSource() const override { return master_; }
  void SetMasterSource(TDataSet* master);
  const std::string& MasterFields() const { return master_fields_; }
  void SetMasterFields(const std::string& fields);

 protected:
  void CreateCursor() override;
  void AfterCursorOpen() override;
  void ReadIndexDefs() override;
  void DefinitionsStale() override;
  void DoOnNewRecord() override;

 private:
  // Follows the master's moves.
  class MasterLink : public TDataLink {
   public:
    explicit MasterLink(TKilnTable& detail) : detail_(detail) {}
    void DataEvent(TDataSet& master, TDataEvent event) override;

   private:
    TKilnTable& detail_;
  };

  void SelectIndex();
  void ChangeIndex(const std::string& selection, bool by_fields);
  bool MasterActive() const;
  std::vector<TVariant> MasterValues() const;
  void ApplyMasterRange();

  std::string table_name_;
  bool exclusive_ = false;
  bool read_only_ = false;
  std::string index_selection_;
  bool index_by_fields_ = false;
  bool store_defs_ = false;
  TDataSet* master_ = nullptr;
  std::string master_fields_;
  MasterLink master_link_{*this};
};

}  // namespace kiln
