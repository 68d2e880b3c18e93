#pragma once
// An embedding invoker whose provider replies come from a script, for testing the pipeline
// that BaseEMInvoker runs around its provider call.
//
//   auto invoker = ScriptedEMInvoker::make({.vector_fuser = "sum"});
//   invoker->script.push_back(EMStep::failure(std::make_exception_ptr(std::runtime_error("boom"))));
//   invoker->script.push_back(EMStep::echo());            // one vector per content sent
//   invoker->script.push_back(EMStep::reply({{1, 2}}));   // exactly these vectors
//   invoker->script.push_back(EMStep::hang());            // waits until the attempt is timed out
//
// Every attempt takes the next step (the last one repeats) and records what it was sent.
// Steps before the last are moved to the caller: a reply's vectors keep their storage.
// An echoed vector describes its content: {position, code points of a text or bytes of an
// attachment, 1 for a text, 2 for an attachment, 3 for a whole mixed content}. With
// `parses_contents` the content hook turns each content into JSON through the base's
// parse dispatch (texts and attachments are parsed, URL attachments refused unless
// `parses_url_attachments`).

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pystyle/text.hpp"
#include "vorn_rizurodez/em_invoker/em_invoker.hpp"

namespace vorn_test {

struct EMStep {
  std::optional<std::vector<vorn_rizurodez::schema::Vector>> vectors;  // absent: echo
  std::exception_ptr error;
  bool hangs = false;

  static EMStep echo() { return EMStep{}; }
  static EMStep reply(std::vector<vorn_rizurodez::schema::Vector> vectors) {
    return EMStep{.vectors = std::move(vectors)};
  }
  static EMStep failure(std::exception_ptr error) { return EMStep{.error = std::move(error)}; }
  static EMStep hang() { return EMStep{.hangs = true}; }
};

// What one attempt was sent: each content described as JSON, and the hyperparameters.
struct EMAttempt {
  nlohmann::ordered_json contents;
  nlohmann::ordered_json hyperparameters;
};

class ScriptedEMInvoker : public vorn_rizurodez::em_invoker::BaseEMInvoker {
 public:
  using Json = nlohmann::ordered_json;
  using EMInvokerTraits = vorn_rizurodez::em_invoker::EMInvokerTraits;
  using Vector = vorn_rizurodez::schema::Vector;

  ScriptedEMInvoker(vorn_rizurodez::schema::ModelId id, EMInvokerTraits traits, Options options)
      : BaseEMInvoker(std::move(id), std::move(traits), std::move(options)) {}

  static EMInvokerTraits default_traits() {
    EMInvokerTraits traits;
    traits.class_name = "ScriptedEMInvoker";
    traits.supported_attachments = {vorn_rizurodez::schema::AttachmentType::IMAGE};
    return traits;
  }

  static std::shared_ptr<ScriptedEMInvoker> make(Options options = {}, EMInvokerTraits traits = default_traits()) {
    return create<ScriptedEMInvoker>(vorn_rizurodez::schema::ModelId::from_string("openai/embed-test"),
                                     std::move(traits), std::move(options));
  }
  static std::shared_ptr<ScriptedEMInvoker> make_for(vorn_rizurodez::schema::ModelId id, Options options = {},
                                                     EMInvokerTraits traits = default_traits()) {
    return create<ScriptedEMInvoker>(std::move(id), std::move(traits), std::move(options));
  }

  std::deque<EMStep> script{EMStep::echo()};
  std::vector<EMAttempt> attempts;
  bool parses_contents = false;
  bool parses_url_attachments = false;
  // Keys the hyperparameter hook adds to the map it is given.
  Json added_hyperparameters = Json::object();
  std::vector<bool> list_inputs;  // `is_list_input` of each call, in order

  // Describes one content as the records show it.
  static Json describe(const vorn_rizurodez::em_invoker::EMContent& content) {
    using vorn_rizurodez::schema::AttachmentPtr;
    using vorn_rizurodez::schema::EMContentItem;
    if (const auto* text = std::get_if<std::string>(&content)) return *text;
    if (const auto* attachment = std::get_if<AttachmentPtr>(&content)) return describe_attachment(*attachment);
    Json parts = Json::array();
    for (const auto& part : std::get<std::vector<EMContentItem>>(content)) {
      if (const auto* text = std::get_if<std::string>(&part)) {
        parts.push_back(*text);
      } else {
        parts.push_back(describe_attachment(std::get<AttachmentPtr>(part)));
      }
    }
    return Json{{"mixed", parts}};
  }

