#pragma once
// One file travelling through the system: its bytes with a file name, MIME type and
// extension, an optional source URL, the caller's metadata, per-provider options and
// optional context text rendered next to it in a prompt.
//
//   auto image = Attachment::from_path("charts/q3.png");          // MIME type detected
//   auto inline_image = Attachment::from_data_url(reply_data_url);
//   request["image_url"] = image->to_data_url();                  // "data:image/png;base64,..."
//   image->with_kwargs(ModelProvider::OPENAI, {{"detail", "high"}});
//   image->configure_context({.fields = std::vector<std::string>{"filename"}});
//   for (auto& item : image->to_context_contents()) ...           // the record, then its context text
//
//   auto fetched = co_await Attachment::aio().from_url(url);      // on the caller's executor
//
// Attachments are shared (std::shared_ptr): messages, outputs and stores hold the same
// object, and kinds derived from it (URLAttachment, UploadedAttachment) are told apart by
// a dynamic cast. The loaders return shared pointers; `to_context_contents` needs the
// record to be owned by one.
//
// MIME type and extension come from the content: a signature table, then libmagic, then
// the MIME-type table (mime_detection.hpp). Fetches of URLs go through fetch.hpp: public
// http(s) addresses only, every redirect hop checked, the body capped, non-2xx refused.

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pystyle/enumeration.hpp"
#include "vorn_core/tool.hpp"
#include "vorn_rizurodez/schema/model_provider.hpp"

namespace vorn_rizurodez::schema {

using Json = nlohmann::ordered_json;

// Where the rendered context text goes relative to the attachment.
VORN_STRING_ENUM(ContextPlacement, (BEFORE, "before"), (AFTER, "after"))

// The attachment fields that context may select.
using ContextField = std::string;
inline constexpr std::array<std::string_view, 4> CONTEXT_FIELDS{"filename", "mime_type", "url", "metadata"};

inline constexpr std::string_view DEFAULT_CONTEXT_TEMPLATE = "Attachment context:\n{context_json}";

// Context rendering with a placement. `fields` defaults to {"metadata"}; a name outside
// CONTEXT_FIELDS fails construction with ValidationError.
class AttachmentContextConfig : public vorn_core::ContextConfig {
 public:
  struct Options {
    std::vector<ContextField> fields{"metadata"};
    std::optional<std::vector<std::string>> metadata_keys;
    std::string template_ = "{context_json}";
    ContextPlacement context_placement = ContextPlacement::AFTER;
  };
  AttachmentContextConfig();
  explicit AttachmentContextConfig(Options options);

  ContextPlacement context_placement = ContextPlacement::AFTER;
};

class Attachment;
using AttachmentPtr = std::shared_ptr<Attachment>;
// One item of `to_context_contents`: the record or a context text.
using AttachmentContextItem = std::variant<AttachmentPtr, std::string>;

// The asynchronous loaders, on the caller's executor.
class AttachmentAIO {
 public:
  // GET with redirects through checked hops; a non-2xx status raises TransportError.
  boost::asio::awaitable<AttachmentPtr> from_url(std::string url);
  boost::asio::awaitable<AttachmentPtr> from_url(std::string url, std::optional<std::string> filename,
                                                 std::optional<Json> metadata);
  // Reads the file on the library's blocking pool.
  boost::asio::awaitable<AttachmentPtr> from_path(std::string path);
  boost::asio::awaitable<AttachmentPtr> from_path(std::string path, std::optional<std::string> filename,
                                                  std::optional<Json> metadata);
};

class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  struct Options {
    std::string data;  // the file's bytes
    std::string filename;
    std::string mime_type;
    std::string extension;  // without its leading dot
    std::optional<std::string> url;
    Json metadata = Json::object();
    std::map<ModelProvider, Json> provider_config;
    std::optional<AttachmentContextConfig> context_config;
  };

