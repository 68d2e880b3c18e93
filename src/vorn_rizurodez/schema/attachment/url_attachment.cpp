/*
 * Checks URLs and finds a missing MIME type over the network for URL attachments. The blocking
 * create and the coroutine URLAttachmentAIO::create both check the URL first, then run
 * detect_mime_type when no MIME type is given. detect_mime_type sends a HEAD request through
 * fetch_content_type and sends a GET only when HEAD yielded an empty Content-Type.
 * fetch_content_type turns request failures into a logged ("", false) result, so detection throws
 * only when neither request succeeded. The constructor never sends a request; it rechecks the URL
 * and derives a missing extension.
 */
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

#include "pystyle/mimetypes.hpp"
#include "pystyle/repr.hpp"
#include "pystyle/text.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/_helper.hpp"
#include "vorn_rizurodez/schema/attachment/constants.hpp"
#include "vorn_rizurodez/schema/attachment/fetch.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

// The function-local static makes the logger get fetched once, on first use, and then reused.
const vorn_core::Logger& url_attachment_logger() {
  static const auto instance = vorn_core::LoggerManager().get_logger("vorn_rizurodez.schema.attachment.url_attachment");
  return *instance;
}

// With the public-address check switched off (tests against a loopback server), any
// http(s) URL passes.
bool is_acceptable_url(const std::string& url) {
  // With the public-address check on, vorn_core::is_valid_url decides alone.
  if (fetch_settings().require_public_address) return vorn_core::is_valid_url(url);
  return url.starts_with("http://") || url.starts_with("https://");
}

void require_safe_url(const std::string& url) {
  // The error text carries redact_url's form of the URL rather than the raw string.
  if (!is_acceptable_url(url)) {
    throw RizurodezValueError("Invalid or unsafe URL: " + redact_url(url) +
                              ". Use a valid public http(s) URL and retry.");
  }
}

// Rethrows the stored exception to learn its type: a vorn_core::BaseError reports its own class
// name, and any other std::exception reports "Exception". Only this name is logged, never the
// error message.
std::string error_class_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const vorn_core::BaseError& failure) {
    return std::string(failure.class_name());
  } catch (const std::exception&) {
    return "Exception";
  }
}

}  // namespace

URLAttachment::URLAttachment(Options options)
    : Attachment(Attachment::Options{.filename = std::move(options.filename),
                                     .mime_type = std::move(options.mime_type),
                                     .extension = std::move(options.extension),
                                     .url = std::move(options.url),
                                     .metadata = std::move(options.metadata)}) {
  if (url) require_safe_url(*url);
  // guess_extension may know no extension for the type, which leaves extension empty; a given
  // extension is never replaced.
  if (extension.empty() && !mime_type.empty()) extension = pystyle::guess_extension(mime_type).value_or("");
}

std::shared_ptr<URLAttachment> URLAttachment::create(Options options) {
  // The URL is checked before detection so no request goes to a rejected URL; the constructor then
  // checks it a second time.
  if (options.url) require_safe_url(*options.url);
  // Detection runs only for a present URL with an empty MIME type, and it blocks the caller until
  // the requests finish.
  if (options.url && options.mime_type.empty()) options.mime_type = _detect_mime_type(*options.url);
  return std::make_shared<URLAttachment>(std::move(options));
}

URLAttachmentAIO URLAttachment::aio() { return {}; }

std::string URLAttachment::_parse_content_type(const std::optional<std::string>& content_type) {
  const std::string_view value = content_type ? std::string_view(*content_type) : std::string_view();
  // Everything from the first CONTENT_TYPE_PARAM_SEPARATOR on is dropped; without one, find gives
  // npos and the whole value is kept. E.g. " image/png " strips to "image/png", and an absent or
  // blank value gives DEFAULT_MIME_TYPE.
  const auto first = value.substr(0, value.find(CONTENT_TYPE_PARAM_SEPARATOR));
  const auto stripped = pystyle::strip(first);
  return stripped.empty() ? std::string(DEFAULT_MIME_TYPE) : std::string(stripped);
}

