/*
 * Builds a sample set of practice databases and a JSON manifest of the values that look-ups over
 * them are expected to find. GenerateSampleClinidex checks the options, creates the root folder's
 * CXDBLIST practice list, and for each practice calls BuildPractice, which creates a dictionary
 * and has PracticeBuilder fill its CXEDI_ID and CXINS tables. All engine calls go through Writer,
 * which owns the connection and every statement it prepared and turns each failed call into
 * ESampleError. One SampleRandom seeded from options.seed is passed by reference through every
 * step, so all draws come from that one sequence.
 */
#include "tools/sample_clinidex.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "arx/engine/arx_client.h"
#include "tools/sample_random.h"

namespace cxfix {
namespace {

namespace fs = std::filesystem;
using arx::ArxHandle;
using Value = std::optional<std::string>;  // nullopt is SQL null

using Random = SampleRandom;

// The name lists below are picked from at random by PersonName and the row builders; their lengths
// are fixed by the array sizes.
constexpr std::array<const char*, 24> kFirstNames = {
    "James", "Mary", "Robert", "Patricia", "John", "Jennifer", "Michael", "Linda", "David", "Elizabeth", "William",
    "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah", "Carlos", "Maria", "Wei", "Priya",
    "Ahmed", "Olga"};
constexpr std::array<const char*, 24> kLastNames = {
    "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez", "Martinez",
    "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Thomas", "Taylor", "Moore", "Jackson", "Martin", "Lee",
    "O'Brien", "Nguyen", "Patel"};
constexpr std::array<const char*, 12> kProviderTaxonomies = {
    "207Q00000X", "207R00000X", "208D00000X", "363LF0000X", "207X00000X", "2084P0800X",
    "363A00000X", "207V00000X", "208000000X", "207RC0000X", "1223G0001X", "207P00000X"};
constexpr std::array<const char*, 4> kFacilityTaxonomies = {"261QP2300X", "282N00000X", "261QM1300X", "314000000X"};
constexpr std::array<const char*, 10> kPracticeNames = {
    "Riverside Family Medicine", "Lakeview Pediatrics", "Summit Orthopedics", "Cedar Grove Internal Medicine",
    "Harbor Women's Health", "Northgate Cardiology", "Pine Valley Clinic", "Meadowbrook Psychiatry",
    "Westfield Urgent Care", "Oak Hill Dermatology"};
constexpr std::array<const char*, 10> kPayers = {
    "Medicare Part B", "Medicaid", "Blue Cross Blue Shield", "Aetna", "UnitedHealthcare", "Cigna", "Humana",
    "Tricare", "Kaiser Permanente", "Workers Compensation"};
constexpr std::array<const char*, 6> kCities = {"Springfield", "Riverton", "Fairview", "Franklin", "Greenville",
                                                "Madison"};
constexpr std::array<const char*, 6> kStates = {"TX", "OH", "CA", "NY", "FL", "IL"};
// Column names matching the five entries of EdiRow::specific, in that order.
constexpr std::array<const char*, 5> kSpecificColumns = {"Provider Code", "Provider Class", "Insurance Code",
                                                         "Ins Category", "Facility Code"};
// Each prefix is two digits, and RandomTaxId adds seven more, giving nine-character tax IDs that
// fit CHAR(10).
constexpr std::array<const char*, 12> kEinPrefixes = {"12", "20", "27", "33", "45", "46",
                                                      "52", "54", "61", "74", "81", "94"};

// Zero-pads the number to six digits after the prefix, e.g. Code('P', 7) gives "P000007"; any
// number of up to six digits gives seven characters, which fits the CHAR(10) code columns.
std::string Code(char prefix, int number) {
  char code[16];
  std::snprintf(code, sizeof code, "%c%06d", prefix, number);
  return code;
}

// Draws nine digits, a leading digit of 1 plus Below(2) followed by eight random digits, then
// appends the computed check digit, so each generated NPI passes IsValidNpi.
std::string RandomNpi(Random& random) { return NpiWithCheckDigit(std::to_string(1 + random.Below(2)) + random.Digits(8)); }
// Two-digit prefix plus seven digits, nine characters with no dash.
std::string RandomTaxId(Random& random) { return std::string(random.Pick(kEinPrefixes)) + random.Digits(7); }

// Nine digits with no dashes, which fits the CHAR(11) SSN column; the area part is drawn again
// whenever it comes out as 666.
std::string RandomSsn(Random& random) {
  int area = 0;
  do {
    area = 1 + random.Below(899);
  } while (area == 666);
  char ssn[16];
  std::snprintf(ssn, sizeof ssn, "%03d%02d%04d", area, 1 + random.Below(99), 1 + random.Below(9999));
  return ssn;
}

std::string PersonName(Random& random) {
  return std::string(random.Pick(kFirstNames)) + " " + random.Pick(kLastNames);
}

std::string RandomDate(Random& random) {
  char date[16];
  // The day is drawn as 1 plus Below(28), so it never goes past the 28th and the date is valid in
  // every month.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2005 + random.Below(18), 1 + random.Below(12), 1 + random.Below(28));
  return date;
}

// Empty text and null both mean "no value" to the look-ups; the sample uses both.
Value Blank(Random& random) { return random.Chance(50) ? Value("") : std::nullopt; }

// The engine calls of the generator, each failure turned into ESampleError.
class Writer {
 public:
  // Takes ownership of an open connection: the destructor closes it, so the handle must not be
  // closed elsewhere.
  explicit Writer(ArxHandle connection) : connection_(connection) {}
  // Closes every statement made by Prepare before disconnecting; the statements stay open until
  // then, so handles from Prepare can be reused for the Writer's whole life.
  ~Writer() {
    for (ArxHandle statement : statements_) arx::ArxCloseSQLStatement(statement);
    arx::ArxDisconnect(connection_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Static so it can also check calls made before a Writer exists, such as ArxDDCreate and
  // ArxConnect.
  static void Check(arx::ArxResult result, const std::string& what) {
    if (result == arx::ARX_SUCCESS) return;
    std::uint32_t code = 0;
    char text[arx::kArxErrorTextLength + 1] = {};
    // Passed in as the buffer size and read back as the length of the error text, which then
    // bounds the std::string built from the buffer.
    std::uint16_t length = sizeof text;
    arx::ArxGetLastError(&code, text, &length);
    throw ESampleError(what + ": " + std::string(text, length));
  }

  ArxHandle Connection() const { return connection_; }

  // The handle is stored in statements_ before the prepare is checked, so a statement whose SQL
  // fails to prepare is still closed by the destructor.
  ArxHandle Prepare(const std::string& sql) {
    ArxHandle statement = 0;
    Check(arx::ArxCreateSQLStatement(connection_, &statement), "create statement");
    statements_.push_back(statement);
    Check(arx::ArxPrepareSQL(statement, sql.c_str()), sql);
    return statement;
  }

  // For one-off SQL such as CREATE TABLE; the prepared statement stays open until the Writer is
  // destroyed.
  void Exec(const std::string& sql) { Run(Prepare(sql), {}); }

  // Binds values[i] to parameter i + 1, since parameters are numbered from 1; a nullopt is bound
  // through ArxSetEmpty, so it becomes SQL null, while an empty string is bound as text.
  void Run(ArxHandle statement, const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int number = static_cast<int>(i + 1);
      if (values[i]) {
        Check(arx::ArxSetString(statement, number, values[i]->c_str(), static_cast<std::uint32_t>(values[i]->size())),
              "set parameter");
      } else {
        Check(arx::ArxSetEmpty(statement, number), "set parameter");
      }
    }
    ArxHandle cursor = 0;
    Check(arx::ArxExecuteSQL(statement, &cursor), "insert");
    // An INSERT or CREATE may still hand back a cursor handle; closing it here keeps cursors from
    // piling up across thousands of inserts.
    if (cursor) arx::ArxCloseTable(cursor);
  }

 private:
  ArxHandle connection_;
  std::vector<ArxHandle> statements_;
};

// The column order here must match the order in which PracticeBuilder::Insert builds its values
// vector, because the INSERT names no columns.
constexpr const char* kEdiColumns =
    "\"ID Type\" SHORT, \"Code\" CHAR(10), \"Provider Code\" CHAR(10), \"Provider Class\" CHAR(10),"
    " \"Insurance Code\" CHAR(10), \"Ins Category\" CHAR(10), \"Facility Code\" CHAR(10), \"NPI\" CHAR(10),"
    " \"Tax ID\" CHAR(10), \"SSN\" CHAR(11), \"Taxonomy Code\" CHAR(10), \"Provider Claim Type\" SHORT,"
    " \"Description\" CHAR(60), \"Effective Date\" DATE, \"Active\" LOGICAL, \"Last Modified\" TIMESTAMP,"
    " \"Notes\" MEMO";
// Counts the columns of kEdiColumns and sets the number of ? placeholders; it has to change
// whenever a column is added or removed there.
constexpr int kEdiColumnCount = 17;
constexpr const char* kInsColumns =
    "\"Code\" CHAR(10), \"Name\" CHAR(60), \"PrimaryClaimsPayerID\" CHAR(10), \"Ins Category\" CHAR(10),"
    " \"Address\" CHAR(40), \"City\" CHAR(30), \"State\" CHAR(2), \"Zip\" CHAR(10), \"Phone\" CHAR(14),"
    " \"Active\" LOGICAL";
// Same rule for kInsColumns and the ten values Insurance passes to each insert.
constexpr int kInsColumnCount = 10;

// InsertSql("CXINS", 3) gives "INSERT INTO CXINS VALUES (?, ?, ?)".
std::string InsertSql(const std::string& table, int columns) {
  std::string sql = "INSERT INTO " + table + " VALUES (";
  for (int i = 1; i <= columns; ++i) sql += (i > 1 ? ", ?" : "?");
  return sql + ")";
}

// One CXEDI_ID row; unset key columns are blank (empty or null by chance).
struct EdiRow {
  // Defaults to 2, the ID type used for provider rows; BlankRow overwrites it.
  int id_type = 2;
  Value code;
  // A row with any of these five set applies only to that provider, class, carrier, category or
  // facility; with all five blank it is a general row.
  std::array<Value, 5> specific;  // Provider Code, Provider Class, Insurance Code, Ins Category, Facility Code
  Value npi, tax_id, ssn, taxonomy;
  std::optional<int> claim_type;
  std::string description;
};

enum class ProviderKind { kNormal, kNoRow, kSpecificOnly, kTwoRows, kEmptyNpi, kClaimType2Own, kClaimType2None };

// The first eight providers take their kind from kFirst, so any practice with at least seven
// providers has every kind at least once. After that a draw under 80 gives kNormal, 80 to 82
// kNoRow, 83 to 85 kSpecificOnly, 86 to 88 kTwoRows, 89 to 91 kEmptyNpi, 92 to 96 kClaimType2Own
// and 97 or more kClaimType2None.
ProviderKind KindOf(int index, Random& random) {
  static constexpr std::array<ProviderKind, 8> kFirst = {
      ProviderKind::kNormal,   ProviderKind::kNoRow,         ProviderKind::kSpecificOnly,    ProviderKind::kTwoRows,
      ProviderKind::kEmptyNpi, ProviderKind::kClaimType2Own, ProviderKind::kClaimType2None, ProviderKind::kNormal};
  if (index < static_cast<int>(kFirst.size())) return kFirst[static_cast<std::size_t>(index)];
  const int draw = random.Below(100);
  if (draw < 80) return ProviderKind::kNormal;
  if (draw < 83) return ProviderKind::kNoRow;
  if (draw < 86) return ProviderKind::kSpecificOnly;
  if (draw < 89) return ProviderKind::kTwoRows;
  if (draw < 92) return ProviderKind::kEmptyNpi;
  if (draw < 97) return ProviderKind::kClaimType2Own;
  return ProviderKind::kClaimType2None;
}

class PracticeBuilder {
 public:
  // Both insert statements are prepared once here and reused for every row; they belong to the
  // Writer, which must outlive this builder.
  PracticeBuilder(Writer& writer, Random& random, int providers)
      : writer_(writer), random_(random), providers_(providers),
        edi_insert_(writer.Prepare(InsertSql("CXEDI_ID", kEdiColumnCount))),
        ins_insert_(writer.Prepare(InsertSql("CXINS", kInsColumnCount))) {}

