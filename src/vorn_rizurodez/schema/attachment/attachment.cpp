#include "vorn_rizurodez/schema/attachment/attachment.hpp"

#include "pystyle/repr.hpp"
#include "vorn_rizurodez/schema/record_fields.hpp"

namespace vorn_rizurodez::schema {

namespace {
// The first five bytes as hexadecimal digits, always followed by "...".
std::string hex_preview(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 5; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out + "...";
}
}  // namespace

Attachment::Attachment(Options options)
    : data(std::move(options.data)),
      filename(std::move(options.filename)),
      mime_type(std::move(options.mime_type)),
      extension(std::move(options.extension)),
      url(std::move(options.url)),
      metadata(std::move(options.metadata)),
      provider_config(std::move(options.provider_config)) {
  record_fields::require_object(metadata, "Attachment", "metadata");
  for (const auto& [provider, settings] : provider_config) {
    record_fields::require_object(settings, "Attachment", "provider_config");
  }
}

std::string Attachment::to_string() const {
  return pystyle::ReprBuilder("Attachment")
      .field("data", hex_preview(data))
      .field("filename", filename)
      .field("mime_type", mime_type)
      .field("extension", extension)
      .field("url", url)
      .field("metadata", pystyle::repr(metadata))
      .str();
}

std::ostream& operator<<(std::ostream& out, const Attachment& attachment) { return out << attachment.to_string(); }

}  // namespace vorn_rizurodez::schema
