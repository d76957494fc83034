// TPracticeList: the practice list of the Clinidex installation, read from the table
// CXDBLIST in the root data path, with the components the practice chooser keeps:
//   ArxConnectionRootDataPath  remote or local Arx server, login prompt on (it asks
//                              only for a data dictionary; the root path is a folder)
//   CXDBLIST                   Select * From CXDBLIST
//                              Order By CXDBLIST."Dataset Name"
// The list is read afresh on every Open. Its columns: "Dataset Name" (the practice's
// name) and "Data Path" (the folder of its data), and whatever else the table holds.
//
// Open disconnects, points the connection at the root path and opens the query;
// Close disconnects (which closes the query). A failing Open leaves the connection
// disconnected and raises the Arx layer's error.
//
// Thread-safety: the thread that made it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arx/arx_connection.h"
#include "arx/arx_query.h"

namespace cxfix {

inline constexpr char kPracticeListStatement[] =
    "Select *\n"
    "From CXDBLIST\n"
    "Order By CXDBLIST.\"Dataset Name\"";

struct TPractice {
  std::string name;       // "Dataset Name", Windows-1252
  std::string data_path;  // "Data Path", Windows-1252
};

class TPracticeList {
 public:
  // `owner_name` names the form that owns the components (the query finds its
  // connection by name among that owner's).
  explicit TPracticeList(const std::string& owner_name = "frmChoosePractice");
  ~TPracticeList();
  TPracticeList(const TPracticeList&) = delete;
  TPracticeList& operator=(const TPracticeList&) = delete;

  arx::TArxConnection& ArxConnectionRootDataPath() { return *connection_; }
  arx::TArxQuery& CXDBLIST() { return *query_; }

  void Open(const std::string& root_data_path);
  void Close();
  // Every practice, in the query's order; the query must be open. Leaves it on the
  // first row.
  std::vector<TPractice> ReadAll();

 private:
  std::unique_ptr<arx::TArxConnection> connection_;
  std::unique_ptr<arx::TArxQuery> query_;
};

// Opens the list under `root`, reads it and closes it again.
std::vector<TPractice> ReadPracticeList(const std::string& root);

}  // namespace cxfix
