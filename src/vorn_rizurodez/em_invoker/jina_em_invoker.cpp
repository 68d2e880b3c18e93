/*
 * Embeds texts, and images for listed models, through one Jina embeddings request per call. Each
 * input becomes a {"text": ...} or an {"image": data URL} object in the body's input array. The
 * model name, hyperparameters and model kwargs are merged into the body in that order, each later
 * source overwriting earlier keys. The reply must be an object whose data array holds objects,
 * each with a filled embedding or embeddings field that reply.take_vector can read; anything else
 * raises ProviderInternalError.
 */
#include "vorn_rizurodez/em_invoker/jina_em_invoker.hpp"

#include <utility>

#include "provider_clients/jina/jina_client.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/em_invoker/schema/jina.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::em_invoker {

using jina_schema::Key;

namespace jina_em_detail {

EMInvokerTraits jina_traits() {
  EMInvokerTraits traits;
  traits.class_name = "JinaEMInvoker";
  traits.supported_attachments = {schema::AttachmentType::IMAGE};
  return traits;
}

// Only null, [] and {} count as empty. A value such as 0 or "" counts as filled.
bool is_filled(const Json& value) { return !value.is_null() && !(value.is_array() && value.empty()) && !(value.is_object() && value.empty()); }

}  // namespace jina_em_detail

std::shared_ptr<JinaEMInvoker> JinaEMInvoker::create(Options options) {
  return std::make_shared<JinaEMInvoker>(std::move(options));
}

JinaEMInvoker::JinaEMInvoker(Options options) : JinaEMInvoker(resolve_em_api_key(options.api_key, "JINA_API_KEY"), options) {}

JinaEMInvoker::JinaEMInvoker(std::string api_key, Options& options)
    : BaseEMInvoker(schema::ModelId{.provider = schema::ModelProvider::JINA, .name = options.model_name},
                    jina_em_detail::jina_traits(), base_em_options(options)) {
  // A single client is built here and kept for the invoker's life, with the retry configuration's
  // timeout.
  client_ = std::make_shared<provider_clients::jina::JinaClient>(
      provider_clients::jina::JinaClientOptions{.api_key = std::move(api_key),
                                                .base_url = options.base_url,
                                                .timeout = retry_config().timeout});
  model_kwargs_ = own_model_kwargs(options.model_kwargs);
  // An exact name lookup, so a model must appear in MULTIMODAL_MODELS verbatim to accept images.
  is_multimodal_ = MULTIMODAL_MODELS.contains(options.model_name);
}

JinaEMInvoker::~JinaEMInvoker() = default;

EMFormattedContent JinaEMInvoker::_format_content(std::vector<EMContent> content) {
  EMFormattedContent out;
  out.reserve(content.size());
  for (const auto& item : content) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      out.emplace_back(_parse_content(*text));
    } else {
      out.emplace_back(_parse_content(std::get<schema::AttachmentPtr>(item)));
    }
  }
  return out;
}

Json JinaEMInvoker::_parse_text(const std::string& content) { return Json{{to_string(Key::TEXT), content}}; }

Json JinaEMInvoker::_parse_attachment(const schema::AttachmentPtr& content) {
  // The check runs while formatting, so a text-only model fails on an image before any request is
  // sent.
  if (!is_multimodal_) raise_attachments_unsupported(model_name());
  return Json{{to_string(Key::IMAGE), content->to_data_url()}};
}

boost::asio::awaitable<std::vector<Vector>> JinaEMInvoker::_invoke(const EMFormattedContent& content,
                                                                   const Json& hyperparameters) {
  Json body = Json::object();
  body[to_string(Key::MODEL)] = model_name();
  Json& input = body[to_string(Key::INPUT)] = Json::array();
  for (const auto& item : content) input.push_back(std::get<Json>(item));
  // Hyperparameters can overwrite the model and input keys, and model kwargs, merged next,
  // override hyperparameters: with both setting "x", the model kwargs value wins.
  for (const auto& [key, value] : hyperparameters.items()) body[key] = value;
  for (const auto& [key, value] : model_kwargs_.items()) body[key] = value;

  // Held by the call: the client outlives nothing of the invoker's but is shared with it.
  std::shared_ptr<provider_clients::jina::JinaClient> client = client_;
  provider_clients::VectorReply reply = co_await client->embeddings(body);
  auto internal_error = [this] {
    return exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{.class_name = class_name()});
  };
  // find is only called on an object; otherwise end() marks the reply as unusable.
  auto data = reply.json.is_object() ? reply.json.find(to_string(Key::DATA)) : reply.json.end();
  if (!reply.json.is_object() || data == reply.json.end() || !data->is_array()) throw internal_error();
  std::vector<Vector> vectors;
  vectors.reserve(data->size());
  for (const Json& item : *data) {
    if (!item.is_object()) throw internal_error();
    const auto embedding = item.find(to_string(Key::EMBEDDING));
    const bool use_embedding = embedding != item.end() && jina_em_detail::is_filled(*embedding);
    // "embedding" wins when filled; otherwise "embeddings" is used. For example, {"embedding": [],
    // "embeddings": [[...]]} takes "embeddings".
    const auto chosen = use_embedding ? embedding : item.find(to_string(Key::EMBEDDINGS));
    // An item with no vector at all cannot be paired with its content.
    Vector vector;
    // A missing key, an empty value or a value take_vector rejects all end the call with
    // ProviderInternalError.
    if (chosen == item.end() || !jina_em_detail::is_filled(*chosen) || !reply.take_vector(*chosen, vector)) {
      throw internal_error();
    }
    vectors.push_back(std::move(vector));
  }
  co_return vectors;
}

}  // namespace vorn_rizurodez::em_invoker
