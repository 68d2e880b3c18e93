#pragma once
// Shared pieces of the reply and stream processing tests: an invoker that only carries the
// state the processor reads, the fixtures of tests/data/openai/responses/ and streams/, and
// a stream source over a list of events.
//
//   auto invoker = ReplyStateInvoker::make({.tools = {weather_tool()}, .thinking = true});
//   OpenAIOutputProcessor processor(*invoker, hooks, streaming_hooks);
//   LMOutput output = processor._process_standard_output(response_fixture("mcp.json"));
//   auto events = stream_fixture("reasoning_text.sse");

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/sse.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/openai_output.hpp"
#include "vorn_rizurodez/schema/model_id.hpp"
#include "support/test_data.hpp"

namespace vorn_test {

using Json = nlohmann::ordered_json;

inline Json response_fixture(const std::string& name) { return Json::parse(vorn_test::openai_fixture("responses/" + name)); }

inline std::string stream_fixture_text(const std::string& name) { return vorn_test::openai_fixture("streams/" + name); }

// The events of an SSE transcript, each the JSON of its data.
inline std::vector<Json> stream_fixture(const std::string& name) {
  vorn_net::SseParser parser;
  parser.feed(stream_fixture_text(name));
  parser.finish();
  std::vector<Json> events;
  while (auto event = parser.next()) events.push_back(Json::parse(event->data));
  return events;
}

// Hands out the events one by one, then the end; counts how many were taken.
struct ListedEvents {
  std::vector<Json> events;
  std::size_t taken = 0;

  vorn_rizurodez::lm_invoker::ResponseEventSource source() {
    return [this]() -> boost::asio::awaitable<std::optional<Json>> {
      if (taken == events.size()) co_return std::nullopt;
      co_return events[taken++];
    };
  }
};

inline vorn_core::Tool weather_tool() {
  return vorn_core::Tool::from_function("get_weather", "The weather of a city",
                                        Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                        [](Json) { return Json("sunny"); });
}

// An invoker with the state the processor reads (tools, thinking, response schema) and no
// provider behind it.
class ReplyStateInvoker : public vorn_rizurodez::lm_invoker::BaseLMInvoker {
 public:
  explicit ReplyStateInvoker(Options options)
      : BaseLMInvoker(vorn_rizurodez::schema::ModelId::from_string("openai/gpt-test"), traits(), std::move(options)) {}

  static vorn_rizurodez::lm_invoker::InvokerTraits traits() {
    vorn_rizurodez::lm_invoker::InvokerTraits traits;
    traits.class_name = "OpenAILMInvoker";
    return traits;
  }
  static std::shared_ptr<ReplyStateInvoker> make(Options options = {}) {
    return create<ReplyStateInvoker>(std::move(options));
  }

 protected:

  Json _format_messages(const std::vector<vorn_rizurodez::schema::Message>&) override { return Json::array(); }
  boost::asio::awaitable<vorn_rizurodez::schema::LMOutput> _invoke(Json, Json,
                                                                    vorn_rizurodez::output_transformer::OutputTransformerChain*,
                                                                    bool) override {
    throw std::logic_error("ReplyStateInvoker makes no calls");
  }
};

}  // namespace vorn_test
