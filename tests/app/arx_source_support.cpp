/*
 * Builds the four source queries of an update-pass scenario against a real dictionary. A Practice
 * creates a temporary folder, creates CXDDF.DDX with a user and the CXEDI_ID and CXINS tables
 * through the engine's client calls, then sets up a TArxConnection on it. The builder inserts the
 * scenario's rows through that connection with named parameters and disconnects. It then hands out
 * PracticeQuery objects that each hold a shared_ptr to the practice, so the folder goes when the
 * last query is destroyed.
 */
#include "app/arx_source_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/source_statements.h"
#include "arx/arx_connection.h"
#include "arx/arx_query.h"
#include "arx/engine/arx_client.h"

namespace cxfix::test {
namespace {

namespace fs = std::filesystem;

constexpr char kUser[] = "user";
constexpr char kPassword[] = "marigold";

// Thirteen columns, in the order of the thirteen values bound by the insert in Build; the two
// lists must change together.
constexpr char kEdiColumns[] =
    "\"ID Type\" SHORT, \"Code\" CHAR(10), \"Provider Code\" CHAR(10), \"Provider Class\" CHAR(10),"
    " \"Insurance Code\" CHAR(10), \"Ins Category\" CHAR(10), \"Facility Code\" CHAR(10), \"NPI\" CHAR(10),"
    " \"Tax ID\" CHAR(20), \"SSN\" CHAR(11), \"Taxonomy Code\" CHAR(10), \"Provider Claim Type\" SHORT,"
    " \"Notes\" MEMO";
// Three columns, matching :p0 to :p2 of the carrier insert.
constexpr char kInsColumns[] = "\"Code\" CHAR(10), \"Name\" CHAR(60), \"PrimaryClaimsPayerID\" CHAR(20)";

// The practice behind the queries of one scenario.
class Practice {
 public:
  Practice() {
    // mkdtemp fills in the XXXXXX of the buffer in place, so folder_ gets the name of the folder
    // it created.
    std::string pattern = (fs::temp_directory_path() / "cxpass-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    CreateDictionary();
    connection_ = std::make_unique<arx::TArxConnection>("ArxConnection1", "dmLastConn");
    connection_->SetArxServerTypes(arx::stARX_REMOTE | arx::stARX_LOCAL);
    connection_->SetLoginPrompt(false);
    connection_->SetUsername(kUser);
    connection_->SetPassword(kPassword);
    connection_->SetConnectPath(Dictionary());
  }
  ~Practice() {
    // The connection is destroyed first so that it does not outlive the folder holding its
    // dictionary.
    connection_.reset();
    std::error_code ignored;
    // Removal errors are ignored, so the destructor does not throw.
    fs::remove_all(folder_, ignored);
  }
  Practice(const Practice&) = delete;
  Practice& operator=(const Practice&) = delete;

  arx::TArxConnection& Connection() { return *connection_; }
  std::string Dictionary() const { return (fs::path(folder_) / "CXDDF.DDX").string(); }

  void Insert(const std::string& sql, const std::vector<kiln::TVariant>& values) {
    if (!connection_->IsConnected()) connection_->Connect();
    kiln::TParams params;
    // Values are bound in order as p0, p1, ..., which is how the :pN markers of the statement find
    // them.
    for (std::size_t i = 0; i < values.size(); ++i) params.Add("p" + std::to_string(i)).SetValue(values[i]);
    connection_->Execute(sql, params, false);
  }

 private:
  void CreateDictionary() {
    arx::ArxHandle connection = 0;
    Require(arx::ArxDDCreate(Dictionary().c_str(), &connection));
    Require(arx::ArxDDCreateUser(connection, kUser, kPassword));
    for (const std::string& sql : {std::string("CREATE TABLE CXEDI_ID (") + kEdiColumns + ")",
                                  std::string("CREATE TABLE CXINS (") + kInsColumns + ")"}) {
      arx::ArxHandle statement = 0;
      arx::ArxHandle cursor = 0;
      Require(arx::ArxCreateSQLStatement(connection, &statement));
      Require(arx::ArxExecuteSQLDirect(statement, sql.c_str(), &cursor));
      arx::ArxCloseSQLStatement(statement);
    }
    arx::ArxDisconnect(connection);
  }
  static void Require(arx::ArxResult result) {
    // The failing result code is put into the message.
    if (result != arx::ARX_SUCCESS) throw std::runtime_error("practice set-up failed: " + std::to_string(result));
  }

  std::string folder_;
  std::unique_ptr<arx::TArxConnection> connection_;
};

// A query that shares ownership of its practice.
class PracticeQuery : public arx::TArxQuery {
 public:
  PracticeQuery(std::shared_ptr<Practice> practice, const std::string& name, const char* sql)
      : arx::TArxQuery(name, "dmLastConn"), practice_(std::move(practice)) {
    SetDatabaseName("ArxConnection1");
    SetArxConnection(&practice_->Connection());
    SetSQL(sql);
  }
  ~PracticeQuery() override {
    // Close runs while practice_ still holds the connection, because members are destroyed only
    // after the destructor body; detaching afterwards leaves the query with no pointer to it.
    Close();
    SetArxConnection(nullptr);
  }

 private:
  std::shared_ptr<Practice> practice_;
};

// An empty text is written as null, so "" in a scenario row is stored as a null column.
kiln::TVariant Text(const std::string& text) { return text.empty() ? kiln::TVariant() : kiln::TVariant(text); }

class ArxSourceBuilder : public SourceBuilder {
 public:
  SourceQueries Build(const std::vector<EdiRow>& edi_rows, const std::vector<CarrierRow>& carriers) override {
    auto practice = std::make_shared<Practice>();
    for (const EdiRow& r : edi_rows) {
      // A negative claim type is written as null, and Notes always gets the same fixed text.
      practice->Insert("Insert Into CXEDI_ID Values (:p0, :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9, :p10, :p11, :p12)",
                       {kiln::TVariant(r.id_type), Text(r.code), Text(r.provider_code), Text(r.provider_class),
                        Text(r.insurance_code), Text(r.ins_category), Text(r.facility_code), Text(r.npi),
                        Text(r.tax_id), Text(r.ssn), Text(r.taxonomy),
                        r.claim_type < 0 ? kiln::TVariant() : kiln::TVariant(r.claim_type),
                        kiln::TVariant("identifier row")});
    }
    for (const CarrierRow& c : carriers) {
      practice->Insert("Insert Into CXINS Values (:p0, :p1, :p2)",
                       {Text(c.code), kiln::TVariant("Carrier " + c.code), Text(c.payer_id)});
    }
    practice->Connection().Disconnect();  // the passes connect on their first query

    SourceQueries queries;
    auto edi = std::make_unique<PracticeQuery>(practice, "qryEDI_ID", kQryEdiIdStatement);
    // Only the identifier query counts records with scopes respected.
    edi->ArxTableOptions().ArxScopeOptions = arx::TArxScopeOptions::RESPECT_SCOPES_WHEN_COUNTING;
    queries.edi_id = std::move(edi);
    queries.prac_id = std::make_unique<PracticeQuery>(practice, "qryPracID", kQryPracIdStatement);
    queries.prac_id_prov = std::make_unique<PracticeQuery>(practice, "qryPracID_Prov", kQryPracIdProvStatement);
    queries.insurance = std::make_unique<PracticeQuery>(practice, "qryClinidexInsurance", kQryClinidexInsuranceStatement);
    return queries;
  }
};

}  // namespace

std::unique_ptr<SourceBuilder> MakeArxSourceBuilder() { return std::make_unique<ArxSourceBuilder>(); }

}  // namespace cxfix::test
