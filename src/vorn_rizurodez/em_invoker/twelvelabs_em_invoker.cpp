/*
 * Embeds text, image, audio and video with TwelveLabs; _invoke starts one request per content item
 * and gathers them in parallel. _invoke_single_content routes each item. A list holding any
 * attachment goes to _embed_mix_modality, and video goes to _embed_video. Everything else is a
 * single embed_create call read from the first segment under its output key. Video runs as a task:
 * _embed_video creates or reuses it, _retrieve_video_embedding waits for and fetches it, and
 * _parse_video_embedding keeps the video-scope vectors and fuses them when there are several.
 * running_tasks_, guarded by tasks_mutex_, maps a request fingerprint to a task ID so a retried
 * attempt can resume an interrupted wait.
 */
#include "vorn_rizurodez/em_invoker/twelvelabs_em_invoker.hpp"

#include <openssl/sha.h>

#include <cstdlib>
#include <utility>

#include "provider_clients/twelvelabs/twelvelabs_client.hpp"
#include "pystyle/base64.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/constants.hpp"
#include "vorn_rizurodez/em_invoker/detail/provider_options.hpp"
#include "vorn_rizurodez/em_invoker/detail/vector_reader.hpp"
#include "vorn_rizurodez/em_invoker/schema/twelvelabs.hpp"
#include "vorn_rizurodez/em_invoker/vector_fuser/vector_fuser.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace vorn_rizurodez::em_invoker {

namespace twelvelabs {

// Built once on first use and returned by reference. std::less<> allows lookups with string_view
// as well as string keys.
const std::set<std::string, std::less<>>& VIDEO_EMBEDDING_PARAMS() {
  using P = twelvelabs_schema::VideoEmbeddingParams;
  static const std::set<std::string, std::less<>> keys{
      std::string(P::VIDEO_EMBED_CREATE_PARAMS), std::string(P::VIDEO_EMBED_RETRIEVE_PARAMS),
      std::string(P::VIDEO_EMBEDDING_OPTIONS), std::string(P::WAIT_FOR_DONE_PARAMS)};
  return keys;
}

const std::set<std::string, std::less<>>& MIX_MODALITY_MODELS() {
  // The constructor sets mix_modalities for models named here, using an exact match on the model
  // name.
  static const std::set<std::string, std::less<>> models{"marengo3.0"};
  return models;
}

}  // namespace twelvelabs