  // Inserts rows in a fixed order (the optional practice-level row, then providers, referring
  // providers, facilities, insurance) and returns the manifest. The row counts are read only after
  // all four sections have run.
  nlohmann::json Build(bool practice_level_row) {
    nlohmann::json manifest;
    std::optional<std::string> practice_npi;
    if (practice_level_row) {
      // An ID type 1 row with its specific columns blank, so it is general; its NPI becomes the
      // group NPI for every claim-type-2 provider in this practice.
      EdiRow row = BlankRow(1);
      row.code = Blank(random_);
      practice_npi = RandomNpi(random_);
      row.npi = practice_npi;
      row.tax_id = RandomTaxId(random_);
      row.taxonomy = random_.Pick(kFacilityTaxonomies);
      row.description = "Practice group identifiers";
      Insert(row);
    }
    manifest["practice_level_row"] = practice_level_row;
    manifest["practice_level_npi"] = practice_npi ? nlohmann::json(*practice_npi) : nlohmann::json(nullptr);
    manifest["providers"] = Providers(practice_npi);
    // Each section has a minimum size, e.g. 30 providers give 15 referring providers, 4 facilities
    // (floor of 3) and 6 insurance codes.
    manifest["referring_providers"] = Addresses('R', 4, std::max(4, providers_ / 2));
    manifest["facilities"] = Addresses('F', 3, std::max(3, providers_ / 10));
    manifest["insurance"] = Insurance(std::max(4, providers_ / 5));
    manifest["cxedi_id_rows"] = edi_rows_;
    manifest["cxins_rows"] = ins_rows_;
    return manifest;
  }

