/*
 * Wraps one connection and one query over the practice table. The constructor configures both
 * once. Open points the connection at a root path and opens the query, ReadAll walks the rows into
 * TPractice values, and Close disconnects. ReadPracticeList runs that whole sequence once for
 * callers that keep no components.
 */
#include "app/practice_list.h"

namespace cxfix {

TPracticeList::TPracticeList(const std::string& owner_name)
    : connection_(std::make_unique<arx::TArxConnection>("ArxConnectionRootDataPath", owner_name)),
      query_(std::make_unique<arx::TArxQuery>("CXDBLIST", owner_name)) {
  connection_->SetArxServerTypes(arx::stARX_REMOTE | arx::stARX_LOCAL);
  connection_->SetLoginPrompt(true);
  connection_->SetMiddleTierConnection(false);
  connection_->SetStoredProcedureConnection(false);
  connection_->SetReadOnly(false);
  query_->SetDatabaseName("ArxConnectionRootDataPath");
  query_->SetReadAllColumns(false);
  query_->SetSQL(kPracticeListStatement);
}

TPracticeList::~TPracticeList() {
  // The query is released before the connection it names.
  query_.reset();
  connection_.reset();
}

void TPracticeList::Open(const std::string& root_data_path) {
  // Disconnecting first lets a new root path take effect even when an earlier Open left the
  // connection open.
  connection_->Disconnect();
  connection_->SetConnectPath(root_data_path);
  try {
    query_->Open();
  } catch (...) {
    // A failed open disconnects again, so no half-open connection remains, and then rethrows the
    // same error.
    connection_->Disconnect();
    throw;
  }
}

void TPracticeList::Close() { connection_->Disconnect(); }

std::vector<TPractice> TPracticeList::ReadAll() {
  std::vector<TPractice> practices;
  for (query_->First(); !query_->AtEnd(); query_->Next()) {
    practices.push_back({query_->FieldNamed("Dataset Name").AsString(), query_->FieldNamed("Data Path").AsString()});
  }
  // Rewinds so later readers of the query start on its first row again.
  query_->First();
  return practices;
}

std::vector<TPractice> ReadPracticeList(const std::string& root) {
  TPracticeList list("clinidex-fix");
  list.Open(root);
  std::vector<TPractice> practices = list.ReadAll();
  list.Close();
  return practices;
}

}  // namespace cxfix