 protected:
  static Json describe_attachment(const vorn_rizurodez::schema::AttachmentPtr& attachment) {
    return Json{{"attachment", attachment->filename}, {"bytes", attachment->data.size()}};
  }

  Json _format_hyperparameters(Json hyperparameters, bool is_list_input) override {
    list_inputs.push_back(is_list_input);
    for (const auto& [key, value] : added_hyperparameters.items()) hyperparameters[key] = value;
    return hyperparameters;
  }

  vorn_rizurodez::em_invoker::EMFormattedContent _format_content(
      std::vector<vorn_rizurodez::em_invoker::EMContent> content) override {
    if (!parses_contents) return BaseEMInvoker::_format_content(std::move(content));
    vorn_rizurodez::em_invoker::EMFormattedContent out;
    auto parse = [this](const auto& item) {
      if (const auto* text = std::get_if<std::string>(&item)) return _parse_content(*text);
      return _parse_content(std::get<vorn_rizurodez::schema::AttachmentPtr>(item));
    };
    for (const auto& item : content) {
      if (const auto* parts = std::get_if<std::vector<vorn_rizurodez::schema::EMContentItem>>(&item)) {
        Json mixed = Json::array();
        for (const auto& part : *parts) mixed.push_back(parse(part));
        out.emplace_back(Json{{"mixed", mixed}});
      } else {
        out.emplace_back(parse(item));
      }
    }
    return out;
  }

  Json _parse_text(const std::string& content) override {
    if (!parses_contents) return BaseEMInvoker::_parse_text(content);
    return Json{{"text", content}};
  }
  Json _parse_attachment(const vorn_rizurodez::schema::AttachmentPtr& content) override {
    if (!parses_contents) return BaseEMInvoker::_parse_attachment(content);
    return Json{{"image", content->filename}};
  }
  Json _parse_url_attachment(const vorn_rizurodez::schema::AttachmentPtr& content) override {
    if (!parses_url_attachments) return BaseEMInvoker::_parse_url_attachment(content);
    return Json{{"image_url", content->url.value_or("")}};
  }

  boost::asio::awaitable<std::vector<Vector>> _invoke(const vorn_rizurodez::em_invoker::EMFormattedContent& content,
                                                      const Json& hyperparameters) override {
    EMAttempt attempt{Json::array(), hyperparameters};
    for (const auto& item : content) {
      if (const auto* formatted = std::get_if<Json>(&item)) {
        attempt.contents.push_back(*formatted);
      } else {
        attempt.contents.push_back(describe(std::get<vorn_rizurodez::em_invoker::EMContent>(item)));
      }
    }
    attempts.push_back(std::move(attempt));
    // A step that is not the last is moved out, so its vectors reach the caller as they are;
    // the last one repeats and so is copied.
    EMStep step;
    if (script.size() > 1) {
      step = std::move(script.front());
      script.pop_front();
    } else {
      step = script.back();
    }
    if (step.hangs) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (step.error) std::rethrow_exception(step.error);
    if (step.vectors) co_return std::move(*step.vectors);
    std::vector<Vector> vectors;
    for (std::size_t i = 0; i < content.size(); ++i) vectors.push_back(echo_vector(i, content[i]));
    co_return vectors;
  }

  static Vector echo_vector(std::size_t position, const vorn_rizurodez::em_invoker::EMFormattedItem& item) {
    using vorn_rizurodez::schema::AttachmentPtr;
    const float at = static_cast<float>(position);
    if (const auto* formatted = std::get_if<Json>(&item)) return {at, static_cast<float>(formatted->size()), 4};
    const auto& content = std::get<vorn_rizurodez::em_invoker::EMContent>(item);
    if (const auto* text = std::get_if<std::string>(&content)) {
      return {at, static_cast<float>(pystyle::length(*text)), 1};
    }
    if (const auto* attachment = std::get_if<AttachmentPtr>(&content)) {
      return {at, static_cast<float>((*attachment)->data.size()), 2};
    }
    return {at, 0, 3};
  }
};

}  // namespace vorn_test
