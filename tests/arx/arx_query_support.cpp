/*
 * Builds the shared fixtures for the query tests: a sample installation generated once into a
 * temporary folder, connections set up with the sample login, queries bound to a connection, and a
 * column reader. Tests first call Get for the manifest, then pass a practice's dictionary path to
 * DictionaryConnection, and then hand that connection to QueryOn before opening the query.
 */
#include "arx/arx_query_support.h"

#include "tools/sample_clinidex.h"

namespace arx::test {

SamplePractices::SamplePractices() {
  cxfix::SampleOptions options;
  options.practices = 2;
  options.providers = 40;
  options.seed = 7;
  options.user = kSampleUser;
  options.password = kSamplePassword;
  // The manifest holds the root and the per-practice values that tests read back through Manifest
  // and Practice.
  manifest_ = cxfix::GenerateSampleClinidex(root_.Path(), options);
}

const SamplePractices& SamplePractices::Get() {
  static const SamplePractices practices;  // one per process; its folder goes at exit
  return practices;
}

std::unique_ptr<TArxConnection> DictionaryConnection(const std::string& dictionary, const std::string& name) {
  auto connection = std::make_unique<TArxConnection>(name, "dmLastConn");
  connection->SetArxServerTypes(stARX_REMOTE | stARX_LOCAL);
  connection->SetLoginPrompt(false);
  connection->SetUsername(kSampleUser);
  connection->SetPassword(kSamplePassword);
  connection->SetConnectPath(dictionary);
  return connection;
}

std::unique_ptr<TArxQuery> QueryOn(TArxConnection& connection, const std::string& name, const std::string& sql) {
  // The query takes the connection's owner name, so its errors report the same owner
  // ("dmLastConn") as the connection.
  auto query = std::make_unique<TArxQuery>(name, connection.OwnerName());
  query->SetDatabaseName(connection.Name());
  query->SetArxConnection(&connection);
  query->SetSQL(sql);
  return query;
}

std::vector<std::string> Column(kiln::TDataSet& data_set, const std::string& column) {
  std::vector<std::string> values;
  for (data_set.First(); !data_set.AtEnd(); data_set.Next()) values.push_back(data_set.FieldNamed(column).AsString());
  return values;
}

}  // namespace arx::test
