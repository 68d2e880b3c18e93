// The Messages stream of the Anthropic client, read to its end from a loopback endpoint
// whose reply body is the input. Byte 0 is a mode byte: bit 1 sends the body in pieces of
// 1 + (byte >> 2) bytes (bit 0, the invoker's tool switch of the kept reproducers, means
// nothing to the client). Malformed streams must end in the client's raw errors.
#include <cstdint>

#include "fuzz_support.hpp"
#include "provider_clients/anthropic/async_anthropic.hpp"

namespace anthropic = provider_clients::anthropic;

namespace {

anthropic::AsyncAnthropic& client() {
  static auto* made = [] {
    anthropic::AnthropicClientOptions options;
    options.api_key = "fuzz-key";
    options.base_url = vorn_fuzz::loopback().http_url();
    options.timeout = 5.0;
    return new anthropic::AsyncAnthropic(std::move(options));
  }();
  return *made;
}

boost::asio::awaitable<void> read_stream() {
  anthropic::Json body = {{"model", "claude-x"},
                          {"max_tokens", 16},
                          {"messages", anthropic::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  auto stream = co_await client().beta.messages.stream(std::move(body));
  while (auto event = co_await stream.next()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  const std::size_t piece = mode & 2 ? 1 + (mode >> 2) : 0;
  vorn_fuzz::loopback().set_http_reply("text/event-stream", vorn_fuzz::split_pieces(input.rest(), piece));
  vorn_fuzz::expect_package_errors([] { vorn_fuzz::run(read_stream()); }, "the Anthropic message stream");
  return 0;
}
