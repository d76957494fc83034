// A source builder for the update-pass tests whose queries are real TArxQuery objects:
// the scenario's rows are written into a practice dictionary (CXEDI_ID and CXINS) in a
// temporary folder, reached through a TArxConnection configured as the data module's
// ArxConnection1, and read with the stored statements of the data module.
//
// Each built query keeps the practice (folder, dictionary, connection) alive; the
// folder is removed when the last of the four queries is destroyed.
#pragma once

#include <memory>

#include "app/update_pass_support.h"

namespace cxfix::test {

std::unique_ptr<SourceBuilder> MakeArxSourceBuilder();

}  // namespace cxfix::test
