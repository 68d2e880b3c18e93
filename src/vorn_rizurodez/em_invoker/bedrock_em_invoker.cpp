/*
 * Embeds content through Bedrock InvokeModel, choosing the request shape and the reply parsing by
 * model family. The constructor takes the family from the model name. For an inference-profile ARN
 * it leaves the family unknown (code -1), and `_resolved_model_type` looks it up once, under an
 * async mutex, on the first call. `_format_hyperparameters` can run before the family is known, so
 * it stashes `is_list_input` under a reserved key. `_invoke` later turns that key into Cohere's
 * input type or drops it, then builds every body, sends them in order on one runtime client and
 * reads each reply with `append_vectors`.
 */
#include "vorn_rizurodez/em_invoker/bedrock_em_invoker.hpp"

#include <stdexcept>
#include <utility>

#include "provider_clients/bedrock/bedrock_control.hpp"
#include "provider_clients/bedrock/bedrock_runtime.hpp"
#include "pystyle/json.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/async.hpp"
#include "vorn_rizurodez/em_invoker/detail/provider_options.hpp"
#include "vorn_rizurodez/em_invoker/detail/vector_reader.hpp"
#include "vorn_rizurodez/em_invoker/schema/bedrock.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::em_invoker {

namespace bedrock_em_invoker_detail {

using bedrock::ModelType;
using bedrock_schema::InputType;
using bedrock_schema::Key;
using bedrock_schema::OutputType;

constexpr std::string_view kAccept = "*/*";
constexpr std::string_view kVectorMissingMessage =
    "Failed to get the embedding vector from the provider response. Try again later.";
// Carries `is_list_input` from the hyperparameter hook to the call while the family of an
// inference profile is not known yet (Cohere's input type depends on it). No caller's key
// starts with a control character.
constexpr std::string_view kPendingListInputKey = "\x1fvorn.is_list_input";

// Json lookups here take std::string, so enum and string_view keys are copied into one.
std::string k(std::string_view key) { return std::string(key); }

EMInvokerTraits bedrock_traits() {
  EMInvokerTraits traits;
  traits.class_name = "BedrockEMInvoker";
  traits.supported_attachments = {vorn_rizurodez::schema::AttachmentType::IMAGE};
  return traits;
}

// Both tests must pass: "arn:aws:bedrock:us-east-1:123:application-inference-profile/abc" is a
// profile, while a plain name such as "cohere.embed-english-v3" fails the prefix test.
bool is_inference_profile(const std::string& model_name) {
  return model_name.starts_with(bedrock::RIZURODEZ_PROFILE_PREFIX) &&
         model_name.find(bedrock::RIZURODEZ_PROFILE_SUBSTRING) != std::string::npos;
}

// Absent or null gives an empty object. An array, string or number is refused, and an object is
// returned as a copy the caller may extend.
Json checked_kwargs(const std::optional<Json>& kwargs, std::string_view name) {
  if (!kwargs || kwargs->is_null()) return Json::object();
  if (!kwargs->is_object()) {
    throw exceptions::RizurodezValueError("`" + std::string(name) + "` must be a mapping. Pass a mapping and retry.");
  }
  return *kwargs;
}

// from_client_kwargs reports bad options as std::invalid_argument, which becomes a
// RizurodezValueError. Explicit key arguments are applied afterwards, so they win over anything
// the kwargs held.
provider_clients::bedrock::BedrockClientOptions client_options(const Json& kwargs,
                                                               const std::optional<std::string>& access_key_id,
                                                               const std::optional<vorn_core::SecretString>& secret) {
  provider_clients::bedrock::BedrockClientOptions options;
  try {
    options = provider_clients::bedrock::BedrockClientOptions::from_client_kwargs(kwargs);
  } catch (const std::invalid_argument& error) {
    throw exceptions::RizurodezValueError(std::string(error.what()) + ". Fix the client options and retry.");
  }
  if (access_key_id) options.aws_access_key_id = *access_key_id;
  if (secret) options.aws_secret_access_key = secret->get_secret_value();
  return options;
}

// -1 marks the family as not known yet; model_type reads any negative code as absent.
int code_of(std::optional<ModelType> type) { return type ? static_cast<int>(*type) : -1; }

[[noreturn]] void raise_vector_missing(const std::string& class_name, std::string_view what) {
  throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
      .message = std::string(kVectorMissingMessage), .class_name = class_name, .debug_info = Json{{"reply", what}}});
}

