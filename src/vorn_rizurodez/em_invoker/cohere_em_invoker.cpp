/*
 * Embeds texts and images with a Cohere v2 client that the constructor creates once and every call
 * shares. The constructor validates the input type, refuses an api_key inside model_kwargs, builds
 * the client options, and marks the model multimodal when its name ends with a known version
 * suffix. `_format_hyperparameters` always sets the input type, and `_format_content` parses each
 * content into JSON. `_invoke` rejects hyperparameters that clash with the body, chooses the texts
 * layout or the mixed inputs layout, and returns the float vectors.
 */
#include "vorn_rizurodez/em_invoker/cohere_em_invoker.hpp"

#include <utility>

#include "provider_clients/cohere/cohere_client.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/em_invoker/provider_support.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/utils/client_options.hpp"

namespace vorn_rizurodez::em_invoker {

using cohere_schema::CohereInputType;
using cohere_schema::Key;

namespace cohere_em_detail {

// Logged by `_invoke` on each call that has neither a truncation config nor a truncate
// hyperparameter.
constexpr std::string_view kTruncationWarning =
    "Auto truncation (END) is deprecated and will be removed in version 0.7. To keep truncation behavior, pass "
    "either:\n  1. truncation_config=TruncationConfig(...), or\n  2. default_hyperparameters={'truncate': 'END'}\nIn "
    "0.7, inputs exceeding token limits will raise an error instead of being silently truncated.";

EMInvokerTraits cohere_traits() {
  EMInvokerTraits traits;
  traits.class_name = "CohereEMInvoker";
  traits.supported_attachments = {schema::AttachmentType::IMAGE};
  return traits;
}

// An image part is an object whose type is the image-URL key, with the URL nested under that same
// key.
Json image_part(std::string url) {
  return Json{{to_string(Key::TYPE), to_string(Key::IMAGE_URL)},
              {to_string(Key::IMAGE_URL), {{to_string(Key::URL), std::move(url)}}}};
}

}  // namespace cohere_em_detail

std::shared_ptr<CohereEMInvoker> CohereEMInvoker::create(Options options) {
  return std::make_shared<CohereEMInvoker>(std::move(options));
}

CohereEMInvoker::CohereEMInvoker(Options options)
    : BaseEMInvoker(schema::ModelId{.provider = schema::ModelProvider::COHERE, .name = options.model_name},
                    cohere_em_detail::cohere_traits(), base_em_options(options)),
      input_type_(std::move(options.input_type)) {
  // Only a free-form string needs checking against CohereInputType's names; the enumerator
  // alternative is valid by type.
  if (const auto* text = std::get_if<std::string>(&input_type_)) vorn_core::validate_enum<CohereInputType>(*text);
  Json kwargs = own_model_kwargs(options.model_kwargs);
  // The key reaches the client only through `api_key`, so a second copy in model_kwargs is refused
  // rather than left to conflict.
  if (kwargs.contains("api_key")) {
    throw exceptions::RizurodezTypeError(
        "`model_kwargs` holds 'api_key', which the invoker passes itself. Pass the key as `api_key` and retry.");
  }
  // With no timeout in the retry config, the client gets an explicit null timeout.
  kwargs[to_string(Key::TIMEOUT)] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  if (options.base_url) kwargs[to_string(Key::BASE_URL)] = *options.base_url;
  // Stored before the key is set, and the key goes only into client_options, so client_kwargs_
  // never holds the API key.
  client_kwargs_ = kwargs;
  auto client_options = utils::read_client_options(
      [&kwargs] { return provider_clients::cohere::CohereClientOptions::from_client_kwargs(kwargs); });
  if (options.api_key) client_options.api_key = options.api_key;
  client_ = std::make_shared<provider_clients::cohere::CohereClientV2>(std::move(client_options));
  const std::string name = model_name();
  // A match with any suffix makes the model multimodal; the OR keeps the flag true once any suffix
  // has matched.
  for (std::string_view suffix : MULTIMODAL_MODEL_VERSION) is_multimodal_ = is_multimodal_ || name.ends_with(suffix);
}

CohereEMInvoker::~CohereEMInvoker() = default;

// is_list_input is ignored. A non-object is replaced with an empty object, and the configured
// input type overwrites any input type the caller passed.
Json CohereEMInvoker::_format_hyperparameters(Json hyperparameters, bool) {
  if (!hyperparameters.is_object()) hyperparameters = Json::object();
  hyperparameters[to_string(Key::INPUT_TYPE)] = std::visit(
      [](const auto& value) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
          return value;
        } else {
          return std::string(to_string(value));
        }
      },
      input_type_);
  return hyperparameters;
}

