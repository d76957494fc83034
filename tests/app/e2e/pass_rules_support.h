// An independent statement of the update passes' rules for the end-to-end tests:
// from the source practice's rows and a dump of a target table, the dump the pass
// must leave behind. Tables are CSV rows as `kilntool dump` gives them (header first,
// UTF-8, null and empty both as "").
#pragma once

#include <string>
#include <vector>

namespace cxfix::test {

using Rows = std::vector<std::vector<std::string>>;

struct SourceRows {
  Rows edi_id;  // CXEDI_ID, every column, in stored order
  Rows ins;     // CXINS
};

// Reads CXEDI_ID and CXINS of a practice's data dictionary.
SourceRows ReadSource(const std::string& dictionary);

enum class Pass { kProviders, kRefProviders, kFacilities, kInsurance };

// The target table `before` (Provider, Address or InsurancePlan) after `pass`.
Rows ApplyPass(Pass pass, const SourceRows& source, const Rows& before, bool overwrite);

// The fields that differ between two dumps of one table, as "key,field,old,new"
// (key: the "Code" column).
std::vector<std::string> Differences(const Rows& before, const Rows& after);

}  // namespace cxfix::test
