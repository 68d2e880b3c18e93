#pragma once
// An explicit, caller-owned tracker of the provider clients built within one asynchronous
// run. A ClientConfig that names a manager lets invokers share the client it tracks:
//
//   auto manager = std::make_shared<ClientManager>();
//   auto config = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
//
// It starts with no tracked clients, neither closing nor closed. Tracking and releasing
// clients grow here with the client lifecycle; a ClientConfig only keeps the very object.

namespace vorn_rizurodez::client_management {

class ClientManager {
 public:
  ClientManager() = default;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;
  virtual ~ClientManager() = default;

  bool is_closing() const noexcept { return closing_; }
  bool is_closed() const noexcept { return closed_; }

 protected:
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace vorn_rizurodez::client_management