 private:
  // Every specific column is set blank, each one empty or null by its own draw, so the row starts
  // out general.
  EdiRow BlankRow(int id_type) {
    EdiRow row;
    row.id_type = id_type;
    for (Value& value : row.specific) value = Blank(random_);
    return row;
  }

  // Builds the seventeen values in kEdiColumns order. Effective Date, Active (95 percent "1"),
  // Last Modified at noon and the optional note are drawn here and left out of the manifest.
  void Insert(const EdiRow& row) {
    std::vector<Value> values = {std::to_string(row.id_type), row.code};
    values.insert(values.end(), row.specific.begin(), row.specific.end());
    values.insert(values.end(), {row.npi, row.tax_id, row.ssn, row.taxonomy});
    values.push_back(row.claim_type ? Value(std::to_string(*row.claim_type)) : std::nullopt);
    values.push_back(row.description);
    values.push_back(RandomDate(random_));
    values.push_back(random_.Chance(95) ? "1" : "0");
    values.push_back(RandomDate(random_) + " 12:00:00");
    values.push_back(random_.Chance(20) ? Value("Converted from the previous system") : std::nullopt);
    writer_.Run(edi_insert_, values);
    ++edi_rows_;
  }

  // The general identifier row of a provider with fresh identifiers.
  EdiRow ProviderRow(const std::string& code, const std::string& name, std::optional<int> claim_type) {
    EdiRow row = BlankRow(2);
    row.code = code;
    row.npi = RandomNpi(random_);
    row.tax_id = RandomTaxId(random_);
    row.ssn = random_.Chance(85) ? Value(RandomSsn(random_)) : Blank(random_);
    row.taxonomy = random_.Pick(kProviderTaxonomies);
    row.claim_type = claim_type;
    row.description = "Dr. " + name;
    return row;
  }

