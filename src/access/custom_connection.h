// TCustomConnection: the generic connection component that database components
// derive from. It keeps the data sets that use the connection, in the order they
// registered, and runs the connect and disconnect events around the concrete
// connection's DoConnect / DoDisconnect.
//
// Connected := true runs BeforeConnect, DoConnect, AfterConnect; a failure in
// DoConnect leaves the connection closed and skips AfterConnect. Connected := false
// runs BeforeDisconnect, DoDisconnect (which closes the data sets), AfterDisconnect.
// Assigning the value Connected already has does nothing.
//
// The data sets are not owned; a data set unregisters itself before it goes.
// Used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kiln {

class TDataSet;
class TCustomConnection;

using TConnectionNotifyEvent = std::function<void(TCustomConnection&)>;

class TCustomConnection {
 public:
  explicit TCustomConnection(std::string name = "") : name_(std::move(name)) {}
  virtual ~TCustomConnection() = default;
  TCustomConnection(const TCustomConnection&) = delete;
  TCustomConnection& operator=(const TCustomConnection&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  bool Connected() const { return IsConnected(); }
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // The data sets that use this connection, in registration order.
  const std::vector<TDataSet*>& DataSets() const { return data_sets_; }
  int DataSetCount() const { return static_cast<int>(data_sets_.size()); }
  void RegisterClient(TDataSet& data_set);
  void UnregisterClient(TDataSet& data_set);

  void SetBeforeConnect(TConnectionNotifyEvent e) { before_connect_ = std::move(e); }
  void SetAfterConnect(TConnectionNotifyEvent e) { after_connect_ = std::move(e); }
  void SetBeforeDisconnect(TConnectionNotifyEvent e) { before_disconnect_ = std::move(e); }
  void SetAfterDisconnect(TConnectionNotifyEvent e) { after_disconnect_ = std::move(e); }

 protected:
  virtual bool IsConnected() const = 0;
  virtual void DoConnect() = 0;
  virtual void DoDisconnect() = 0;
  // Closes every registered data set, the last registered first.
  void CloseDataSets();

 private:
  static void Fire(const TConnectionNotifyEvent& event, TCustomConnection& connection) {
    if (event) event(connection);
  }

  std::string name_;
  std::vector<TDataSet*> data_sets_;
  TConnectionNotifyEvent before_connect_, after_connect_, before_disconnect_, after_disconnect_;
};

}  // namespace kiln