boost::asio::awaitable<std::pair<std::string, bool>> URLAttachment::fetch_content_type(std::string url, bool head) {
  // The failure is captured in the handler and logged after it, so a failed request ends in the
  // ("", false) result instead of an exception.
  std::exception_ptr failure;
  try {
    std::map<std::string, std::string> headers;
    // Only the GET carries GET_REQUEST_HEADERS; the HEAD request goes out with no extra headers.
    if (!head) headers = GET_REQUEST_HEADERS();
    // HEAD does not follow redirects (a redirect's own Content-Type counts); GET does.
    auto response = co_await fetch_url(std::string(head ? HTTPConfig::METHOD_HEAD : HTTPConfig::METHOD_GET), url,
                                       std::move(headers), !head);
    // A non-success status throws here and lands in the catch, so it counts as a failed request.
    response.raise_for_status();
    const auto content_type = response.headers.get(HTTPConfig::HEADER_CONTENT_TYPE);
    // A successful response with no Content-Type header still reports success, with an empty type.
    co_return std::pair<std::string, bool>{pystyle::lower(content_type.value_or("")), true};
  } catch (const std::exception& error) {
    // Cancellation is rethrown so that stopping the coroutine is not logged as a failed request.
    if (vorn_core::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  url_attachment_logger().warning(std::string(head ? HTTPConfig::METHOD_HEAD : HTTPConfig::METHOD_GET) +
                   " request failed for URL: " + redact_url(url) + ". Error: " + error_class_name(failure));
  co_return std::pair<std::string, bool>{std::string(), false};
}

boost::asio::awaitable<std::string> URLAttachment::detect_mime_type(std::string url) {
  const auto head = co_await fetch_content_type(url, true);
  const std::string head_content_type = head.first;
  const bool head_success = head.second;
  std::string get_content_type;
  bool get_success = false;
  // The GET runs whenever HEAD gave no type, whether HEAD failed or succeeded without the header.
  if (head_content_type.empty()) {
    const auto get = co_await fetch_content_type(url, false);
    get_content_type = get.first;
    get_success = get.second;
  }
  // E.g. HEAD succeeds without a Content-Type and GET fails: head_success is true, so no throw,
  // and the result falls back to DEFAULT_MIME_TYPE below.
  if (!head_success && !get_success) {
    throw RizurodezRuntimeError("Failed to detect MIME type for URL: " + redact_url(url) +
                                ". Both HEAD and GET requests failed. Check that the URL is reachable, then retry.");
  }
  // A non-empty HEAD type always wins over GET's.
  std::string mime_type = _parse_content_type(!head_content_type.empty() ? head_content_type : get_content_type);
  // Reaching the default means neither response gave a usable type; it is logged as an error but
  // still returned.
  if (mime_type == DEFAULT_MIME_TYPE) {
    url_attachment_logger().error("Invalid MIME type detected for URL: " + redact_url(url) +
                   ". Using default MIME type: " + std::string(DEFAULT_MIME_TYPE));
  }
  co_return mime_type;
}

std::string URLAttachment::_detect_mime_type(const std::string& url) {
  // run_sync blocks until the coroutine finishes, and exceptions from detection reach the caller.
  return vorn_core::run_sync(detect_mime_type(url));
}

std::string URLAttachment::to_string() const {
  return pystyle::ReprBuilder("URLAttachment")
      .field("url", shown_url())
      .field("mime_type", mime_type)
      .field("metadata", vorn_core::get_value_repr(metadata))
      .str();
}

void to_json(Json& json, const URLAttachment& attachment) {
  // Unlike the uploaded-file dump, this dump writes mime_type and extension, and it has no id or
  // provider.
  json = Json::object();
  json["mime_type"] = attachment.mime_type;
  json["extension"] = attachment.extension;
  json["url"] = attachment.url ? Json(*attachment.url) : Json(nullptr);
  json["metadata"] = attachment.metadata;
  Json providers = Json::object();
  for (const auto& [provider, options] : attachment.provider_config) providers[to_string(provider)] = options;
  json["provider_config"] = std::move(providers);
  json["context_config"] = nullptr;
  if (attachment.context_config) json["context_config"] = static_cast<const vorn_core::ContextConfig&>(*attachment.context_config);
  if (attachment.context_config) json["context_config"]["context_placement"] = to_string(attachment.context_config->context_placement);
}

boost::asio::awaitable<std::shared_ptr<URLAttachment>> URLAttachmentAIO::create(std::string url) {
  // Named arguments: g++ 12 mishandles temporaries built inside a co_await expression.
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> extension;
  std::optional<Json> metadata;
  // Forwards with every optional empty, so a MIME type is always detected.
  auto attachment = co_await create(std::move(url), std::move(filename), std::move(mime_type), std::move(extension),
                                    std::move(metadata));
  co_return attachment;
}

boost::asio::awaitable<std::shared_ptr<URLAttachment>> URLAttachmentAIO::create(
    std::string url, std::optional<std::string> filename, std::optional<std::string> mime_type,
    std::optional<std::string> extension, std::optional<Json> metadata) {
  // Checked before detection, so no request is sent for a rejected URL.
  require_safe_url(url);
  std::string detected = mime_type.value_or("");
  // Detection runs on the caller's executor: its requests are asynchronous already.
  if (detected.empty()) {
    std::string detected_now = co_await URLAttachment::detect_mime_type(url);
    detected = std::move(detected_now);
  }
  URLAttachment::Options options;
  options.url = std::move(url);
  options.mime_type = std::move(detected);
  options.filename = filename.value_or("");
  // Metadata is kept only when it is a non-empty object; null, arrays, scalars and an empty object
  // all become a fresh empty object.
  options.metadata = metadata && metadata->is_object() && !metadata->empty() ? std::move(*metadata) : Json::object();
  // An empty extension is filled by the constructor from the detected MIME type, which also
  // rechecks the URL.
  options.extension = extension.value_or("");
  co_return std::make_shared<URLAttachment>(std::move(options));
}

}  // namespace vorn_rizurodez::schema