  // A row tied to one provider, class, carrier, category or facility: never general.
  void InsertSpecificRow(int id_type, const std::string& code, const std::string& name) {
    EdiRow row = id_type == 2 ? ProviderRow(code, name, 1) : BlankRow(id_type);
    row.id_type = id_type;
    row.code = code;
    if (!row.npi) row.npi = RandomNpi(random_);
    row.specific[static_cast<std::size_t>(random_.Below(5))] = Code('X', 1 + random_.Below(999));
    row.description = "Carrier-specific identifiers";
    Insert(row);
  }

  // Null and empty both become "", matching how look-ups treat blank values; only claim_type stays
  // null in the JSON when unset.
  static nlohmann::json Expected(const EdiRow& row) {
    auto text = [](const Value& value) { return value.value_or(""); };
    return {{"npi", text(row.npi)},           {"tax_id", text(row.tax_id)},
            {"ssn", text(row.ssn)},           {"taxonomy", text(row.taxonomy)},
            {"claim_type", row.claim_type ? nlohmann::json(*row.claim_type) : nlohmann::json(nullptr)}};
  }

  nlohmann::json Providers(const std::optional<std::string>& practice_npi) {
    nlohmann::json out = {{"count", providers_},      {"codes", nlohmann::json::array()},
                          {"no_row", nlohmann::json::array()},        {"specific_rows_only", nlohmann::json::array()},
                          {"two_rows", nlohmann::json::array()},      {"empty_npi", nlohmann::json::array()},
                          {"claim_type_2", nlohmann::json::array()},  {"claim_type_2_with_own_type_1_row", nlohmann::json::array()},
                          {"claim_type_2_without_own_type_1_row", nlohmann::json::array()},
                          {"expected", nlohmann::json::object()}};
    // Counts normal providers already given an expected entry; only the first 20 normal ones are
    // listed, while every other kind that reaches the end of the loop is listed.
    int normal_listed = 0;
    for (int i = 0; i < providers_; ++i) {
      const std::string code = Code('P', i + 1);
      const std::string name = PersonName(random_);
      const ProviderKind kind = KindOf(i, random_);
      out["codes"].push_back(code);
      switch (kind) {
        // No CXEDI_ID row at all for this code; the provider still appears in "codes".
        case ProviderKind::kNoRow: out["no_row"].push_back(code); continue;
        case ProviderKind::kSpecificOnly:
          out["specific_rows_only"].push_back(code);
          // One or two specific rows and no general row, so a look-up for general identifiers
          // should find none.
          for (int n = 1 + random_.Below(2); n > 0; --n) InsertSpecificRow(2, code, name);
          continue;
        case ProviderKind::kTwoRows:
          out["two_rows"].push_back(code);
          // Two general rows for the same code, each with its own freshly drawn identifiers; no
          // expected entry is written.
          Insert(ProviderRow(code, name, 1));
          Insert(ProviderRow(code, name, 1));
          continue;
        default: break;
      }
      const bool group = kind == ProviderKind::kClaimType2Own || kind == ProviderKind::kClaimType2None;
      const int other_claim_types[] = {0, 1, 3};
      // Group kinds always get claim type 2; the others get 0, 1 or 3 with 80 percent chance and
      // no claim type otherwise.
      std::optional<int> claim_type = group ? std::optional<int>(2) : std::nullopt;
      if (!group && random_.Chance(80)) claim_type = other_claim_types[random_.Below(3)];
      EdiRow row = ProviderRow(code, name, claim_type);
      if (kind == ProviderKind::kEmptyNpi) {
        row.npi = Blank(random_);
        out["empty_npi"].push_back(code);
      }
      // One normal provider in ten also gets a specific row, inserted before the general row, so a
      // look-up that takes the first row it finds without checking the specific columns picks the
      // wrong one.
      if (kind == ProviderKind::kNormal && random_.Chance(10)) InsertSpecificRow(2, code, name);
      Insert(row);
      nlohmann::json expected = Expected(row);
      if (group) {
        out["claim_type_2"].push_back(code);
        std::string own_npi;
        if (kind == ProviderKind::kClaimType2Own) {
          EdiRow own = BlankRow(1);
          own.code = code;
          own.npi = RandomNpi(random_);
          own.description = "Group identifiers of " + name;
          own_npi = *own.npi;
          Insert(own);
          out["claim_type_2_with_own_type_1_row"].push_back(code);
        } else {
          out["claim_type_2_without_own_type_1_row"].push_back(code);
        }
        // Empty for kClaimType2None. The group NPI falls back to this own NPI only when the
        // practice has no practice-level row, so a kClaimType2None provider in such a practice
        // expects an empty group NPI.
        expected["own_type_1_npi"] = own_npi;
        expected["group_npi"] = practice_npi ? *practice_npi : own_npi;
      }
      if (kind != ProviderKind::kNormal || normal_listed++ < 20) out["expected"][code] = std::move(expected);
    }
    return out;
  }