// read_vector gives nothing for a value that is not a list of numbers, and that becomes a
// ProviderInternalError.
Vector checked_vector(const Json& value, const std::string& class_name) {
  if (auto vector = detail::read_vector(value)) return std::move(*vector);
  raise_vector_missing(class_name, "a vector that is no list of numbers");
}

// The vectors of one reply, by family.
void append_vectors(std::vector<Vector>& vectors, const Json& reply, ModelType type, const std::string& class_name) {
  // A reply that parsed as JSON but is not an object, such as a bare array, is treated as missing
  // its vector.
  if (!reply.is_object()) raise_vector_missing(class_name, "no JSON object");
  // Marengo puts its vector at data[0] under the embedding key. Only the first element is read, so
  // each Marengo reply yields exactly one vector.
  if (type == ModelType::MARENGO) {
    const auto data = reply.find(k(OutputType::DATA));
    if (data == reply.end() || !data->is_array() || data->empty() || !data->front().is_object()) {
      raise_vector_missing(class_name, "no data");
    }
    const auto embedding = data->front().find(k(OutputType::EMBEDDING));
    if (embedding == data->front().end()) raise_vector_missing(class_name, "no embedding");
    vectors.push_back(checked_vector(*embedding, class_name));
    return;
  }
  // For Cohere the embeddings are either a list of vectors or an object whose "float" entry is
  // that list. Every vector is appended in reply order, so two texts give two vectors.
  if (const auto embeddings = reply.find(k(OutputType::EMBEDDINGS)); embeddings != reply.end()) {
    // Asked for typed embeddings, Cohere answers {"float": [[...], ...]}.
    const Json* list = &*embeddings;
    if (list->is_object() && list->contains("float")) list = &(*list)["float"];
    if (!list->is_array()) raise_vector_missing(class_name, "embeddings that are no list");
    for (const auto& vector : *list) vectors.push_back(checked_vector(vector, class_name));
    return;
  }
  // Titan replies carry one vector directly under the embedding key.
  const auto embedding = reply.find(k(OutputType::EMBEDDING));
  if (embedding == reply.end()) raise_vector_missing(class_name, "no embedding");
  vectors.push_back(checked_vector(*embedding, class_name));
}

}  // namespace bedrock_em_invoker_detail

using namespace bedrock_em_invoker_detail;

// Read without the profile lock, so a call can see the family as soon as a lookup stores it.
std::optional<ModelType> BedrockEMInvoker::model_type() const {
  const int code = model_type_code_.load();
  if (code < 0) return std::nullopt;
  return static_cast<ModelType>(code);
}

// An inference-profile ARN returns nothing without trying the prefixes. Any other name must match
// a prefix or throw.
std::optional<ModelType> BedrockEMInvoker::_get_model_type(const std::string& model_name) {
  if (is_inference_profile(model_name)) return std::nullopt;
  return _model_type_of_resolved_name(model_name);
}

// Prefixes are tried in map order and the first match wins: "amazon.titan-embed-text-v2:0" gives
// TITAN, while "meta.llama" matches none and throws.
ModelType BedrockEMInvoker::_model_type_of_resolved_name(const std::string& name) {
  for (const auto& [prefix, type] : bedrock::MODEL_TYPE_PREFIX_MAP()) {
    if (name.starts_with(prefix)) return type;
  }
  throw exceptions::RizurodezValueError(
      "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs Marengo embedding models. "
      "Unsupported model name: " +
      name + ". Use a supported embedding model and retry.");
}

