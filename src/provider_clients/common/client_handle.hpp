#pragma once
// What a provider client object shows of the core its interfaces share (`RestClient`,
// rest_client.hpp): the base URL, whether it has a key, and closing. The OpenAI, Anthropic
// and xAI clients derive from it.
//
//   class AsyncExample : public provider_clients::ClientHandle {
//    public:
//     explicit AsyncExample(ExampleOptions options) : AsyncExample(make_state(std::move(options))) {}
//    private:
//     explicit AsyncExample(std::shared_ptr<ClientState> state) : ClientHandle(state), things(std::move(state)) {}
//   };

#include <memory>
#include <string>

namespace provider_clients {

class RestClient;

class ClientHandle {
 public:
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  // The base URL as given.
  const std::string& base_url() const noexcept;
  bool has_api_key() const noexcept;
  // Closes the client's own transport (a caller's transport stays open). Later calls throw
  // std::logic_error.
  void close();
  bool is_closed() const noexcept;

 protected:
  explicit ClientHandle(std::shared_ptr<RestClient> core) : core_(std::move(core)) {}
  // Closes the client's own transport, even while a stream still holds the core.
  ~ClientHandle();

 private:
  std::shared_ptr<RestClient> core_;
};

}  // namespace provider_clients