  // Referring providers (ID type 4) and facilities (ID type 3).
  nlohmann::json Addresses(char prefix, int id_type, int count) {
    nlohmann::json out = {{"count", count},
                          {"codes", nlohmann::json::array()},
                          {"no_row", nlohmann::json::array()},
                          {"two_rows", nlohmann::json::array()},
                          {"expected_npi", nlohmann::json::object()}};
    for (int i = 0; i < count; ++i) {
      const std::string code = Code(prefix, i + 1);
      out["codes"].push_back(code);
      // i * 50 forces the first three cases: 0 gives one row, 50 falls in the no-row band 50 to
      // 56, and 100 gives two rows. Later draws of 57 to 63 also give two rows.
      const int draw = i < 3 ? i * 50 : random_.Below(100);  // the first three: one row, none, two
      if (draw >= 50 && draw < 57) {
        out["no_row"].push_back(code);
        continue;
      }
      const int rows = draw >= 100 || (draw >= 57 && draw < 64) ? 2 : 1;
      if (rows == 2) out["two_rows"].push_back(code);
      // The specific row is inserted before the general rows, and uses the code as its name.
      if (random_.Chance(10)) InsertSpecificRow(id_type, code, code);
      for (int r = 0; r < rows; ++r) {
        EdiRow row = BlankRow(id_type);
        row.code = code;
        row.npi = RandomNpi(random_);
        if (id_type == 3) {
          row.tax_id = RandomTaxId(random_);
          row.taxonomy = random_.Pick(kFacilityTaxonomies);
          row.description = std::string(random_.Pick(kCities)) + " Medical Center";
        } else {
          row.taxonomy = random_.Pick(kProviderTaxonomies);
          row.description = "Dr. " + PersonName(random_);
        }
        // With two rows the manifest expects the NPI of the one inserted first.
        if (r == 0) out["expected_npi"][code] = *row.npi;  // the first row counts
        Insert(row);
      }
    }
    return out;
  }