namespace twelvelabs_em_invoker_detail {

using twelvelabs_schema::InputType;
using twelvelabs_schema::Key;
using twelvelabs_schema::OutputType;
using twelvelabs_schema::TaskStatus;
using twelvelabs_schema::VideoEmbeddingParams;
using twelvelabs_schema::VideoEmbeddingScope;
using vorn_rizurodez::schema::AttachmentPtr;

// Seconds between status polls when wait_for_done_params gives no sleep_interval.
constexpr double kDefaultSleepInterval = 5.0;

// Turns a schema constant into the std::string key type used by the Json lookups and assignments
// below.
std::string k(std::string_view key) { return std::string(key); }

EMInvokerTraits twelvelabs_traits() {
  EMInvokerTraits traits;
  traits.class_name = "TwelveLabsEMInvoker";
  traits.supported_attachments = {vorn_rizurodez::schema::AttachmentType::AUDIO,
                                  vorn_rizurodez::schema::AttachmentType::IMAGE,
                                  vorn_rizurodez::schema::AttachmentType::VIDEO};
  return traits;
}

// A non-empty argument wins; otherwise a non-empty TWELVELABS_API_KEY is used; otherwise
// RizurodezValueError is raised.
std::string api_key_of(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const char* value = std::getenv("TWELVELABS_API_KEY");
  if (value == nullptr || *value == '\0') {
    throw exceptions::RizurodezValueError(
        "The API key is missing. Provide `api_key` or set the 'TWELVELABS_API_KEY' environment variable and retry.");
  }
  return value;
}

// Without a retry configuration, an attempt may last as long as a video task takes.
BaseEMInvoker::Options with_default_timeout(BaseEMInvoker::Options options) {
  // Only an absent retry_config is filled in. One the caller gave is kept as it is, with or
  // without a timeout.
  if (!options.retry_config) options.retry_config = vorn_core::RetryConfig{.timeout = TWELVELABS_DEFAULT_TIMEOUT};
  return options;
}

// Splits a MIME type into its kind and the rest at its "/" (exactly two parts).
std::string kind_of(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  // Exactly one slash is required: "image/png" gives "image", while "image" and "a/b/c" both
  // raise.
  if (slash == std::string::npos || mime_type.find('/', slash + 1) != std::string::npos) {
    throw exceptions::RizurodezValueError("Invalid attachment MIME type: " + pystyle::repr(mime_type) +
                                          ". Use a MIME type of the form type/subtype and retry.");
  }
  return mime_type.substr(0, slash);
}

bool is_url_attachment(const AttachmentPtr& attachment) {
  // The dynamic type alone decides whether an attachment is sent by URL or by its bytes.
  return dynamic_cast<const vorn_rizurodez::schema::URLAttachment*>(attachment.get()) != nullptr;
}

// The caller's keyword arguments added to fixed ones; a name given twice is refused.
void add_arguments(Json& arguments, const Json& extra, std::string_view call, bool skip_video_keys) {
  for (const auto& [name, value] : extra.items()) {
    // With skip_video_keys set, the four video hyperparameter maps are left out, so they never
    // reach a non-video request.
    if (skip_video_keys && twelvelabs::VIDEO_EMBEDDING_PARAMS().contains(name)) continue;
    // Fixed arguments such as model_name and the input key cannot be overridden. For example, a
    // model_name hyperparameter raises instead of replacing the model.
    if (arguments.contains(name)) {
      throw exceptions::RizurodezTypeError(std::string(call) + " got multiple values for keyword argument " +
                                           pystyle::repr(name) + ". Remove it from the hyperparameters and retry.");
    }
    arguments[name] = value;
  }
}

// The map under a video hyperparameter key; absent is empty.
Json video_params(const Json& hyperparameters, std::string_view key) {
  const auto found = hyperparameters.find(k(key));
  // A missing key and a JSON null both give an empty map, so callers can iterate the result
  // without checks.
  if (found == hyperparameters.end() || found->is_null()) return Json::object();
  if (!found->is_object()) {
    throw exceptions::RizurodezTypeError("The hyperparameter " + pystyle::repr(std::string(key)) +
                                         " must be a mapping of keyword arguments. Pass a mapping and retry.");
  }
  return *found;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // Each digest byte becomes two lowercase hex digits, high nibble first, which gives 64
    // characters for the 32-byte digest.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string filename_of(const AttachmentPtr& attachment, std::string_view fallback) {
  // An empty filename falls back to the given name: "file" for single embeddings and "video" for
  // tasks.
  return attachment->filename.empty() ? std::string(fallback) : attachment->filename;
}

}  // namespace twelvelabs_em_invoker_detail

using namespace twelvelabs_em_invoker_detail;

TwelveLabsEMInvoker::TwelveLabsEMInvoker(Options options)
    : BaseEMInvoker(
          [&options] {
            api_key_of(options.api_key);  // the key is checked before anything else is built
            return vorn_rizurodez::schema::ModelId{.provider = vorn_rizurodez::schema::ModelProvider::TWELVELABS,
                                                   .name = options.model_name};
          }(),
          twelvelabs_traits(), with_default_timeout(detail::base_em_options(options))) {
  // base_em_options has already moved retry_config out, but a moved-from std::optional still
  // reports whether it held a value. This therefore records whether the caller gave one before
  // with_default_timeout filled it in.
  const bool had_retry_config = options.retry_config.has_value();
  mutable_traits().mix_modalities = twelvelabs::MIX_MODALITY_MODELS().contains(options.model_name);
  provider_clients::twelvelabs::TwelveLabsClientOptions client{.api_key = api_key_of(options.api_key)};
  if (options.model_kwargs && !options.model_kwargs->is_null()) {
    if (!options.model_kwargs->is_object()) {
      throw exceptions::RizurodezTypeError("`model_kwargs` must be a mapping. Pass a mapping of client options and retry.");
    }
    for (const auto& [key, value] : options.model_kwargs->items()) {
      // timeout is skipped because the client timeout is set below from the retry configuration.
      if (key == "timeout") continue;  // the retry configuration's
      if (key == "api_key") {
        throw exceptions::RizurodezTypeError(
            "The TwelveLabs client got multiple values for keyword argument 'api_key'. Remove it from `model_kwargs` "
            "and retry.");
      }
      // A string base_url is the only client option accepted; any other key, or a non-string
      // base_url, raises.
      if (key == "base_url" && value.is_string()) {
        client.base_url = value.get<std::string>();
      } else {
        throw exceptions::RizurodezValueError("Unsupported or invalid TwelveLabs client option " + pystyle::repr(key) +
                                              " in `model_kwargs`. Use 'base_url' and retry.");
      }
    }
  }
  // If the caller gave a retry config, the client uses its timeout. Otherwise the client gets
  // INVOKER_DEFAULT_TIMEOUT, not the TWELVELABS_DEFAULT_TIMEOUT placed in the base retry config.
  client.timeout = had_retry_config ? retry_config().timeout : std::optional<double>(INVOKER_DEFAULT_TIMEOUT);
  client.sleeper = std::move(options.sleeper);
  client_ = std::make_shared<provider_clients::twelvelabs::TwelveLabsClient>(std::move(client));
}

