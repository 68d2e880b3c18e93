/*
 * Builds Voyage requests in one of three modes, fixed at construction from the model name.
 * `_format_content` turns each content into inputs: one object of typed parts in multimodal mode,
 * or one input per part otherwise. `_invoke` sends all inputs of a call in one client request,
 * choosing the contextualized, multimodal or plain embed call by mode. The constructor resolves
 * the API key, builds the client arguments and keeps a copy of them without the key.
 */
#include "vorn_rizurodez/em_invoker/voyage_em_invoker.hpp"

#include <utility>

#include "provider_clients/voyage/voyage_client.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::em_invoker {

using voyage_schema::EmbedMode;
using voyage_schema::InputType;
using voyage_schema::Key;

namespace voyage_em_detail {

EmbedMode embed_mode_of(std::string_view model_name) {
  // A prefix match on the name, e.g. "voyage-multimodal-3.5" is multimodal and "voyage-3" is
  // standard.
  if (model_name.starts_with("voyage-multimodal")) return EmbedMode::MULTIMODAL;
  if (model_name.starts_with("voyage-context")) return EmbedMode::CONTEXT;
  return EmbedMode::STANDARD;
}

EMInvokerTraits voyage_traits(EmbedMode mode) {
  EMInvokerTraits traits;
  traits.class_name = "VoyageEMInvoker";
  // Context models declare no attachment types, and only multimodal models may mix modalities.
  if (mode != EmbedMode::CONTEXT) traits.supported_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
  traits.mix_modalities = mode == EmbedMode::MULTIMODAL;
  return traits;
}

bool is_video(const schema::AttachmentPtr& content) {
  // Any MIME type starting with the video type's name counts as video; every other attachment is
  // sent as an image.
  return content->mime_type.starts_with(to_string(schema::AttachmentType::VIDEO));
}

// The type name serves both as the "type" value and as the key of the payload.
Json part(std::string_view type, std::string value) { return Json{{Key::TYPE, type}, {type, std::move(value)}}; }

}  // namespace voyage_em_detail

std::shared_ptr<VoyageEMInvoker> VoyageEMInvoker::create(Options options) {
  return std::make_shared<VoyageEMInvoker>(std::move(options));
}

// Resolves the key from `api_key` or VOYAGE_API_KEY, then delegates with `options` as an lvalue,
// so the private constructor can move fields out of it.
VoyageEMInvoker::VoyageEMInvoker(Options options)
    : VoyageEMInvoker(resolve_em_api_key(options.api_key, "VOYAGE_API_KEY"), options) {}

