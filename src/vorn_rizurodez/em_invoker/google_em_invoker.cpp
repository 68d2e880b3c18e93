/*
 * Builds an embedding invoker for Google models. The constructor gathers model kwargs, HTTP
 * options and authentication entries into client_params_, and keeps any service-account
 * credentials apart in credentials_. Each _invoke builds a fresh GenAIClient from those two,
 * passes every formatted entry as one {"parts": [...]} content, and awaits embed_content with the
 * hyperparameters as config. Text becomes a "text" part and any attachment an "inlineData" part
 * carrying its MIME type and base64 bytes. The OpenTelemetry provider name follows the boolean
 * under the VERTEXAI key of client_params_.
 */
#include "vorn_rizurodez/em_invoker/google_em_invoker.hpp"

#include <utility>

#include "provider_clients/google/embed_content.hpp"
#include "provider_clients/google/genai_client.hpp"
#include "provider_clients/google/service_account.hpp"
#include "pystyle/base64.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/em_invoker/schema/google.hpp"
#include "vorn_rizurodez/lm_invoker/google_auth_params.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/otel.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::em_invoker {

using google_schema::Key;

namespace google_em_detail {

EMInvokerTraits google_traits(std::string_view model_name) {
  EMInvokerTraits traits;
  traits.class_name = "GoogleEMInvoker";
  traits.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  // A prefix match: "gemini-embedding-2" or any longer name starting with it mixes modalities,
  // while "gemini-embedding-001" does not.
  traits.mix_modalities = model_name.starts_with(GOOGLE_MULTIMODAL_EMBEDDING_MODEL);
  return traits;
}

// Holds the client for one call; the client ends with the call.
boost::asio::awaitable<std::vector<Vector>> embed_with(std::shared_ptr<provider_clients::google::GenAIClient> client,
                                                       std::string model, Json contents, Json config) {
  // Every argument is taken by value, so the model name, contents and config live in this
  // coroutine's frame rather than in the caller's locals.
  co_return co_await provider_clients::google::embed_content(*client, model, contents, config);
}

}  // namespace google_em_detail

std::shared_ptr<GoogleEMInvoker> GoogleEMInvoker::create(Options options) {
  return std::make_shared<GoogleEMInvoker>(std::move(options));
}

GoogleEMInvoker::GoogleEMInvoker(Options options)
    : BaseEMInvoker(schema::ModelId{.provider = schema::ModelProvider::GOOGLE, .name = options.model_name},
                    google_em_detail::google_traits(options.model_name), base_em_options(options)) {
  // The caller's model kwargs come first, so entries set below replace any kwargs of the same
  // name.
  Json params = own_model_kwargs(options.model_kwargs);
  const auto timeout = retry_config().timeout;
  Json http_options = Json::object();
  // The retry timeout is in seconds and is scaled by SECONDS_TO_MILLISECONDS; an absent or zero
  // timeout is stored as JSON null rather than 0.
  http_options[Key::TIMEOUT] =
      timeout && *timeout != 0 ? Json(*timeout * static_cast<double>(SECONDS_TO_MILLISECONDS)) : Json(nullptr);
  // "base_url" is written only when one was given.
  if (options.base_url) http_options["base_url"] = *options.base_url;
  // Plain assignment, so this replaces any "http_options" object that came with the model kwargs.
  params[Key::HTTP_OPTIONS] = std::move(http_options);
  auto auth = lm_invoker::build_google_auth_params(options.api_key, options.credentials_path, options.credentials_info,
                                                   options.project_id, options.location);
  // Auth entries are merged last, so they override model kwargs with the same key.
  for (auto& [key, value] : auth.params.items()) params[key] = std::move(value);
  // The credentials object stays out of the JSON and is handed to each client beside
  // client_params_.
  credentials_ = std::move(auth.credentials);
  client_params_ = std::move(params);
}

GoogleEMInvoker::~GoogleEMInvoker() = default;

// Each input becomes one entry. A list yields one part per element, and a string or a single
// attachment yields one part. For example, [caption, image] gives {"parts": [{"text": ...},
// {"inlineData": ...}]}.
EMFormattedContent GoogleEMInvoker::_format_content(std::vector<EMContent> content) {
  EMFormattedContent out;
  out.reserve(content.size());
  for (const auto& item : content) {
    Json parts = Json::array();
    if (const auto* elements = std::get_if<std::vector<schema::EMContentItem>>(&item)) {
      for (const auto& element : *elements) parts.push_back(_parse_content(element));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      parts.push_back(_parse_content(*text));
    } else {
      parts.push_back(_parse_content(std::get<schema::AttachmentPtr>(item)));
    }
    out.emplace_back(Json{{"parts", std::move(parts)}});
  }
  return out;
}

Json GoogleEMInvoker::_parse_text(const std::string& content) { return Json{{"text", content}}; }

Json GoogleEMInvoker::_parse_attachment(const schema::AttachmentPtr& content) {
  // The bytes and their own MIME type, whatever the kind.
  return Json{{"inlineData", {{"mimeType", content->mime_type}, {"data", pystyle::b64encode(content->data)}}}};
}

std::string GoogleEMInvoker::_get_otel_provider_name() const {
  const auto vertexai = client_params_.find(Key::VERTEXAI);
  // Only a true boolean selects Vertex AI; a missing, false or non-boolean value gives Gen AI.
  const bool is_vertex = vertexai != client_params_.end() && vertexai->is_boolean() && vertexai->get<bool>();
  return std::string(is_vertex ? schema::OTelProvider::GOOGLE_VERTEXAI : schema::OTelProvider::GOOGLE_GENAI);
}

boost::asio::awaitable<std::vector<Vector>> GoogleEMInvoker::_invoke(const EMFormattedContent& content,
                                                                     const Json& hyperparameters) {
  // A new client is built on every call, from client_params_ and credentials_ as they stand at
  // that moment.
  auto client = std::make_shared<provider_clients::google::GenAIClient>(utils::read_client_options(
      [this] { return provider_clients::google::GoogleClientOptions::from_client_params(client_params_, credentials_); }));
  Json contents = Json::array();
  // Each formatted entry must hold Json; std::get throws std::bad_variant_access otherwise.
  for (const auto& item : content) contents.push_back(std::get<Json>(item));
  // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  std::string model = model_name();
  // A null or other non-object hyperparameters value becomes an empty config.
  Json config = hyperparameters.is_object() ? hyperparameters : Json::object();
  co_return co_await google_em_detail::embed_with(std::move(client), std::move(model), std::move(contents),
                                                  std::move(config));
}

}  // namespace vorn_rizurodez::em_invoker