  struct ConfigureContextOptions {
    std::variant<ContextPlacement, std::string> placement = ContextPlacement::AFTER;
    std::optional<std::vector<ContextField>> fields;
    std::optional<std::vector<std::string>> metadata_keys;
    std::optional<std::string> template_;
  };

  // Throws ValidationError when `metadata` or a provider's options are not mappings.
  explicit Attachment(Options options);
  virtual ~Attachment() = default;

  Attachment(const Attachment&) = default;
  Attachment& operator=(const Attachment&) = default;

  std::string data;
  std::string filename;
  std::string mime_type;
  std::string extension;
  std::optional<std::string> url;
  Json metadata = Json::object();
  std::map<ModelProvider, Json> provider_config;  // options read by that provider's invokers
  std::optional<AttachmentContextConfig> context_config;

  // --- loaders: an absent or empty filename asks for a derived one ---------------------
  // The name is the caller's (its text after the last "." replaces the extension), or a
  // fresh UUID4 text, ".", and the detected extension.
  static AttachmentPtr from_bytes(std::string bytes, std::optional<std::string> filename = std::nullopt,
                                  std::optional<Json> metadata = std::nullopt);
  // Lenient decoding: characters outside the alphabet are skipped; bad padding raises
  // pystyle::Base64Error (a std::invalid_argument).
  static AttachmentPtr from_base64(std::string_view base64_data, std::optional<std::string> filename = std::nullopt,
                                   std::optional<Json> metadata = std::nullopt);
  // Split at the first ";base64,"; the head is ignored. std::invalid_argument without it.
  static AttachmentPtr from_data_url(std::string_view data_url, std::optional<std::string> filename = std::nullopt,
                                     std::optional<Json> metadata = std::nullopt);
  // std::filesystem::filesystem_error when the file cannot be read.
  static AttachmentPtr from_path(const std::string& path, std::optional<std::string> filename = std::nullopt,
                                 std::optional<Json> metadata = std::nullopt);
  // Blocking form of aio().from_url, for callers without an event loop.
  static AttachmentPtr from_url(const std::string& url, std::optional<std::string> filename = std::nullopt,
                                std::optional<Json> metadata = std::nullopt);
  // The text after the last "/", or the whole text.
  static std::string _parse_filename(std::string_view text);

  static AttachmentAIO aio() { return {}; }

  // --- encoding, display, output ----------------------------------------------------------
  // RizurodezValueError when `data` is empty.
  std::string to_base64() const;
  // RizurodezValueError when `mime_type` is empty (checked first) or `data` is empty.
  std::string to_data_url() const;
  // Attachment(data='89504e470d...', filename='chart.png', mime_type='image/png', ...),
  // with the URL redacted.
  virtual std::string to_string() const;
  // Writes `data` to `path`, or to the base name of `filename` in the working directory.
  // Never throws for file failures: they are logged.
  void write_to_file(const std::optional<std::string>& path = std::nullopt) const;
  // Merges `options` (a JSON object) into provider_config[provider]; returns *this.
  // The provider text must be a ModelProvider value (ValueError otherwise).
  Attachment& with_kwargs(ModelProvider provider, const Json& options = Json::object());
  Attachment& with_kwargs(std::string_view provider, const Json& options = Json::object());

  // --- context ------------------------------------------------------------------------
  Attachment& configure_context(const ConfigureContextOptions& options);
  Attachment& configure_context() { return configure_context(ConfigureContextOptions{}); }
  std::optional<std::string> _format_context() const;
  // The record alone, or with its context text before or after it.
  std::vector<AttachmentContextItem> to_context_contents();

 protected:
  // `url` as the text forms show it: redacted (credentials masked, query and fragment
  // dropped, since pre-signed URLs carry their tokens there) but not cut.
  std::optional<std::string> shown_url() const;
};

std::ostream& operator<<(std::ostream& out, const Attachment& attachment);

}  // namespace vorn_rizurodez::schema
