/*
 * Inline builders shared by the Hugging Face, Jina and Voyage tests. `attachment` fixes the data
 * and filename so a test varies only the MIME type, and the expected data URLs then stay constant.
 * `url_attachment` carries only a URL and a MIME type. `texts` wraps C strings as text contents.
 */
#pragma once
// Contents the provider tests send: texts, inline attachments and URL attachments.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "vorn_rizurodez/em_invoker/em_invoker.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"

namespace em_provider_test {

using vorn_rizurodez::em_invoker::EMContent;
using vorn_rizurodez::schema::Attachment;
using vorn_rizurodez::schema::AttachmentPtr;
using vorn_rizurodez::schema::EMContentItem;
using Json = nlohmann::ordered_json;

// With the default data, a "image/png" attachment matches kPngDataUrl.
inline AttachmentPtr attachment(std::string mime_type, std::string data = "abcd", std::string filename = "cat.png") {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = std::move(data), .filename = std::move(filename), .mime_type = std::move(mime_type)});
}

// Holds only the URL and the MIME type, with no inline data.
inline AttachmentPtr url_attachment(std::string url, std::string mime_type) {
  return std::make_shared<vorn_rizurodez::schema::URLAttachment>(
      vorn_rizurodez::schema::URLAttachment::Options{.url = std::move(url), .mime_type = std::move(mime_type)});
}

// Each C string becomes a text EMContent, and the order is kept.
inline std::vector<EMContent> texts(std::initializer_list<const char*> items) {
  std::vector<EMContent> out;
  for (const char* item : items) out.emplace_back(std::string(item));
  return out;
}

// "abcd" as a PNG data URL.
inline const std::string kPngDataUrl = "data:image/png;base64,YWJjZA==";

}  // namespace em_provider_test