// Texts and attachments each go through _parse_content, which dispatches by kind; order is kept,
// so output i comes from input i.
EMFormattedContent CohereEMInvoker::_format_content(std::vector<EMContent> content) {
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

Json CohereEMInvoker::_parse_text(const std::string& content) { return Json(content); }

Json CohereEMInvoker::_parse_attachment(const schema::AttachmentPtr& content) {
  if (!is_multimodal_) raise_attachments_unsupported(model_name());
  return cohere_em_detail::image_part(content->to_data_url());
}

// An attachment given by URL is sent as that URL rather than as a data URL; an absent URL becomes
// an empty string.
Json CohereEMInvoker::_parse_url_attachment(const schema::AttachmentPtr& content) {
  if (!is_multimodal_) raise_attachments_unsupported(model_name());
  return cohere_em_detail::image_part(content->url.value_or(""));
}

boost::asio::awaitable<std::vector<Vector>> CohereEMInvoker::_invoke(const EMFormattedContent& content,
                                                                     const Json& hyperparameters) {
  if (!truncation_config() && !hyperparameters.contains(to_string(Key::TRUNCATE))) {
    _logger().warning(std::string(cohere_em_detail::kTruncationWarning));
  }
  // These four keys are set by the body below, so any of them in the hyperparameters fails before
  // a request is sent.
  for (std::string_view key : {std::string_view("texts"), std::string_view("images"), std::string_view("inputs"),
                               to_string(Key::MODEL)}) {
    if (hyperparameters.contains(key)) {
      throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
          .message = "The hyperparameter '" + std::string(key) +
                     "' collides with an argument that the invoker sets. Remove it and retry.",
          .class_name = class_name()});
    }
  }
  bool has_image = false;
  // A text parses to a JSON string and an image to an object, so any non-string item means the
  // call has an image.
  for (const auto& item : content) has_image = has_image || !std::get<Json>(item).is_string();

  Json body = Json::object();
  // Text-only calls use the texts layout: two texts give {"texts": [a, b], "images": []}.
  if (!has_image) {
    Json& texts = body["texts"] = Json::array();
    for (const auto& item : content) texts.push_back(std::get<Json>(item));
    body["images"] = Json::array();
  } else {
    // Texts and images together: each content is one input, so its vector keeps its place.
    Json& inputs = body["inputs"] = Json::array();
    for (const auto& item : content) {
      const Json& part = std::get<Json>(item);
      // A text becomes a typed text part and an image part is used as it is; each input wraps
      // exactly one part.
      Json content_part = part.is_string() ? Json{{to_string(Key::TYPE), "text"}, {"text", part}} : part;
      inputs.push_back({{"content", Json::array({std::move(content_part)})}});
    }
  }
  body[to_string(Key::MODEL)] = model_name();
  // The model key and the layout keys are already protected by the check above, so hyperparameters
  // only add other fields.
  for (const auto& [key, value] : hyperparameters.items()) body[key] = value;

  // Copies the shared pointer so the client stays alive across the co_await.
  std::shared_ptr<provider_clients::cohere::CohereClientV2> client = client_;
  auto reply = co_await client->embed(std::move(body));
  co_return std::move(reply.float_);
}

}  // namespace vorn_rizurodez::em_invoker