TwelveLabsEMInvoker::~TwelveLabsEMInvoker() = default;

std::size_t TwelveLabsEMInvoker::running_video_tasks() const {
  // Counts the tasks kept for resumption. The count is read under the same mutex that _embed_video
  // writes under.
  std::lock_guard lock(tasks_mutex_);
  return running_tasks_.size();
}

boost::asio::awaitable<std::vector<Vector>> TwelveLabsEMInvoker::_invoke(const EMFormattedContent& content,
                                                                         const Json& hyperparameters) {
  std::vector<boost::asio::awaitable<Vector>> calls;
  calls.reserve(content.size());
  // std::get<EMContent> throws bad_variant_access for any other alternative of the formatted
  // content.
  for (const auto& item : content) calls.push_back(_invoke_single_content(std::get<EMContent>(item), hyperparameters));
  // The first failure cancels the other contents' requests and waits for them before it leaves.
  co_return co_await vorn_core::parallel_gather(std::move(calls));
}

boost::asio::awaitable<Vector> TwelveLabsEMInvoker::_invoke_single_content(const EMContent& content,
                                                                           const Json& hyperparameters) {
  std::optional<std::string> joined_text;
  if (const auto* items = std::get_if<std::vector<EMContentItem>>(&content)) {
    bool only_texts = true;
    // A list of strings only is joined and embedded as one text. A single attachment anywhere
    // sends the whole list to the mixed path.
    for (const auto& item : *items) only_texts = only_texts && std::holds_alternative<std::string>(item);
    if (!only_texts) co_return co_await _embed_mix_modality(*items, hyperparameters);
    _logger().warning("Tuple of text content provided, embedding as single modality.");
    std::string text;
    for (std::size_t i = 0; i < items->size(); ++i) {
      // Items are joined with newlines; for example, ["a", "b"] becomes "a\nb".
      if (i > 0) text += "\n";
      text += std::get<std::string>((*items)[i]);
    }
    joined_text = std::move(text);
  }

  AttachmentPtr attachment;
  Json metadata;
  if (joined_text) {
    metadata = _parse_text(*joined_text);
  } else if (const auto* text = std::get_if<std::string>(&content)) {
    metadata = _parse_text(*text);
  } else {
    attachment = std::get<AttachmentPtr>(content);
    metadata = _parse_content(attachment);
  }
  // The input key names the request field, for example text, image_file or video_url. The value
  // and output_key entries are read from the same map.
  const std::string input_key = metadata[k(Key::INPUT_KEY)];
  // Video is recognised either by the attachment's MIME prefix or by a video_url input key, so
  // both file and URL videos take the task path.
  const bool is_video = (attachment && attachment->mime_type.starts_with(to_string(vorn_rizurodez::schema::AttachmentType::VIDEO))) ||
                        input_key == InputType::VIDEO_URL;
  if (is_video) co_return co_await _embed_video(metadata, attachment, hyperparameters);

  Json fields = Json::object();
  fields[k(Key::MODEL_NAME)] = model_name();
  std::optional<provider_clients::twelvelabs::FilePart> file;
  if (input_key.ends_with(InputType::FILE_SUFFIX)) {
    file = provider_clients::twelvelabs::FilePart{.field = input_key, .filename = filename_of(attachment, "file"),
                                                  .content_type = attachment->mime_type, .data = attachment->data};
    fields[input_key] = nullptr;  // taken by the file part; keeps the name for the collision check
  } else {
    fields[input_key] = metadata[k(Key::VALUE)];
  }
  add_arguments(fields, hyperparameters, "embed.create()", true);
  // Removed only after the collision check has run, since the file part rather than a form field
  // carries the bytes.
  if (file) fields.erase(input_key);
  const Json reply = co_await client_->embed_create(std::move(fields), std::move(file));

  const std::string output_key = metadata[k(Key::OUTPUT_KEY)];
  // The vector is read from the first segment under the output key, for example
  // reply["text_embedding"]["segments"][0]["float"].
  const auto result = reply.find(output_key);
  const Json* first_segment = nullptr;
  if (result != reply.end() && result->is_object()) {
    const auto segments = result->find(k(Key::SEGMENTS));
    if (segments != result->end() && segments->is_array() && !segments->empty()) first_segment = &segments->front();
  }
  if (first_segment == nullptr) {
    throw exceptions::RizurodezRuntimeError("The video embedding request failed. Check the video input and retry.");
  }
  const auto vector = first_segment->is_object() && first_segment->contains("float")
                          ? detail::read_vector((*first_segment)["float"])
                          : std::nullopt;
  if (!vector) {
    throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
        .message = "Failed to get the embedding vector from the provider response. Try again later.",
        .class_name = class_name()});
  }
  co_return std::move(*vector);
}

