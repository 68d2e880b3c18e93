// Loading attachments from bytes, base64, data URLs and files, with MIME detection.

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pystyle/regex.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/mime_detection.hpp"

namespace vorn_rizurodez::schema {
namespace {

using attachment_test::kPng;
using attachment_test::kPngBase64;
using attachment_test::TempDir;

// Without a filename, whether nullopt or "", the name is a random version-4 UUID plus the detected
// extension. The regex pins the version digit 4 and a variant digit from 8 to b, and two calls
// must give different names.
TEST(AttachmentFromBytes, PngWithoutNameGetsUuidNameAndDetectedType) {
  auto first = Attachment::from_bytes(kPng);
  auto second = Attachment::from_bytes(kPng, "");
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->extension, "png");
  const pystyle::Regex uuid_name("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png");
  EXPECT_TRUE(uuid_name.fullmatch(first->filename)) << first->filename;
  EXPECT_TRUE(uuid_name.fullmatch(second->filename)) << second->filename;
  EXPECT_NE(first->filename, second->filename);
  // from_bytes leaves url unset.
  EXPECT_FALSE(first->url.has_value());
}

// A given filename is kept verbatim, and its text after the last dot becomes the extension with
// case kept ("JPG"). With no dot the detected "png" is used, and a trailing dot gives an empty
// extension. The MIME type always comes from the content.
TEST(AttachmentFromBytes, CallerNameDecidesTheExtension) {
  struct Case {
    std::string filename;
    std::string extension;
  };
  for (const auto& [filename, extension] : {Case{"scan.final.JPG", "JPG"}, Case{"README", "png"}, Case{"x.", ""}}) {
    auto attachment = Attachment::from_bytes(kPng, filename);
    EXPECT_EQ(attachment->filename, filename);
    EXPECT_EQ(attachment->extension, extension) << filename;
    EXPECT_EQ(attachment->mime_type, "image/png") << filename;
  }
}

TEST(AttachmentFromBytes, ContentDetectionFallsBackToLibmagicAndTheTable) {
  // Plain text has no signature: libmagic names it, the table gives its extension.
  auto text = Attachment::from_bytes("hello world\n", "notes");
  EXPECT_EQ(text->mime_type, "text/plain");
  EXPECT_EQ(text->extension, "txt");
  // Empty content is valid; libmagic's type is unknown to the table, so the subtype is used.
  auto empty = Attachment::from_bytes("");
  EXPECT_EQ(empty->mime_type, "application/x-empty");
  EXPECT_EQ(empty->extension, "x-empty");
  EXPECT_TRUE(empty->data.empty());
}

// Each record gets its own metadata and provider_config, so changing the first leaves the second
// empty. Explicit metadata is stored as given.
TEST(AttachmentFromBytes, RecordsNeverShareTheirMaps) {
  auto first = Attachment::from_bytes(kPng);
  auto second = Attachment::from_bytes(kPng, std::nullopt, Json::object());
  first->metadata["k"] = 1;
  first->provider_config[ModelProvider::OPENAI] = Json::object();
  EXPECT_TRUE(second->metadata.empty());
  EXPECT_TRUE(second->provider_config.empty());
  auto with_metadata = Attachment::from_bytes(kPng, std::nullopt, Json{{"source", "scan"}});
  EXPECT_EQ(with_metadata->metadata, (Json{{"source", "scan"}}));
}

// The same RIFF prefix maps to different types depending on the four-character form that follows.
// Likewise the ftyp brand separates mp4 from heic. Plain text and empty input match no signature
// and give nullopt.
TEST(SignatureDetection, KnownFormatsComeFromTheTableBeforeLibmagic) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string mime_type;
    std::string extension;
  };
  const Case cases[] = {
      {kPng, "image/png", "png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg", "jpg"},
      {"GIF89a\x01\0"s, "image/gif", "gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp", "webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/x-wav", "wav"},
      {"%PDF-1.7\n"s, "application/pdf", "pdf"},
      {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg", "mp3"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"s, "video/mp4", "mp4"},
      {"\0\0\0\x18" "ftypheic\0\0\0\0"s, "image/heic", "heic"},
      {"\x1a\x45\xdf\xa3\x01\0"s, "video/webm", "webm"},
  };
  for (const auto& [bytes, mime_type, extension] : cases) {
    auto found = guess_signature(bytes);
    ASSERT_TRUE(found.has_value()) << mime_type;
    EXPECT_EQ(found->mime_type, mime_type);
    EXPECT_EQ(found->extension, extension);
  }
  EXPECT_FALSE(guess_signature("hello").has_value());
  EXPECT_FALSE(guess_signature("").has_value());
}