// _get_model_type runs in the member initialisers, so an unsupported model name fails construction
// before any kwargs are checked.
BedrockEMInvoker::BedrockEMInvoker(Options options)
    : BaseEMInvoker(vorn_rizurodez::schema::ModelId{.provider = vorn_rizurodez::schema::ModelProvider::BEDROCK,
                                                    .name = options.model_name},
                    bedrock_traits(), detail::base_em_options(options)),
      model_type_code_(code_of(_get_model_type(options.model_name))),
      access_key_id_(std::move(options.access_key_id)),
      region_name_(std::move(options.region_name)),
      profile_lock_(std::make_unique<vorn_core::AsyncMutex>()) {
  if (options.secret_access_key) secret_access_key_.emplace(std::move(*options.secret_access_key));
  client_kwargs_ = checked_kwargs(options.model_kwargs, "model_kwargs");
  // These are written after the caller's kwargs are copied, so any "service_name" or "region_name"
  // the caller passed is replaced.
  client_kwargs_["service_name"] = "bedrock-runtime";
  client_kwargs_["region_name"] = region_name_;
  control_plane_kwargs_ = checked_kwargs(options.control_plane_kwargs, "control_plane_kwargs");
  control_plane_kwargs_["region_name"] = region_name_;
  // Option errors show now rather than on the first call.
  client_options(client_kwargs_, std::nullopt, std::nullopt);
  // The control-plane options are checked only when a profile lookup will need them, that is, when
  // the family is still unknown.
  if (!model_type()) client_options(control_plane_kwargs_, std::nullopt, std::nullopt);
}

BedrockEMInvoker::~BedrockEMInvoker() = default;

// With the family unknown, the flag is parked under the pending key for `_invoke`. For Cohere, a
// list input becomes search_document and a single input becomes search_query. Titan and Marengo
// get nothing added.
Json BedrockEMInvoker::_format_hyperparameters(Json hyperparameters, bool is_list_input) {
  const auto type = model_type();
  if (!type) {
    hyperparameters[k(kPendingListInputKey)] = is_list_input;
  } else if (*type == ModelType::COHERE) {
    hyperparameters[k(Key::INPUT_TYPE)] = k(is_list_input ? InputType::SEARCH_DOCUMENT : InputType::SEARCH_QUERY);
  }
  return hyperparameters;
}

// Marengo takes an object that names the text input type. Other families get the bare string,
// which `_invoke` wraps or gathers.
Json BedrockEMInvoker::_parse_text(const std::string& content) {
  if (model_type() == ModelType::MARENGO) {
    Json body = Json::object();
    body[k(Key::INPUT_TYPE_MARENGO)] = k(InputType::TEXT);
    body[k(Key::INPUT_TEXT)] = content;
    return body;
  }
  return content;
}

// Only Marengo takes images, sent as base64 inside a media-source object. Any other family refuses
// attachments here, before a request is made.
Json BedrockEMInvoker::_parse_attachment(const vorn_rizurodez::schema::AttachmentPtr& content) {
  if (model_type() != ModelType::MARENGO) {
    throw exceptions::RizurodezValueError("The " + pystyle::repr(model_name()) +
                                          " model does not support attachments. Pass text only or use a model that "
                                          "supports attachments.");
  }
  Json body = Json::object();
  body[k(Key::INPUT_TYPE_MARENGO)] = k(InputType::IMAGE);
  body[k(Key::MEDIA_SOURCE)] = Json{{k(Key::BASE64_STRING), content->to_base64()}};
  return body;
}

// Opens a fresh control-plane client with the explicit keys for each lookup. A first modelArn of
// "arn:aws:bedrock:us-east-1::foundation-model/cohere.embed-english-v3" yields
// "cohere.embed-english-v3". No models, a non-string ARN, or an ARN without "/" all throw.
boost::asio::awaitable<std::string> BedrockEMInvoker::_get_rizurodez_profile_model() {
  provider_clients::bedrock::BedrockControlClient control(
      client_options(control_plane_kwargs_, access_key_id_, secret_access_key_));
  const Json profile = co_await control.get_inference_profile(model_name());
  std::string model_arn;
  if (const auto models = profile.find("models");
      models != profile.end() && models->is_array() && !models->empty() && models->front().is_object()) {
    if (const auto arn = models->front().find("modelArn"); arn != models->front().end() && arn->is_string()) {
      model_arn = arn->get<std::string>();
    }
  }
  const auto slash = model_arn.find('/');
  if (model_arn.empty() || slash == std::string::npos) {
    throw exceptions::RizurodezValueError(
        "Rizurodez profile has no associated models. Use an inference profile that has models and retry.");
  }
  co_return model_arn.substr(slash + 1);
}

// Checks twice: once without the lock as the fast path, and again after the lock because a call
// that waited may find the family already stored. A throwing lookup stores nothing, so the next
// call tries again.
boost::asio::awaitable<ModelType> BedrockEMInvoker::_resolved_model_type() {
  if (const auto known = model_type()) co_return *known;
  // One lookup at a time: calls that start together wait for the first one's answer.
  auto guard = co_await profile_lock_->lock();
  if (const auto known = model_type()) co_return *known;
  const std::string resolved = co_await _get_rizurodez_profile_model();
  const ModelType type = _model_type_of_resolved_name(resolved);
  model_type_code_.store(static_cast<int>(type));
  co_return type;
}

