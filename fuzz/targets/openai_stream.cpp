// The OpenAI client's streams, read to their end from a loopback endpoint whose reply body
// is the input: the Responses event stream and the Chat Completions chunk stream, each
// read both ways (as JSON events, and through the reused event or chunk), and the reader
// of whole Responses replies. Byte 0 is a mode byte: bit 0 Chat Completions, bit 1 pieces
// of 1 + (byte >> 4) bytes, bit 2 the reused reading, bit 3 the whole-reply reader on the
// rest instead of a stream. Malformed input must end in the client's raw errors.
#include <cstdint>

#include "fuzz_support.hpp"
#include "provider_clients/openai/async_openai.hpp"
#include "provider_clients/openai/chat_completions.hpp"
#include "provider_clients/openai/stream_event.hpp"

namespace openai = provider_clients::openai;

namespace {

openai::AsyncOpenAI& client() {
  static auto* made = [] {
    openai::OpenAIClientOptions options;
    options.api_key = "fuzz-key";
    options.base_url = vorn_fuzz::loopback().http_url() + "/v1";
    options.timeout = 5.0;
    return new openai::AsyncOpenAI(std::move(options));
  }();
  return *made;
}

openai::Json request() {
  return {{"model", "gpt-5-nano"}, {"input", "hi"}, {"messages", openai::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

boost::asio::awaitable<void> read_responses(bool reused) {
  auto stream = co_await client().responses.create_stream(request());
  if (reused) {
    openai::StreamEvent event;
    while (co_await stream.next(event)) {
      if (event.type().empty()) (void)event.json();
      while (stream.take_ready(event)) (void)event.json();
    }
  } else {
    while (auto event = co_await stream.next()) {
    }
  }
}

boost::asio::awaitable<void> read_chat(bool reused) {
  openai::Json body = request();
  body.erase("input");
  auto stream = co_await client().chat.completions.create_stream(std::move(body));
  if (reused) {
    while (co_await stream.next_chunk()) {
    }
  } else {
    while (auto chunk = co_await stream.next()) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  if (mode & 8) {
    vorn_fuzz::expect_package_errors([&] { (void)openai::Responses::read_reply(input.rest()); }, "Responses::read_reply");
    return 0;
  }
  const std::size_t piece = mode & 2 ? 1 + (mode >> 4) : 0;
  vorn_fuzz::loopback().set_http_reply("text/event-stream", vorn_fuzz::split_pieces(input.rest(), piece));
  const bool reused = mode & 4;
  if (mode & 1) {
    vorn_fuzz::expect_package_errors([&] { vorn_fuzz::run(read_chat(reused)); }, "the Chat Completions stream");
  } else {
    vorn_fuzz::expect_package_errors([&] { vorn_fuzz::run(read_responses(reused)); }, "the Responses stream");
  }
  return 0;
}
