/*
 * Runs the connect or disconnect events around the subclass's DoConnect and DoDisconnect. Keeps an
 * unowned list of registered data sets without duplicates, in registration order.
 */
#include "access/custom_connection.h"

#include <algorithm>

#include "access/data_set.h"

namespace kiln {

void TCustomConnection::SetConnected(bool connected) {
  // Events fire only on a real change of state.
  if (connected == IsConnected()) return;
  if (connected) {
    Fire(before_connect_, *this);
    DoConnect();
    Fire(after_connect_, *this);
  } else {
    Fire(before_disconnect_, *this);
    DoDisconnect();
    Fire(after_disconnect_, *this);
  }
}

void TCustomConnection::RegisterClient(TDataSet& data_set) {
  if (std::find(data_sets_.begin(), data_sets_.end(), &data_set) == data_sets_.end()) data_sets_.push_back(&data_set);
}

void TCustomConnection::UnregisterClient(TDataSet& data_set) { std::erase(data_sets_, &data_set); }

void TCustomConnection::CloseDataSets() {
  // Closing a data set may unregister it: walk a copy, last first.
  const std::vector<TDataSet*> open = data_sets_;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    // Only sets still registered are closed, since closing one may unregister others.
    if (std::find(data_sets_.begin(), data_sets_.end(), *it) != data_sets_.end()) (*it)->Close();
  }
}

}  // namespace kiln