VoyageEMInvoker::VoyageEMInvoker(std::string api_key, Options& options)
    : BaseEMInvoker(schema::ModelId{.provider = schema::ModelProvider::VOYAGE, .name = options.model_name},
                    voyage_em_detail::voyage_traits(voyage_em_detail::embed_mode_of(options.model_name)),
                    base_em_options(options)),
      input_type_(std::move(options.input_type)),
      embed_mode_(voyage_em_detail::embed_mode_of(options.model_name)) {
  Json kwargs = own_model_kwargs(options.model_kwargs);
  // A missing time limit is sent as JSON null rather than left out.
  kwargs[Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  // The client is told to leave retrying to the invoker's own retry configuration.
  kwargs[Key::MAX_RETRIES] = INVOKER_PROPAGATED_MAX_RETRIES;
  // An unknown input type fails here, before any client is built.
  if (input_type_) vorn_core::validate_enum<voyage_schema::VoyageInputType>(*input_type_);
  if (kwargs.contains(Key::API_KEY)) {
    throw exceptions::RizurodezTypeError(
        "`model_kwargs` holds 'api_key', which the invoker passes itself. Pass the key as `api_key` and retry.");
  }
  // Copied before the key is added, so `client_kwargs()` never holds the key.
  client_kwargs_ = kwargs;
  kwargs[Key::API_KEY] = std::move(api_key);
  client_ = std::make_shared<provider_clients::voyage::AsyncVoyageClient>(utils::read_client_options(
      [&kwargs] { return provider_clients::voyage::VoyageClientOptions::from_client_kwargs(kwargs); }));
}

VoyageEMInvoker::~VoyageEMInvoker() = default;

EMFormattedContent VoyageEMInvoker::_format_content(std::vector<EMContent> content) {
  EMFormattedContent out;
  out.reserve(content.size());
  auto parse = [this](const schema::EMContentItem& element) { return _parse_content(element); };
  for (const auto& item : content) {
    Json parts = Json::array();
    if (const auto* elements = std::get_if<std::vector<schema::EMContentItem>>(&item)) {
      for (const auto& element : *elements) parts.push_back(parse(element));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      parts.push_back(parse(*text));
    } else {
      parts.push_back(parse(std::get<schema::AttachmentPtr>(item)));
    }
    // Multimodal mode keeps a content's parts together as one input; other modes emit each part as
    // its own input, so a list of two texts yields two inputs and two vectors.
    if (embed_mode_ == EmbedMode::MULTIMODAL) {
      out.emplace_back(Json{{Key::CONTENT, std::move(parts)}});
    } else {
      for (auto& representation : parts) out.emplace_back(std::move(representation));
    }
  }
  return out;
}

Json VoyageEMInvoker::_parse_text(const std::string& content) {
  // Standard and context inputs are bare strings, not typed parts.
  if (embed_mode_ != EmbedMode::MULTIMODAL) return Json(content);
  return voyage_em_detail::part(InputType::TEXT, content);
}

Json VoyageEMInvoker::_parse_attachment(const schema::AttachmentPtr& content) {
  // Outside multimodal mode an attachment goes to raise_attachments_unsupported before any part is
  // built.
  if (embed_mode_ != EmbedMode::MULTIMODAL) raise_attachments_unsupported(model_name());
  return voyage_em_detail::part(voyage_em_detail::is_video(content) ? InputType::VIDEO_BASE64 : InputType::IMAGE_BASE64,
                                content->to_data_url());
}

Json VoyageEMInvoker::_parse_url_attachment(const schema::AttachmentPtr& content) {
  if (embed_mode_ != EmbedMode::MULTIMODAL) raise_attachments_unsupported(model_name());
  // An attachment without a URL sends an empty one.
  return voyage_em_detail::part(voyage_em_detail::is_video(content) ? InputType::VIDEO_URL : InputType::IMAGE_URL,
                                content->url.value_or(""));
}

boost::asio::awaitable<std::vector<Vector>> VoyageEMInvoker::_invoke(const EMFormattedContent& content,
                                                                     const Json& hyperparameters) {
  // Only a truthy value is refused, so false or 0 passes through to the request like any other
  // hyperparameter.
  if (auto chunking = hyperparameters.find(Key::ENABLE_AUTO_CHUNKING);
      chunking != hyperparameters.end() && pystyle::truthy(*chunking)) {
    throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
        .message = "'enable_auto_chunking' is not supported. Chunk the content before invocation and retry.",
        .class_name = class_name()});
  }
  Json kwargs = Json::object();
  kwargs[Key::MODEL] = model_name();
  // An absent input type is sent as null; the hyperparameters merged below may replace this field
  // and the model.
  kwargs[Key::INPUT_TYPE] = input_type_ ? Json(*input_type_) : Json(nullptr);
  for (const auto& [key, value] : hyperparameters.items()) kwargs[key] = value;

  Json inputs = Json::array();
  for (const auto& item : content) {
    const Json& input = std::get<Json>(item);
    // Context mode wraps each input as a document holding that one chunk.
    inputs.push_back(embed_mode_ == EmbedMode::CONTEXT ? Json::array({input}) : input);
  }
  // The local copy of the pointer keeps the client alive across the suspensions below.
  std::shared_ptr<provider_clients::voyage::AsyncVoyageClient> client = client_;
  if (embed_mode_ == EmbedMode::CONTEXT) {
    auto documents = co_await client->contextualized_embed(std::move(inputs), kwargs);
    std::vector<Vector> vectors;
    vectors.reserve(documents.size());
    for (auto& chunks : documents) {
      // Each document is one chunk; a document without a vector cannot be paired.
      if (chunks.empty()) throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{.class_name = class_name()});
      vectors.push_back(std::move(chunks.front()));
    }
    co_return vectors;
  }
  if (embed_mode_ == EmbedMode::MULTIMODAL) co_return co_await client->multimodal_embed(std::move(inputs), kwargs);
  co_return co_await client->embed(std::move(inputs), kwargs);
}

}  // namespace vorn_rizurodez::em_invoker
