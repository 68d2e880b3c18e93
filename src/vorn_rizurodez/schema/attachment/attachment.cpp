/*
 * Implements Attachment's loaders, encoders and context support, along with the field check of
 * AttachmentContextConfig. The loaders all end in from_bytes. from_base64 decodes first, and
 * from_data_url keeps only the text after the separator. from_path reads the file, and from_url
 * runs AttachmentAIO::from_url to completion. from_bytes detects the MIME type and extension from
 * the bytes; a given file name's extension then replaces the detected one. configure_context
 * stores an AttachmentContextConfig, _format_context renders it from the selected fields, and
 * to_context_contents puts that text before or after the attachment. write_to_file logs its
 * failures instead of throwing.
 */
#include "vorn_rizurodez/schema/attachment/attachment.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "pystyle/base64.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/clock.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/utils.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/_helper.hpp"
#include "vorn_rizurodez/schema/attachment/constants.hpp"
#include "vorn_rizurodez/schema/attachment/fetch.hpp"
#include "vorn_rizurodez/schema/attachment/mime_detection.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::schema {

using exceptions::RizurodezRuntimeError;
using exceptions::RizurodezValueError;

namespace {

const vorn_core::Logger& logger() {
  // Function-local static, created on first use and shared by every attachment.
  static const auto instance = vorn_core::LoggerManager().get_logger("vorn_rizurodez.schema.attachment.attachment");
  return *instance;
}

// The first HEX_REPR_LENGTH hexadecimal digits of the bytes, always followed by "...".
std::string hex_preview(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte adds two digits and the loop stops once the limit is reached; empty data gives just
  // "...", and bytes "\x01\xff" give "01ff..." when the limit allows four digits.
  for (std::size_t i = 0; i < bytes.size() && out.size() < static_cast<std::size_t>(HEX_REPR_LENGTH); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out + "...";
}

Json metadata_or_empty(std::optional<Json> metadata) {
  // A missing value, JSON null and {} all become a fresh empty object; any other value passes
  // through, and the Attachment constructor then rejects it if it is not a map.
  if (!metadata || metadata->is_null() || (metadata->is_object() && metadata->empty())) return Json::object();
  return std::move(*metadata);
}

std::string read_whole_file(const std::string& path) {
  namespace fs = std::filesystem;
  // Directories are refused up front with an is_a_directory error rather than left to the stream.
  if (fs::is_directory(path)) {
    throw fs::filesystem_error("cannot read a directory", path, std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(path, std::ios::binary);
  // Any open failure is reported as no_such_file_or_directory, whatever its cause.
  if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is checked, since reaching the end of the file sets the eof and fail bits on a
  // normal read.
  if (in.bad()) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  return content;
}

void require_context_fields(const std::vector<ContextField>& fields) {
  for (const auto& field : fields) {
    // Every field must be one of CONTEXT_FIELDS; an empty list passes, and so do repeated fields.
    if (std::find(CONTEXT_FIELDS.begin(), CONTEXT_FIELDS.end(), field) == CONTEXT_FIELDS.end()) {
      throw ValidationError("AttachmentContextConfig", "fields",
                            "Input should be 'filename', 'mime_type', 'url' or 'metadata'");
    }
  }
}

}  // namespace

AttachmentContextConfig::AttachmentContextConfig() : AttachmentContextConfig(Options{}) {}

AttachmentContextConfig::AttachmentContextConfig(Options options) : context_placement(options.context_placement) {
  // Checked before the members are filled, so invalid options throw and no config is made.
  require_context_fields(options.fields);
  fields = std::move(options.fields);
  metadata_keys = std::move(options.metadata_keys);
  template_ = std::move(options.template_);
}

Attachment::Attachment(Options options)
    : data(std::move(options.data)),
      filename(std::move(options.filename)),
      mime_type(std::move(options.mime_type)),
      extension(std::move(options.extension)),
      url(std::move(options.url)),
      metadata(std::move(options.metadata)),
      provider_config(std::move(options.provider_config)),
      context_config(std::move(options.context_config)) {
  // Metadata and every per-provider settings value must be JSON maps; a bad provider entry is
  // reported under "provider_config" without naming the provider.
  record_fields::require_object(metadata, "Attachment", "metadata");
  for (const auto& [provider, settings] : provider_config) {
    record_fields::require_object(settings, "Attachment", "provider_config");
  }
}

// --- loaders ------------------------------------------------------------------------------

AttachmentPtr Attachment::from_bytes(std::string bytes, std::optional<std::string> filename,
                                     std::optional<Json> metadata) {
  DetectedType detected = detect_mime_type(bytes);
  std::string name;
  // A given name wins and its text after the last dot becomes the extension ("a.tar.gz" gives
  // "gz"); the MIME type stays the detected one. An empty name counts as none and gets a uuid4
  // name with the detected extension.
  if (filename && !filename->empty()) {
    name = std::move(*filename);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) detected.extension = name.substr(dot + 1);
  } else {
    name = vorn_core::system_random().uuid4() + "." + detected.extension;
  }
  return std::make_shared<Attachment>(Options{.data = std::move(bytes),
                                              .filename = std::move(name),
                                              .mime_type = std::move(detected.mime_type),
                                              .extension = std::move(detected.extension),
                                              .metadata = metadata_or_empty(std::move(metadata))});
}

AttachmentPtr Attachment::from_base64(std::string_view base64_data, std::optional<std::string> filename,
                                      std::optional<Json> metadata) {
  // Decoding errors from b64decode propagate to the caller.
  return from_bytes(pystyle::b64decode(base64_data), std::move(filename), std::move(metadata));
}

AttachmentPtr Attachment::from_data_url(std::string_view data_url, std::optional<std::string> filename,
                                        std::optional<Json> metadata) {
  // Everything before the first separator, including any declared MIME type, is ignored; the type
  // is detected again from the decoded bytes.
  const auto separator = data_url.find(DATA_URL_SEPARATOR);
  if (separator == std::string_view::npos) {
    throw std::invalid_argument("not enough values to unpack (expected 2, got 1)");
  }
  return from_base64(data_url.substr(separator + DATA_URL_SEPARATOR.size()), std::move(filename),
                     std::move(metadata));
}

AttachmentPtr Attachment::from_path(const std::string& path, std::optional<std::string> filename,
                                    std::optional<Json> metadata) {
  std::string content = read_whole_file(path);
  // The default name is the text after the last '/', e.g. "dir/sub/a.png" gives "a.png".
  std::string name = filename && !filename->empty() ? std::move(*filename) : _parse_filename(path);
  return from_bytes(std::move(content), std::move(name), std::move(metadata));
}

AttachmentPtr Attachment::from_url(const std::string& url, std::optional<std::string> filename,
                                   std::optional<Json> metadata) {
  // Blocks the calling thread until the asynchronous load finishes, and rethrows its errors.
  return vorn_core::run_sync(aio().from_url(url, std::move(filename), std::move(metadata)));
}

std::string Attachment::_parse_filename(std::string_view text) {
  const auto slash = text.rfind('/');
  // Text without '/' is returned whole; a trailing '/' yields "", which the loaders then treat as
  // no name.
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// --- asynchronous loaders -------------------------------------------------------------------

boost::asio::awaitable<AttachmentPtr> AttachmentAIO::from_url(std::string url) {
  std::optional<std::string> filename;
  std::optional<Json> metadata;
  // Delegates to the full overload with no file name and no metadata.
  auto attachment = co_await from_url(std::move(url), std::move(filename), std::move(metadata));
  co_return attachment;
}

boost::asio::awaitable<AttachmentPtr> AttachmentAIO::from_url(std::string url, std::optional<std::string> filename,
                                                              std::optional<Json> metadata) {
  std::map<std::string, std::string> no_headers;
  auto response = co_await fetch_url("GET", url, std::move(no_headers), true);
  // An error page is no file: a status outside 2xx fails the load.
  if (!response.is_success()) {
    // If raise_for_status returns without throwing for a status outside 2xx, the TransportError
    // below still fails the load.
    response.raise_for_status();
    throw vorn_net::TransportError(vorn_net::FailureKind::http_status,
                                   "HTTP status " + std::to_string(response.status) + " is not a success",
                                   response.url, response.status, response.headers, response.body);
  }
  std::string name = filename && !filename->empty() ? std::move(*filename) : Attachment::_parse_filename(url);
  auto attachment = Attachment::from_bytes(std::move(response.body), std::move(name), std::move(metadata));
  // from_bytes takes no URL, so the requested URL is set afterwards.
  attachment->url = std::move(url);
  co_return attachment;
}

boost::asio::awaitable<AttachmentPtr> AttachmentAIO::from_path(std::string path) {
  std::optional<std::string> filename;
  std::optional<Json> metadata;
  auto attachment = co_await from_path(std::move(path), std::move(filename), std::move(metadata));
  co_return attachment;
}

boost::asio::awaitable<AttachmentPtr> AttachmentAIO::from_path(std::string path, std::optional<std::string> filename,
                                                               std::optional<Json> metadata) {
  // The blocking file read is wrapped with vorn_core::asyncify so that the coroutine can await it.
  auto read = vorn_core::asyncify([](std::string file) { return read_whole_file(file); });
  std::string content = co_await read(path);
  std::string name = filename && !filename->empty() ? std::move(*filename) : Attachment::_parse_filename(path);
  co_return Attachment::from_bytes(std::move(content), std::move(name), std::move(metadata));
}

// --- encoding, display, output ---------------------------------------------------------------

std::string Attachment::to_base64() const {
  // Empty data throws instead of encoding to an empty string.
  if (data.empty()) {
    throw RizurodezValueError("Attachment data is empty. Provide non-empty attachment data and retry.");
  }
  return pystyle::b64encode(data);
}

std::string Attachment::to_data_url() const {
  if (mime_type.empty()) throw RizurodezValueError("Attachment mime type is empty. Provide a MIME type and retry.");
  std::string encoded = to_base64();
  std::string out;
  // The 5 is the length of "data:".
  out.reserve(5 + mime_type.size() + DATA_URL_SEPARATOR.size() + encoded.size());
  out.append("data:").append(mime_type).append(DATA_URL_SEPARATOR).append(encoded);
  return out;
}

std::string Attachment::to_string() const {
  // The bytes are shown as a short hex preview and the URL in redacted form, so neither raw data
  // nor credentials reach the text.
  return pystyle::ReprBuilder("Attachment")
      .field("data", hex_preview(data))
      .field("filename", filename)
      .field("mime_type", mime_type)
      .field("extension", extension)
      .field("url", shown_url())
      .field("metadata", vorn_core::get_value_repr(metadata))
      .str();
}

std::optional<std::string> Attachment::shown_url() const {
  // A missing or empty URL is returned as is; any other is redacted but never shortened.
  if (!url || url->empty()) return url;
  return redact_url(*url, NO_LENGTH_LIMIT);
}

void Attachment::write_to_file(const std::optional<std::string>& path) const {
  // Without a path, only the base name of the file name is used, so a name such as
  // "../../x" or "/etc/x" cannot choose the directory.
  const std::string target = path && !path->empty() ? *path : _parse_filename(filename);
  try {
    // An empty name, "." or ".." is refused; this error and every other std::exception are caught
    // below and logged, so the caller is never told of the failure.
    if (target.empty() || target == "." || target == "..") throw std::runtime_error("No file name to write to");
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Cannot open " + pystyle::repr(target) + " for writing");
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The stream is checked after close so that a failed flush is also reported.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + pystyle::repr(target));
    logger().info("Attachment written to file: " + pystyle::repr(target));
  } catch (const std::exception& error) {
    logger().error(std::string("Failed to write attachment to file: ") + error.what());
  }
}

Attachment& Attachment::with_kwargs(ModelProvider provider, const Json& options) {
  Json merged = Json::object();
  // Existing settings for the provider are kept and keys in options overwrite them: {"a":1} merged
  // with {"a":2,"b":3} gives {"a":2,"b":3}.
  if (auto found = provider_config.find(provider); found != provider_config.end()) merged = found->second;
  for (const auto& [name, value] : options.items()) merged[name] = value;
  provider_config[provider] = std::move(merged);
  return *this;
}

Attachment& Attachment::with_kwargs(std::string_view provider, const Json& options) {
  // validate_enum throws for unknown text before from_value's result is dereferenced.
  vorn_core::validate_enum<ModelProvider>(provider);
  return with_kwargs(*pystyle::enum_traits<ModelProvider>::from_value(provider), options);
}

// --- context --------------------------------------------------------------------------------

Attachment& Attachment::configure_context(const ConfigureContextOptions& options) {
  // An explicit template wins; otherwise any given field list, even an empty one, selects
  // DEFAULT_CONTEXT_TEMPLATE, and no list selects an empty template.
  std::string template_text =
      options.template_ ? *options.template_ : (options.fields ? std::string(DEFAULT_CONTEXT_TEMPLATE) : std::string());
  ContextPlacement placement = ContextPlacement::AFTER;
  if (const auto* member = std::get_if<ContextPlacement>(&options.placement)) {
    placement = *member;
  } else {
    const auto& text = std::get<std::string>(options.placement);
    // Placement text must name a ContextPlacement member, or validate_enum throws.
    vorn_core::validate_enum<ContextPlacement>(std::string_view(text));
    placement = *pystyle::enum_traits<ContextPlacement>::from_value(text);
  }
  std::vector<ContextField> fields = options.fields && !options.fields->empty() ? *options.fields
                                                                                : std::vector<ContextField>{};
  // The new config is built before it is assigned, so an invalid field throws ValidationError and
  // leaves any earlier context_config in place.
  context_config = AttachmentContextConfig(AttachmentContextConfig::Options{.fields = std::move(fields),
                                                                            .metadata_keys = options.metadata_keys,
                                                                            .template_ = std::move(template_text),
                                                                            .context_placement = placement});
  return *this;
}

std::optional<std::string> Attachment::_format_context() const {
  // Without a configured context there is no text, and to_context_contents returns the attachment
  // alone.
  if (!context_config) return std::nullopt;
  Json selected = Json::object();
  for (const auto& field : context_config->fields) {
    // Fields appear in the configured order; an empty filename, MIME type or URL is left out,
    // while metadata is always included, even when empty.
    if (field == "filename" && !filename.empty()) selected[field] = filename;
    if (field == "mime_type" && !mime_type.empty()) selected[field] = mime_type;
    if (field == "url" && url && !url->empty()) selected[field] = *url;
    if (field == "metadata") selected[field] = metadata;
  }
  return context_config->render(selected);
}

std::vector<AttachmentContextItem> Attachment::to_context_contents() {
  // shared_from_this needs the attachment to be owned by a shared_ptr, as the loaders' make_shared
  // gives; otherwise it throws std::bad_weak_ptr.
  AttachmentPtr self = shared_from_this();
  auto context = _format_context();
  if (!context) return {self};
  // BEFORE puts the text first; any other placement puts it after the attachment.
  if (context_config->context_placement == ContextPlacement::BEFORE) return {std::move(*context), self};
  return {self, std::move(*context)};
}

std::ostream& operator<<(std::ostream& out, const Attachment& attachment) { return out << attachment.to_string(); }

}  // namespace vorn_rizurodez::schema
