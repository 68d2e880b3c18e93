// The Gen AI client's content stream, read from a loopback endpoint whose reply body is the
// input, once as JSON chunks and once through the text-chunk fast road: both readings must
// end alike (events, or a package error), and every chunk the fast road took as text must
// be the one text part the JSON reading shows. The chunk reader itself is also checked
// against the general parser on the rest as one chunk. Byte 0: bit 0 sends pieces of
// 1 + (byte >> 1) bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "provider_clients/google/chunk_reader.hpp"
#include "provider_clients/google/genai_client.hpp"

namespace google = provider_clients::google;
using Json = nlohmann::ordered_json;

namespace {

google::GenAIClient& client() {
  static auto* made = [] {
    google::GoogleClientOptions options;
    options.api_key = "fuzz-key";
    options.base_url = vorn_fuzz::loopback().http_url();
    options.timeout_ms = 5000;
    return new google::GenAIClient(std::move(options));
  }();
  return *made;
}

const Json& request() {
  static const Json body = {{"contents", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "hi"}}})}}})}};
  return body;
}

struct Reading {
  std::vector<Json> chunks;       // the JSON reading
  std::vector<google::StreamChunk> fast;  // the fast reading
  bool failed = false;
};

boost::asio::awaitable<void> read_json(Reading& reading) {
  auto stream = co_await client().models.generate_content_stream("gemini-x", request());
  while (auto chunk = co_await stream.next()) reading.chunks.push_back(std::move(*chunk));
}

boost::asio::awaitable<void> read_fast(Reading& reading) {
  auto stream = co_await client().models.generate_content_stream("gemini-x", request());
  google::StreamChunk chunk;
  while (co_await stream.next(chunk)) reading.fast.push_back(chunk);
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "==FUZZ== %s\n", what);
  std::abort();
}

// The text of a chunk that is one candidate with one text part.
const Json* only_text(const Json& chunk) {
  const auto candidates = chunk.find("candidates");
  if (candidates == chunk.end() || !candidates->is_array() || candidates->size() != 1) return nullptr;
  const auto content = (*candidates)[0].find("content");
  if (content == (*candidates)[0].end() || !content->is_object()) return nullptr;
  const auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array() || parts->size() != 1 || !(*parts)[0].is_object()) return nullptr;
  const auto text = (*parts)[0].find("text");
  return text != (*parts)[0].end() && text->is_string() ? &*text : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn_fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  const std::size_t piece = mode & 1 ? 1 + (mode >> 1) : 0;

  // The chunk reader alone, on the rest as one chunk's data.
  std::string text;
  bool is_text = false;
  vorn_fuzz::expect_package_errors([&] { is_text = google::read_text_chunk(input.rest(), text); }, "read_text_chunk");
  if (is_text) {
    const Json general = Json::parse(input.rest(), nullptr, false);
    if (general.is_discarded()) differ("read_text_chunk accepts what the general parser refuses");
    const Json* part = only_text(general);
    if (!part || part->get<std::string>() != text) differ("read_text_chunk reads another text than the general parser");
  }

  vorn_fuzz::loopback().set_http_reply("text/event-stream", vorn_fuzz::split_pieces(input.rest(), piece));
  Reading json_reading, fast_reading;
  vorn_fuzz::expect_package_errors([&] {
    try {
      vorn_fuzz::run(read_json(json_reading));
    } catch (...) {
      json_reading.failed = true;
      throw;
    }
  }, "the content stream (JSON chunks)");
  vorn_fuzz::expect_package_errors([&] {
    try {
      vorn_fuzz::run(read_fast(fast_reading));
    } catch (...) {
      fast_reading.failed = true;
      throw;
    }
  }, "the content stream (text chunks)");
  if (json_reading.failed != fast_reading.failed) differ("one reading of the stream fails and the other does not");
  if (json_reading.chunks.size() != fast_reading.fast.size()) differ("the two readings give a different number of chunks");
  for (std::size_t index = 0; index < json_reading.chunks.size(); ++index) {
    const auto& fast = fast_reading.fast[index];
    if (fast.is_text) {
      const Json* part = only_text(json_reading.chunks[index]);
      if (!part || part->get<std::string>() != fast.text) differ("a text chunk differs from its JSON reading");
    } else if (fast.json != json_reading.chunks[index]) {
      differ("a JSON chunk differs between the two readings");
    }
  }
  return 0;
}
