/*
 * Turns embedding contents into vLLM chat-style requests, and their replies into vectors.
 * `_format_content` builds one single-message list per content, with each part made through the
 * base's `_parse_content`. `_invoke` then starts one `_invoke_single` per list and gathers their
 * vectors. Each request body holds the model name, the messages and the hyperparameters merged on
 * top, and goes through the one client made in the constructor. `vector_of_reply` reads the first
 * embedding of each reply or throws ProviderInternalError.
 */
#include "vorn_rizurodez/em_invoker/vllm_em_invoker.hpp"

#include <string_view>
#include <utility>

#include "provider_clients/vllm/vllm_client.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_rizurodez/em_invoker/detail/provider_options.hpp"
#include "vorn_rizurodez/em_invoker/detail/vector_reader.hpp"
#include "vorn_rizurodez/em_invoker/schema/vllm.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::em_invoker {

namespace vllm_em_invoker_detail {

using vllm_schema::InputType;
using vllm_schema::Key;
using vllm_schema::OutputType;

// Shared by every failure to read a vector, whether the embedding is missing or is not a list of
// numbers.
constexpr std::string_view kVectorMissingMessage =
    "Failed to get the embedding vector from the provider response. Try again later.";

// Declares audio and image as the supported attachments and sets mix_modalities, under the class
// name that reply errors carry.
EMInvokerTraits vllm_traits() {
  EMInvokerTraits traits;
  traits.class_name = "VLLMEMInvoker";
  traits.supported_attachments = {vorn_rizurodez::schema::AttachmentType::AUDIO,
                                  vorn_rizurodez::schema::AttachmentType::IMAGE};
  traits.mix_modalities = true;
  return traits;
}

// Copies a schema key or value view into a std::string for use in the Json objects below.
std::string k(std::string_view key) { return std::string(key); }

// The main type and subtype of a MIME type, split at its first "/".
std::pair<std::string, std::string> split_mime_type(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  // Without a slash the whole text is the main type and the subtype is empty, e.g. "image" gives
  // {"image", ""} while "audio/wav" gives {"audio", "wav"}.
  if (slash == std::string::npos) return {mime_type, std::string()};
  return {mime_type.substr(0, slash), mime_type.substr(slash + 1)};
}

// The HTTP client options a caller may add; the base URL, headers and time limit are the invoker's.
provider_clients::vllm::VLLMClientOptions client_options(const VLLMEMInvoker::Options& options, double timeout) {
  provider_clients::vllm::VLLMClientOptions client{.base_url = options.base_url, .api_key = options.api_key,
                                                   .timeout = timeout};
  // Absent or null `model_kwargs` leave only the invoker's own base URL, key and time limit.
  if (!options.model_kwargs || options.model_kwargs->is_null()) return client;
  if (!options.model_kwargs->is_object()) {
    throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
  }
  for (const auto& [key, value] : options.model_kwargs->items()) {
    // These keys are checked first, so they get the type error rather than the unsupported-option
    // error below.
    if (key == "base_url" || key == "headers" || key == "timeout") {
      throw exceptions::RizurodezTypeError("The HTTP client got multiple values for keyword argument " +
                                           pystyle::repr(key) + ". Remove it from `model_kwargs` and retry.");
    }
    // Zero, negative or non-integer sizes fall to the error below, as does any other key; e.g.
    // {"max_body_bytes": 0} throws RizurodezValueError.
    if (key == "max_body_bytes" && value.is_number_unsigned() && value.get<std::size_t>() > 0) {
      client.max_body_bytes = value.get<std::size_t>();
    } else if (key == "extra_ca_pem" && value.is_string()) {
      client.extra_ca_pem = value.get<std::string>();
    } else {
      throw exceptions::RizurodezValueError("Unsupported or invalid HTTP client option " + pystyle::repr(key) +
                                            " in `model_kwargs`. Use 'max_body_bytes' or 'extra_ca_pem' and retry.");
    }
  }
  return client;
}

// The vector of one reply: the "embedding" of the first element of "data".
Vector vector_of_reply(const Json& reply, const std::string& class_name) {
  // Stays null unless the reply is an object whose "data" is a non-empty array starting with an
  // object that has an "embedding" key.
  const Json* embedding = nullptr;
  if (reply.is_object()) {
    const auto data = reply.find(k(OutputType::DATA));
    if (data != reply.end() && data->is_array() && !data->empty() && data->front().is_object()) {
      const auto found = data->front().find(k(OutputType::EMBEDDING));
      if (found != data->front().end()) embedding = &*found;
    }
  }
  if (embedding != nullptr) {
    // When `read_vector` gives nothing, the value was not a list of numbers, and control joins the
    // missing case below.
    if (auto vector = detail::read_vector(*embedding)) return std::move(*vector);
  }
  throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
      .message = std::string(kVectorMissingMessage),
      .class_name = class_name,
      .debug_info = Json{{"embedding_type", embedding == nullptr ? "missing" : embedding->type_name()}}});
}

}  // namespace vllm_em_invoker_detail

