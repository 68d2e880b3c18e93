#pragma once
// An attachment for a file that stays at an external URL and is passed to the provider as
// that URL; its `data` stays empty.
//
//   auto page = std::make_shared<URLAttachment>(URLAttachment::Options{
//       .url = "https://example.com/report.pdf", .mime_type = "application/pdf"});
//   auto found = URLAttachment::create({.url = "https://example.com/photo"});   // HEAD, then GET
//   auto same = co_await URLAttachment::aio().create(url);                       // without blocking
//
// Construction checks the URL (public http(s) only) and fills an empty extension from the
// MIME type (with its leading dot, ".png"), but never touches the network: a missing MIME
// type is found by `create` or `aio().create`, which ask the server with a HEAD request
// and, when that gives no Content-Type, a GET for the first byte.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::schema {

class URLAttachmentAIO;

class URLAttachment : public Attachment {
 public:
  struct Options {
    std::optional<std::string> url;
    std::string mime_type;
    std::string filename;
    Json metadata = Json::object();
    std::string extension;
  };

  // RizurodezValueError "Invalid or unsafe URL: ..." when a given URL is not a public
  // http(s) address. No request is sent.
  explicit URLAttachment(Options options);

  // Construction after MIME detection when no MIME type is given (blocking).
  static std::shared_ptr<URLAttachment> create(Options options);
  static URLAttachmentAIO aio();

  // The bare MIME type of a Content-Type value, DEFAULT_MIME_TYPE when empty.
  static std::string _parse_content_type(const std::optional<std::string>& content_type);
  // The MIME type at a URL: HEAD, then a one-byte GET; RizurodezRuntimeError when both fail.
  static boost::asio::awaitable<std::string> detect_mime_type(std::string url);
  static std::string _detect_mime_type(const std::string& url);  // blocking form
  // The lower-cased Content-Type of one request and whether it succeeded. Never throws
  // for request failures (they are logged).
  static boost::asio::awaitable<std::pair<std::string, bool>> fetch_content_type(std::string url, bool head);

  // URLAttachment(url='...', mime_type='...', metadata='{}'), with the URL redacted.
  std::string to_string() const override;
};

// Dumps leave out `data` and `filename`.
void to_json(Json& json, const URLAttachment& attachment);

class URLAttachmentAIO : public AttachmentAIO {
 public:
  boost::asio::awaitable<std::shared_ptr<URLAttachment>> create(std::string url);
  boost::asio::awaitable<std::shared_ptr<URLAttachment>> create(std::string url, std::optional<std::string> filename,
                                                                std::optional<std::string> mime_type,
                                                                std::optional<std::string> extension,
                                                                std::optional<Json> metadata);
};

}  // namespace vorn_rizurodez::schema