Json TwelveLabsEMInvoker::_parse_multimodal_input(const std::vector<EMContentItem>& content) const {
  std::vector<std::string> texts;
  Json media_sources = Json::array();
  for (const auto& item : content) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      texts.push_back(*text);
      continue;
    }
    const AttachmentPtr& attachment = std::get<AttachmentPtr>(item);
    if (!attachment) {
      throw exceptions::RizurodezValueError(
          "Unsupported item type in mix modality input. Pass text or image items and retry.");
    }
    if (!attachment->mime_type.starts_with(to_string(vorn_rizurodez::schema::AttachmentType::IMAGE))) {
      throw exceptions::RizurodezValueError("Unsupported attachment type in mix modality input: " + attachment->mime_type +
                                            ". Only text and image are supported. Pass text or image content and retry.");
    }
    // URL images are passed by address and byte images inline as base64; each is tagged with
    // media_type image.
    if (is_url_attachment(attachment)) {
      media_sources.push_back(Json{{"url", attachment->url.value_or("")}, {"media_type", "image"}});
    } else {
      media_sources.push_back(Json{{"base64_string", pystyle::b64encode(attachment->data)}, {"media_type", "image"}});
    }
  }
  Json request = Json::object();
  // With no text items, input_text is sent as JSON null rather than left out.
  if (texts.empty()) {
    request["input_text"] = nullptr;
  } else {
    std::string joined;
    // Texts are newline-joined wherever they sat among the images. For example, ["a", image, "b"]
    // gives input_text "a\nb" and one media source.
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i > 0 ? "\n" : "") + texts[i];
    request["input_text"] = std::move(joined);
  }
  request["media_sources"] = std::move(media_sources);
  return request;
}

boost::asio::awaitable<Vector> TwelveLabsEMInvoker::_embed_mix_modality(const std::vector<EMContentItem>& content,
                                                                        const Json& hyperparameters) {
  Json body = Json::object();
  body["model"] = model_name();
  body[k(Key::INPUT_TYPE)] = k(InputType::MULTI_INPUT);
  body[k(Key::MULTI_INPUT)] = _parse_multimodal_input(content);
  // Applies the same collision check and video-key filtering as the single-content path, under the
  // v2 call's name.
  add_arguments(body, hyperparameters, "embed.v_2.create()", true);
  const Json reply = co_await client_->embed_v2_create(std::move(body));
  const auto data = reply.find("data");
  // Only the first element of data is read.
  if (data == reply.end() || !data->is_array() || data->empty()) {
    throw exceptions::RizurodezRuntimeError("The embedding request failed. Check the input and retry.");
  }
  const auto vector = data->front().is_object() && data->front().contains("embedding")
                          ? detail::read_vector(data->front()["embedding"])
                          : std::nullopt;
  if (!vector) {
    throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
        .message = "Failed to get the embedding vector from the provider response. Try again later.",
        .class_name = class_name()});
  }
  co_return std::move(*vector);
}

