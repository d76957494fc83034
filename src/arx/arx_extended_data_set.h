// TArxExtendedDataSet: the step between the Arx data set and the query. It keeps the
// place where the query's ancestors grow extensions without changing the data set;
// today it adds nothing.
#pragma once

#include <string>

#include "arx/arx_data_set.h"

namespace arx {

class TArxExtendedDataSet : public TArxDataSet {
 public:
  explicit TArxExtendedDataSet(std::string name = "", std::string owner_name = "")
      : TArxDataSet(std::move(name), std::move(owner_name)) {}
};

}  // namespace arx
