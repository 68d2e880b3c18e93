#pragma once
// A provider invoker whose model answers come from a script, for testing the pipeline
// that BaseLMInvoker runs around its hooks.
//
//   auto invoker = ScriptedInvoker::make({.tools = {adder}});
//   invoker->script.push_back(Step::answer(LMOutput().add_text("hi")));
//   invoker->script.push_back(Step::failure(std::make_exception_ptr(std::runtime_error("boom"))));
//   invoker->script.push_back(Step::hang());   // waits until the attempt is timed out
//
// Every attempt takes the next step (the last one repeats) and records what it got. The
// script and the records are the fake's own public knobs; its provider hooks are protected,
// as a provider's are, and tests reach the invoker's internals through LMInvokerTestPeer.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn_rizurodez/lm_invoker/lm_invoker.hpp"
#include "vorn_rizurodez/output_transformer/output_transformer_chain.hpp"
#include "vorn_rizurodez/schema/events.hpp"

namespace vorn_test {

using vorn_rizurodez::lm_invoker::BaseLMInvoker;
using vorn_rizurodez::lm_invoker::InvokerTraits;
using Json = nlohmann::ordered_json;

struct Step {
  vorn_rizurodez::schema::LMOutput output;
  std::exception_ptr error;
  bool hangs = false;
  std::vector<std::string> streamed;  // response pieces emitted when streaming
  bool fails_after_streaming = false;  // `error` is raised after the pieces are emitted

  static Step answer(vorn_rizurodez::schema::LMOutput output) { return Step{.output = std::move(output)}; }
  static Step failure(std::exception_ptr error) { return Step{.error = std::move(error)}; }
  static Step hang() { return Step{.hangs = true}; }
};

struct Attempt {
  Json messages;
  Json config;
  bool stream = false;
  bool has_streamer = false;
};

class ScriptedInvoker : public BaseLMInvoker {
 public:
  ScriptedInvoker(vorn_rizurodez::schema::ModelId id, InvokerTraits traits, Options options)
      : BaseLMInvoker(std::move(id), std::move(traits), std::move(options)) {}

  static InvokerTraits default_traits() {
    InvokerTraits traits;
    traits.class_name = "ScriptedInvoker";
    traits.supported_attachments = {vorn_rizurodez::schema::AttachmentType::IMAGE,
                                    vorn_rizurodez::schema::AttachmentType::DOCUMENT};
    return traits;
  }

  static std::shared_ptr<ScriptedInvoker> make(Options options = {}, InvokerTraits traits = default_traits()) {
    return create<ScriptedInvoker>(vorn_rizurodez::schema::ModelId::from_string("openai/gpt-test"), std::move(traits),
                                   std::move(options));
  }
  static std::shared_ptr<ScriptedInvoker> make_for(vorn_rizurodez::schema::ModelId id, Options options = {}) {
    return create<ScriptedInvoker>(std::move(id), default_traits(), std::move(options));
  }

  // A copy starts from this invoker's remaining script and counts, and then keeps its own:
  // what the copy is asked is recorded on the copy only.
  std::shared_ptr<BaseLMInvoker> _shallow_copy() const override {
    return std::shared_ptr<ScriptedInvoker>(new ScriptedInvoker(*this));
  }

  // Like providers that send the system instruction apart from the messages.
  bool moves_system_message = false;
  int built_configs = 0;
  Json builtin = Json::object();  // the fragment `_build_config` builds
  std::deque<Step> script{Step::answer(vorn_rizurodez::schema::LMOutput().add_text("ok"))};
  std::vector<Attempt> attempts;
  int format_calls = 0;

 protected:
  ScriptedInvoker(const ScriptedInvoker& other) = default;

  std::pair<std::vector<vorn_rizurodez::schema::Message>, Json> _handle_system_message(
      std::vector<vorn_rizurodez::schema::Message> messages) override {
    if (!moves_system_message) return BaseLMInvoker::_handle_system_message(std::move(messages));
    auto [rest, instruction] = _separate_system_message(std::move(messages));
    Json config = Json::object();
    if (instruction) config["instructions"] = *instruction;
    return {std::move(rest), std::move(config)};
  }

  Json _format_messages(const std::vector<vorn_rizurodez::schema::Message>& messages) override {
    ++format_calls;
    Json out = Json::array();
    for (const auto& message : messages) out.push_back(message);
    return out;
  }

  boost::asio::awaitable<vorn_rizurodez::schema::LMOutput> _invoke(
      Json messages, Json config, vorn_rizurodez::output_transformer::OutputTransformerChain* streamer,
      bool stream) override {
    attempts.push_back({messages, config, stream, streamer != nullptr});
    Step step = script.size() > 1 ? script.front() : script.back();
    if (script.size() > 1) script.pop_front();
    if (step.hangs) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (step.error && !step.fails_after_streaming) std::rethrow_exception(step.error);
    if (streamer) {
      for (const auto& piece : step.streamed) {
        streamer->mark_first_chunk();
        co_await streamer->emit(std::make_shared<vorn_rizurodez::schema::ResponseEvent>(
            vorn_rizurodez::schema::ResponseEvent::content("r1", piece)));
      }
    }
    if (step.error) std::rethrow_exception(step.error);
    co_return step.output;
  }

  void _build_config() override {
    ++built_configs;
    mutable_builtin_config() = builtin;
  }
};

}  // namespace vorn_test