using namespace vllm_em_invoker_detail;

VLLMEMInvoker::VLLMEMInvoker(Options options)
    : BaseEMInvoker(vorn_rizurodez::schema::ModelId{.provider = vorn_rizurodez::schema::ModelProvider::VLLM,
                                                    .name = options.model_name},
                    vllm_traits(), detail::base_em_options(options)) {
  // Without a time limit in the retry configuration the client gets 30.0.
  const double timeout = retry_config().timeout.value_or(30.0);
  client_ = std::make_shared<provider_clients::vllm::VLLMClient>(client_options(options, timeout));
}

VLLMEMInvoker::~VLLMEMInvoker() = default;

EMFormattedContent VLLMEMInvoker::_format_content(std::vector<EMContent> content) {
  EMFormattedContent formatted;
  formatted.reserve(content.size());
  for (const auto& item : content) {
    Json parts = Json::array();
    // A content is a list of items, a text or an attachment; each becomes one or more parts of the
    // same single user message, so a mixed content is one request.
    if (const auto* items = std::get_if<std::vector<EMContentItem>>(&item)) {
      for (const auto& part : *items) parts.push_back(_parse_content(part));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      parts.push_back(_parse_content(*text));
    } else {
      parts.push_back(_parse_content(std::get<vorn_rizurodez::schema::AttachmentPtr>(item)));
    }
    Json message = Json::object();
    message[k(Key::ROLE)] = k(Key::USER);
    message[k(Key::CONTENT)] = std::move(parts);
    Json messages = Json::array();
    messages.push_back(std::move(message));
    // `_invoke` reads each entry back with std::get<Json>, so the alternative chosen here must be
    // the one holding the Json.
    formatted.emplace_back(std::in_place_index<1>, std::move(messages));
  }
  return formatted;
}

Json VLLMEMInvoker::_parse_text(const std::string& content) {
  Json part = Json::object();
  part[k(Key::TYPE)] = k(InputType::TEXT);
  part[k(Key::TEXT)] = content;
  return part;
}

Json VLLMEMInvoker::_parse_attachment(const vorn_rizurodez::schema::AttachmentPtr& content) {
  const auto [main_type, subtype] = split_mime_type(content->mime_type);
  Json part = Json::object();
  if (main_type == to_string(vorn_rizurodez::schema::AttachmentType::IMAGE)) {
    part[k(Key::TYPE)] = k(InputType::IMAGE_URL);
    // Any main type other than image is sent as inline audio with the subtype as its format, e.g.
    // "audio/mp3" gives format "mp3".
    part[k(Key::IMAGE_URL)] = Json{{k(Key::URL), content->to_data_url()}};
  } else {
    part[k(Key::TYPE)] = k(InputType::INPUT_AUDIO);
    part[k(Key::INPUT_AUDIO)] = Json{{k(Key::DATA), content->to_base64()}, {k(Key::FORMAT), subtype}};
  }
  return part;
}

Json VLLMEMInvoker::_parse_url_attachment(const vorn_rizurodez::schema::AttachmentPtr& content) {
  const auto [main_type, subtype] = split_mime_type(content->mime_type);
  Json part = Json::object();
  // An attachment without a URL sends an empty one.
  const std::string url = content->url.value_or("");
  if (main_type == to_string(vorn_rizurodez::schema::AttachmentType::IMAGE)) {
    part[k(Key::TYPE)] = k(InputType::IMAGE_URL);
    part[k(Key::IMAGE_URL)] = Json{{k(Key::URL), url}};
  } else {
    part[k(Key::TYPE)] = k(InputType::AUDIO_URL);
    part[k(Key::AUDIO_URL)] = Json{{k(Key::URL), url}};
  }
  return part;
}

boost::asio::awaitable<std::vector<Vector>> VLLMEMInvoker::_invoke(const EMFormattedContent& content,
                                                                   const Json& hyperparameters) {
  std::vector<boost::asio::awaitable<Vector>> requests;
  requests.reserve(content.size());
  // Each awaitable is only created here; none runs until parallel_gather awaits them.
  for (const auto& item : content) requests.push_back(_invoke_single(std::get<Json>(item), hyperparameters));
  // The first failure cancels the requests still running and waits for them before it leaves.
  co_return co_await vorn_core::parallel_gather(std::move(requests));
}

// Both arguments are taken by value, so the coroutine frame owns them while the request is in
// flight.
boost::asio::awaitable<Vector> VLLMEMInvoker::_invoke_single(Json messages, Json hyperparameters) {
  Json body = Json::object();
  body[k(Key::MODEL)] = model_name();
  body[k(Key::MESSAGES)] = std::move(messages);
  // Hyperparameters go in last, so a key such as the model's replaces the value set above.
  for (auto& [key, value] : hyperparameters.items()) body[key] = std::move(value);
  const Json reply = co_await client_->embeddings(body);
  co_return vector_of_reply(reply, class_name());
}

}  // namespace vorn_rizurodez::em_invoker