boost::asio::awaitable<Vector> TwelveLabsEMInvoker::_embed_video(const Json& content_metadata,
                                                                 const AttachmentPtr& video,
                                                                 const Json& hyperparameters) {
  // Checked before any upload because a video can yield several video-scope vectors, which must be
  // fused into one.
  if (!vector_fuser()) {
    throw exceptions::RizurodezValueError(
        "Vector fuser is required to process video embedding. Provide a vector fuser and retry.");
  }
  const std::string input_key = content_metadata[k(Key::INPUT_KEY)];
  Json fields = Json::object();
  fields[k(Key::MODEL_NAME)] = model_name();
  fields[input_key] = content_metadata[k(Key::VALUE)];
  // Both scopes are requested, but parsing keeps only the video-scope segments.
  fields["video_embedding_scope"] = Json::array({k(VideoEmbeddingScope::VIDEO), k(VideoEmbeddingScope::CLIP)});
  // Create params join the fields before the fingerprint is taken, so different settings produce
  // different tasks.
  add_arguments(fields, video_params(hyperparameters, VideoEmbeddingParams::VIDEO_EMBED_CREATE_PARAMS),
                "embed.tasks.create()", false);

  // The same video with the same settings is one task: a retried attempt waits for the task
  // an earlier attempt started instead of uploading the video again.
  const bool is_file = input_key.ends_with(InputType::FILE_SUFFIX);
  // A file is keyed by the SHA-256 hex of its bytes and a URL by the URL string. The dump of all
  // fields follows, so any change to a field changes the key.
  const std::string source = is_file ? "sha256:" + sha256_hex(video->data) : "url:" + fields[input_key].get<std::string>();
  const std::string task_key = source + "\n" + fields.dump();
  std::optional<std::string> task_id;
  {
    // The lock guards map access only and is released before any co_await.
    std::lock_guard lock(tasks_mutex_);
    if (const auto found = running_tasks_.find(task_key); found != running_tasks_.end()) task_id = found->second;
  }
  if (!task_id) {
    std::optional<provider_clients::twelvelabs::FilePart> file;
    if (is_file) {
      // The bytes travel as a file part, so the input key leaves the form fields only after it has
      // been fingerprinted.
      fields.erase(input_key);
      file = provider_clients::twelvelabs::FilePart{.field = input_key, .filename = filename_of(video, "video"),
                                                    .content_type = video->mime_type, .data = video->data};
    }
    const Json task = co_await client_->embed_tasks_create(std::move(fields), std::move(file));
    // _id is preferred over id when both are present.
    const auto id = task.find("_id") != task.end() ? task.find("_id") : task.find("id");
    if (id == task.end() || !id->is_string()) {
      throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
          .message = "The video embedding task was created without an ID. Try again later.", .class_name = class_name()});
    }
    task_id = id->get<std::string>();
    {
      std::lock_guard lock(tasks_mutex_);
      running_tasks_[task_key] = *task_id;
    }
    _logger().info("Video embedding task created with ID: " + *task_id);
  }

  Json embeddings;
  std::exception_ptr failure;
  try {
    embeddings = co_await _retrieve_video_embedding(*task_id, hyperparameters);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only an interrupted wait (a time-out, a cancellation, a sibling's failure) leaves the
  // task for the next attempt; a finished, failed or unknown task is forgotten.
  if (!failure || !vorn_core::is_cancellation(failure)) {
    std::lock_guard lock(tasks_mutex_);
    running_tasks_.erase(task_key);
  }
  // The error is rethrown only after the map entry has been kept or erased.
  if (failure) std::rethrow_exception(failure);
  co_return co_await _parse_video_embedding(embeddings);
}

boost::asio::awaitable<Json> TwelveLabsEMInvoker::_retrieve_video_embedding(std::string task_id,
                                                                            const Json& hyperparameters) {
  const Json wait = video_params(hyperparameters, VideoEmbeddingParams::WAIT_FOR_DONE_PARAMS);
  double sleep_interval = kDefaultSleepInterval;
  for (const auto& [name, value] : wait.items()) {
    // The invoker supplies task_id and callback itself, so passing either one is a
    // duplicate-argument error.
    if (name == "task_id" || name == "callback") {
      throw exceptions::RizurodezTypeError("embed.tasks.wait_for_done() got multiple values for keyword argument " +
                                           pystyle::repr(name) + ". Remove it and retry.");
    }
    // sleep_interval must be a positive number. For example, 2 polls every two seconds, while 0,
    // -1 and "2" all raise.
    if (name == "sleep_interval" && value.is_number() && value.get<double>() > 0) {
      sleep_interval = value.get<double>();
    } else {
      throw exceptions::RizurodezTypeError("embed.tasks.wait_for_done() got an unexpected or invalid keyword argument " +
                                           pystyle::repr(name) + ". Use 'sleep_interval' (seconds) and retry.");
    }
  }
  const Json retrieve = video_params(hyperparameters, VideoEmbeddingParams::VIDEO_EMBED_RETRIEVE_PARAMS);
  // task_id is supplied by the invoker, so a retrieve param with that name is refused.
  if (retrieve.contains("task_id")) {
    throw exceptions::RizurodezTypeError(
        "embed.tasks.retrieve() got multiple values for keyword argument 'task_id'. Remove it and retry.");
  }

  // Held by the client for the wait; only logs. Named before the co_await (g++ 12).
  std::function<void(const Json&)> on_status = [this](const Json& task) {
    const auto text = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
    // Strings are logged bare and other values as JSON; a missing status or ID prints None.
    _logger().info("Video embedding task status: " + text(task.value("status", Json("None"))) +
                   " for task: " + text(task.contains("_id") ? task["_id"] : task.value("id", Json("None"))));
  };
  const Json done = co_await client_->embed_tasks_wait_for_done(task_id, sleep_interval, std::move(on_status));
  // A missing status reads as empty and fails the same way as any status other than ready.
  if (done.value("status", "") != TaskStatus::READY) {
    throw exceptions::RizurodezRuntimeError("Video embedding task failed with ID: " + task_id +
                                            ". Submit the video embedding again and retry.");
  }
  _logger().info("Video embedding task completed with ID: " + task_id);
  co_return co_await client_->embed_tasks_retrieve(std::move(task_id), retrieve);
}

boost::asio::awaitable<Vector> TwelveLabsEMInvoker::_parse_video_embedding(const Json& embeddings) {
  std::vector<Vector> kept;
  const auto video = embeddings.find("video_embedding");
  if (video != embeddings.end() && video->is_object()) {
    const auto segments = video->find(k(Key::SEGMENTS));
    if (segments != video->end() && segments->is_array()) {
      for (const auto& segment : *segments) {
        // Only video-scope segments count; clip segments and non-object entries are skipped.
        if (!segment.is_object() || segment.value("embedding_scope", "") != VideoEmbeddingScope::VIDEO) continue;
        const auto vector_value = segment.find("float");
        // A segment with no float, or a null float, is skipped, while a float that read_vector
        // rejects raises.
        if (vector_value == segment.end() || vector_value->is_null()) continue;
        auto vector = detail::read_vector(*vector_value);
        if (!vector) {
          throw exceptions::ProviderInternalError(exceptions::InvokerErrorArgs{
              .message = "Failed to get the embedding vector from the provider response. Try again later.",
              .class_name = class_name()});
        }
        kept.push_back(std::move(*vector));
      }
    }
  }
  if (kept.empty()) {
    throw exceptions::RizurodezValueError(
        "No video segments found in video embedding response. Check that the video is valid, then retry.");
  }
  // A single vector is returned as it is without calling the fuser; three video segments, for
  // example, are fused into one.
  if (kept.size() == 1) co_return std::move(kept.front());
  co_return co_await vector_fuser()->fuse(std::move(kept));
}

Json TwelveLabsEMInvoker::_parse_text(const std::string& content) {
  Json parsed = Json::object();
  parsed[k(Key::INPUT_KEY)] = k(InputType::TEXT);
  parsed[k(Key::VALUE)] = content;
  parsed[k(Key::OUTPUT_KEY)] = k(OutputType::TEXT_EMBEDDING);
  return parsed;
}

Json TwelveLabsEMInvoker::_parse_attachment(const AttachmentPtr& content) {
  const std::string kind = kind_of(content->mime_type);
  Json parsed = Json::object();
  // For example, audio/wav gives the input key audio_file and the output key audio_embedding.
  parsed[k(Key::INPUT_KEY)] = kind + k(InputType::FILE_SUFFIX);
  // The bytes travel as the request's file part; the value names the file.
  parsed[k(Key::VALUE)] = content->filename;
  parsed[k(Key::OUTPUT_KEY)] = kind + k(OutputType::EMBEDDING_SUFFIX);
  return parsed;
}

Json TwelveLabsEMInvoker::_parse_url_attachment(const AttachmentPtr& content) {
  const std::string kind = kind_of(content->mime_type);
  Json parsed = Json::object();
  parsed[k(Key::INPUT_KEY)] = kind + k(InputType::URL_SUFFIX);
  // A URL attachment that has no URL yields an empty value.
  parsed[k(Key::VALUE)] = content->url.value_or("");
  parsed[k(Key::OUTPUT_KEY)] = kind + k(OutputType::EMBEDDING_SUFFIX);
  return parsed;
}

}  // namespace vorn_rizurodez::em_invoker