  nlohmann::json Insurance(int count) {
    nlohmann::json out = {{"count", count},
                          {"codes", nlohmann::json::array()},
                          {"no_row", nlohmann::json::array()},
                          {"empty_payer_id", nlohmann::json::array()},
                          {"expected_payer_id", nlohmann::json::object()}};
    for (int i = 0; i < count; ++i) {
      const std::string code = Code('I', i + 1);
      out["codes"].push_back(code);
      // As in Addresses, i * 50 forces the first three: 0 is a normal row, 50 falls in the no-row
      // band 50 to 55, and 100 gives an empty payer ID; later draws of 56 to 61 also give an empty
      // payer ID.
      const int draw = i < 3 ? i * 50 : random_.Below(100);  // the first three: normal, none, empty
      if (draw >= 50 && draw < 56) {
        out["no_row"].push_back(code);
        continue;
      }
      // A five-digit payer ID from 10000 upward.
      Value payer_id = std::to_string(10000 + random_.Below(90000));
      if (draw >= 100 || (draw >= 56 && draw < 62)) {
        payer_id = Blank(random_);
        out["empty_payer_id"].push_back(code);
      }
      out["expected_payer_id"][code] = payer_id.value_or("");
      char phone[20];
      std::snprintf(phone, sizeof phone, "(%03d) 555-%04d", 200 + random_.Below(700), random_.Below(10000));
      // Ten values in kInsColumns order; Active is always "1" here.
      writer_.Run(ins_insert_, {code, std::string(random_.Pick(kPayers)), payer_id, random_.Chance(50) ? "COMM" : "GOVT",
                                std::to_string(100 + random_.Below(9000)) + " Main Street",
                                std::string(random_.Pick(kCities)), std::string(random_.Pick(kStates)),
                                random_.Digits(5), std::string(phone), std::string("1")});
      ++ins_rows_;
    }
    return out;
  }