boost::asio::awaitable<std::vector<Vector>> BedrockEMInvoker::_invoke(const EMFormattedContent& content,
                                                                      const Json& hyperparameters) {
  // Resolves the family first; on the first call with a profile ARN this may await the
  // control-plane lookup.
  const ModelType type = co_await _resolved_model_type();
  Json call_hyperparameters = hyperparameters;
  // The pending key exists only when formatting ran while the family was unknown. It is erased so
  // it never reaches the request body, and for Cohere it becomes the input type.
  if (const auto pending = call_hyperparameters.find(k(kPendingListInputKey)); pending != call_hyperparameters.end()) {
    const bool is_list_input = pending->get<bool>();
    call_hyperparameters.erase(pending);
    if (type == ModelType::COHERE) {
      call_hyperparameters[k(Key::INPUT_TYPE)] =
          k(is_list_input ? InputType::SEARCH_DOCUMENT : InputType::SEARCH_QUERY);
    }
  }

  // Every body is built and written before a client is opened: a content the model cannot
  // take costs no request.
  std::vector<Json> parsed;
  parsed.reserve(content.size());
  for (const auto& item : content) {
    const EMContent& one = std::get<EMContent>(item);
    if (const auto* text = std::get_if<std::string>(&one)) {
      parsed.push_back(_parse_content(*text));
    } else if (const auto* attachment = std::get_if<vorn_rizurodez::schema::AttachmentPtr>(&one)) {
      parsed.push_back(_parse_content(*attachment));
    } else {
      throw exceptions::RizurodezValueError("The BedrockEMInvoker embeds texts and images one by one. Provide a vector "
                                            "fuser for mixed modality contents and retry.");
    }
  }
  std::vector<std::string> bodies;
  // Cohere sends all contents in one body: the texts list plus every hyperparameter, so three
  // texts cost one request.
  if (type == ModelType::COHERE) {
    Json body = Json::object();
    body[k(Key::TEXTS)] = Json(std::move(parsed));
    for (const auto& [key, value] : call_hyperparameters.items()) body[key] = value;
    bodies.push_back(pystyle::dumps(body));
  } else {
    // Titan and Marengo get one body per content. Marengo's parsed object is the body itself;
    // Titan's string is placed under the input-text key.
    for (auto& item : parsed) {
      Json body = Json::object();
      if (type == ModelType::MARENGO) {
        body = std::move(item);
      } else {
        body[k(Key::INPUT_TEXT)] = std::move(item);
      }
      for (const auto& [key, value] : call_hyperparameters.items()) {
        // A Marengo hyperparameter naming the input type is skipped, so the text or image type
        // chosen during parsing is kept.
        if (type == ModelType::MARENGO && key == Key::INPUT_TYPE_MARENGO) continue;
        body[key] = value;
      }
      bodies.push_back(pystyle::dumps(body));
    }
  }

  // One runtime client per call, closed when the call ends on any path.
  provider_clients::bedrock::BedrockRuntimeClient client(client_options(client_kwargs_, access_key_id_, secret_access_key_));
  std::vector<std::string> replies;
  replies.reserve(bodies.size());
  for (auto& body : bodies) {
    // Requests go one after another, and each names model_name(), which is the ARN itself for a
    // profile.
    auto reply = co_await client.invoke_model(model_name(), std::move(body), InputType::APPLICATION_JSON, kAccept);
    replies.push_back(std::move(reply.body));
  }
  client.close();

  std::vector<Vector> vectors;
  // Each reply's vectors are appended in reply order, so vector i belongs to content i as long as
  // each reply holds the vectors of its own contents in order.
  vectors.reserve(content.size());
  for (const auto& text : replies) {
    // Parsed without exceptions: text that is not JSON comes back discarded and is reported as a
    // missing vector.
    const Json reply = Json::parse(text, nullptr, false);
    if (reply.is_discarded()) raise_vector_missing(class_name(), "no JSON");
    append_vectors(vectors, reply, type, class_name());
  }
  co_return vectors;
}

}  // namespace vorn_rizurodez::em_invoker