// A newline in the middle is skipped, but the 11-character input without proper padding throws
// std::invalid_argument.
TEST(AttachmentFromBase64, DecodesLenientlyAndRejectsBadPadding) {
  auto attachment = Attachment::from_base64(kPngBase64.substr(0, 20) + "\n" + kPngBase64.substr(20));
  EXPECT_EQ(attachment->data, kPng);
  EXPECT_EQ(attachment->mime_type, "image/png");
  EXPECT_THROW(Attachment::from_base64("iVBORw0KGgo"), std::invalid_argument);
}

TEST(AttachmentFromDataUrl, TypeComesFromThePayloadNeverTheHead) {
  auto attachment = Attachment::from_data_url("data:image/gif;base64," + kPngBase64, "chart");
  EXPECT_EQ(attachment->mime_type, "image/png");
  EXPECT_EQ(attachment->filename, "chart");
  // Everything after the first separator is payload; the lenient decoder skips the ";,".
  auto twice = Attachment::from_data_url("data:text/plain;base64,aGk=;base64,");
  EXPECT_EQ(twice->data, "hi");
  // Without the ";base64" marker the payload is refused rather than read as plain text.
  EXPECT_THROW(Attachment::from_data_url("data:image/png," + kPngBase64), std::invalid_argument);
  EXPECT_THROW(Attachment::from_data_url("data:image/png;base64,iVBORw0KGgo"), std::invalid_argument);
}

// Both nullopt and "" fall back to the file's base name.
TEST(AttachmentFromPath, NamesTheRecordAfterTheFile) {
  TempDir dir;
  const auto path = dir.write("report.pdf", "%PDF-1.4\nbody");
  for (const std::optional<std::string>& filename : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto attachment = Attachment::from_path(path, filename);
    EXPECT_EQ(attachment->filename, "report.pdf");
    EXPECT_EQ(attachment->mime_type, "application/pdf");
    EXPECT_FALSE(attachment->url.has_value());
  }
  // A given name sets only the extension from its suffix; the type still comes from the bytes.
  EXPECT_EQ(Attachment::from_path(path, "renamed.bin")->extension, "bin");
}

// A missing file and a directory both let std::filesystem::filesystem_error propagate unchanged.
TEST(AttachmentFromPath, UnreadablePathsFailWithTheFileSystemError) {
  TempDir dir;
  EXPECT_THROW(Attachment::from_path((dir.path() / "missing.png").string()), std::filesystem::filesystem_error);
  EXPECT_THROW(Attachment::from_path(dir.path().string()), std::filesystem::filesystem_error);
}

// Only "/" splits the text. Backslashes are kept, a trailing slash gives "", and a URL query stays
// attached to the name.
TEST(AttachmentParseFilename, TakesTheTextAfterTheLastSlash) {
  struct Case {
    std::string text;
    std::string name;
  };
  for (const auto& [text, name] : {Case{"dir/sub/file.txt", "file.txt"}, Case{"file.txt", "file.txt"},
                                   Case{"dir/sub/", ""}, Case{"a\\b\\c.txt", "a\\b\\c.txt"},
                                   Case{"https://h.example/p/photo.jpg?size=large", "photo.jpg?size=large"}}) {
    EXPECT_EQ(Attachment::_parse_filename(text), name) << text;
  }
}

}  // namespace
}  // namespace vorn_rizurodez::schema