  Writer& writer_;
  Random& random_;
  int providers_;
  ArxHandle edi_insert_;
  ArxHandle ins_insert_;
  int edi_rows_ = 0;
  int ins_rows_ = 0;
};

// The new dictionary's connection goes straight into a Writer in BuildPractice, which then owns
// it.
ArxHandle CreateDictionaryFile(const std::string& path) {
  ArxHandle connection = 0;
  Writer::Check(arx::ArxDDCreate(path.c_str(), &connection), "create " + path);
  return connection;
}

nlohmann::json BuildPractice(const std::string& dictionary, const SampleOptions& options, Random& random,
                             bool practice_level_row) {
  // Each practice gets its own Writer, so its connection and statements are closed when this
  // function returns or throws.
  Writer writer(CreateDictionaryFile(dictionary));
  // One transaction for the whole practice: one write to disk instead of one per row.
  Writer::Check(arx::ArxBeginTransaction(writer.Connection()), "begin");
  Writer::Check(arx::ArxDDCreateUser(writer.Connection(), options.user.c_str(), options.password.c_str()),
                "create user");
  writer.Exec(std::string("CREATE TABLE CXEDI_ID (") + kEdiColumns + ")");
  writer.Exec(std::string("CREATE TABLE CXINS (") + kInsColumns + ")");
  // Prepares the two INSERTs, so both CREATE TABLE statements must run first.
  PracticeBuilder builder(writer, random, options.providers);
  nlohmann::json manifest = builder.Build(practice_level_row);
  // Indexes are created after all rows are inserted and before the commit, so they cover every row
  // of the practice.
  writer.Exec("CREATE INDEX CXEDI_ID_CODE ON CXEDI_ID (\"Code\", \"ID Type\")");
  writer.Exec("CREATE INDEX CXINS_CODE ON CXINS (\"Code\")");
  Writer::Check(arx::ArxCommitTransaction(writer.Connection()), "commit");
  return manifest;
}

// Runs before anything is created on disk, so bad options leave the root untouched.
void CheckOptions(const std::string& root, const SampleOptions& options) {
  if (root.empty()) throw ESampleError("No root directory was given.");
  if (options.practices < 1 || options.practices > kMaxPractices) {
    throw ESampleError("The number of practices must be 1 to " + std::to_string(kMaxPractices) + ".");
  }
  if (options.providers < 1 || options.providers > kMaxProviders) {
    throw ESampleError("The number of providers must be 1 to " + std::to_string(kMaxProviders) + ".");
  }
  if (options.user.empty()) throw ESampleError("The login user needs a name.");
}

}  // namespace

// The result is the nine digits plus one check digit. Worked example: "123456789" gives payload
// "80840123456789"; the doubled digits sum to 31 and the others to 36, 67 in all, so the check
// digit is (10 - 7) % 10 = 3 and the result is "1234567893".
std::string NpiWithCheckDigit(const std::string& nine_digits) {
  // Luhn over the card-issuer prefix 80840 and the nine digits: doubling starts at the
  // rightmost digit because the check digit follows it.
  const std::string payload = "80840" + nine_digits;
  int sum = 0;
  bool double_it = true;
  for (auto it = payload.rbegin(); it != payload.rend(); ++it) {
    int digit = *it - '0';
    if (double_it) {
      digit *= 2;
      // A doubled digit above 9 is replaced by the sum of its two digits, e.g. 7 doubles to 14,
      // which counts as 5.
      if (digit > 9) digit -= 9;
    }
    sum += digit;
    double_it = !double_it;
  }
  // The outer % 10 turns a sum that is already a multiple of 10 into check digit 0 instead of 10.
  return nine_digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool IsValidNpi(const std::string& npi) {
  // Rejects anything but exactly ten ASCII digits before recomputing the check digit from the
  // first nine.
  if (npi.size() != 10 || npi.find_first_not_of("0123456789") != std::string::npos) return false;
  return NpiWithCheckDigit(npi.substr(0, 9)) == npi;
}

nlohmann::json GenerateSampleClinidex(const std::string& root, const SampleOptions& options) {
  CheckOptions(root, options);
  std::error_code error;
  fs::create_directories(root, error);
  if (error) throw ESampleError("Cannot create " + root + ": " + error.message());
  // Made absolute and normalized so the paths stored in CXDBLIST and the manifest do not depend on
  // the working directory.
  const std::string absolute_root = fs::absolute(root).lexically_normal().string();
  // Refuses a root that already has a practice list rather than adding to it.
  if (fs::exists(fs::path(absolute_root) / "CXDBLIST.ntv")) {
    throw ESampleError(absolute_root + " holds a practice list already.");
  }

  Random random(options.seed);
  nlohmann::json manifest = {{"seed", options.seed},
                             {"root", absolute_root},
                             {"user", options.user},
                             {"practice_list", (fs::path(absolute_root) / "CXDBLIST.ntv").string()},
                             {"practices", nlohmann::json::array()}};
  ArxHandle root_connection = 0;
  Writer::Check(arx::ArxConnect(absolute_root.c_str(), &root_connection), "connect " + absolute_root);
  // The Writer owns the root connection from here on, so later throws still close it.
  Writer list(root_connection);
  Writer::Check(arx::ArxCreateFreeTable(root_connection, "CXDBLIST",
                                        "\"Dataset Name\" CHAR(60), \"Data Path\" CHAR(254), \"Dataset ID\" CHAR(8),"
                                        " \"Created\" DATE"),
                "create CXDBLIST");
  // Prepared before the transaction starts and reused for each practice's list row.
  const ArxHandle list_insert = list.Prepare("INSERT INTO CXDBLIST VALUES (?, ?, ?, ?)");
  Writer::Check(arx::ArxBeginTransaction(root_connection), "begin");
  for (int p = 0; p < options.practices; ++p) {
    char folder[16];
    // p = 0 gives folder "PRAC01".
    std::snprintf(folder, sizeof folder, "PRAC%02d", p + 1);
    // Names cycle through kPracticeNames; from the eleventh practice on a number is appended, e.g.
    // p = 12 gives "Summit Orthopedics 2".
    std::string name = kPracticeNames[static_cast<std::size_t>(p) % kPracticeNames.size()];
    if (p >= static_cast<int>(kPracticeNames.size())) name += " " + std::to_string(p / kPracticeNames.size() + 1);
    const fs::path data_path = fs::path(absolute_root) / folder;
    fs::create_directories(data_path, error);
    if (error) throw ESampleError("Cannot create " + data_path.string() + ": " + error.message());
    const std::string dictionary = (data_path / "CXDDF.DDX").string();
    // The first practice always has a practice-level row, the second never has one, and each later
    // one has it by a fifty-fifty draw, so with two or more practices both cases occur.
    const bool practice_level_row = p == 0 || (p > 1 && random.Chance(50));
    nlohmann::json practice = BuildPractice(dictionary, options, random, practice_level_row);
    practice["name"] = name;
    practice["folder"] = folder;
    practice["data_path"] = data_path.string();
    practice["dictionary"] = dictionary;
    // The list row is inserted only after the practice's own dictionary has been committed by
    // BuildPractice.
    list.Run(list_insert, {name, data_path.string(), std::string(folder), RandomDate(random)});
    manifest["practices"].push_back(std::move(practice));
  }
  Writer::Check(arx::ArxCommitTransaction(root_connection), "commit");

  const fs::path manifest_path = fs::path(absolute_root) / kManifestFileName;
  std::ofstream file(manifest_path);
  // Written after the list is committed, with an indent of one space per level; the stream state
  // is checked after the write, so a failed open or write both raise ESampleError.
  file << manifest.dump(1) << '\n';
  if (!file) throw ESampleError("Cannot write " + manifest_path.string());
  return manifest;
}

}  // namespace cxfix
