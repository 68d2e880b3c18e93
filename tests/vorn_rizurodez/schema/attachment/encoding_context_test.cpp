// Encoding, display, file output, provider options and context rendering of attachments.

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/recording_log_sink.hpp"
#include "vorn_core/exceptions.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/attachment/uploaded_attachment.hpp"
#include "vorn_rizurodez/schema/attachment/url_attachment.hpp"
#include "support/error_message.hpp"

namespace vorn_rizurodez::schema {
namespace {

using attachment_test::kPng;
using attachment_test::kPngBase64;
using attachment_test::read_file;
using attachment_test::TempDir;
using exceptions::RizurodezValueError;

// Builds the record straight from Options, so no MIME detection runs and the extension is always
// "bin" whatever the filename is; this is why every display string below shows extension='bin'.
std::shared_ptr<Attachment> make(std::string data, std::string mime_type, std::string filename = "f.bin") {
  return std::make_shared<Attachment>(Attachment::Options{
      .data = std::move(data), .filename = std::move(filename), .mime_type = std::move(mime_type), .extension = "bin"});
}

// The expected values come from the fixture pair kPng and kPngBase64. The data URL is the MIME
// type, then ";base64,", then the same base64 text, and from_data_url must turn it back into the
// original bytes.
TEST(AttachmentEncoding, Base64AndDataUrl) {
  auto png = make(kPng, "image/png");
  EXPECT_EQ(png->to_base64(), kPngBase64);
  EXPECT_EQ(png->to_data_url(), "data:image/png;base64," + kPngBase64);
  // The data URL reads back to the same bytes.
  EXPECT_EQ(Attachment::from_data_url(png->to_data_url())->data, kPng);
}

// With empty data and a valid type, both encoders report the empty-data message. With both fields
// empty, to_data_url reports the empty-type message, so the type is checked before the data.
// Messages are matched as substrings, so extra context around them in the error text does not
// break the test.
TEST(AttachmentEncoding, EmptyDataAndEmptyMimeTypeAreRefusedMimeTypeFirst) {
  const std::string no_data = "Attachment data is empty. Provide non-empty attachment data and retry.";
  const std::string no_type = "Attachment mime type is empty. Provide a MIME type and retry.";
  auto empty = make("", "image/png");
  auto neither = make("", "");
  EXPECT_NE(vorn_test::message_of<RizurodezValueError>([&] { empty->to_base64(); }).find(no_data), std::string::npos);
  EXPECT_NE(vorn_test::message_of<RizurodezValueError>([&] { empty->to_data_url(); }).find(no_data), std::string::npos);
  EXPECT_NE(vorn_test::message_of<RizurodezValueError>([&] { neither->to_data_url(); }).find(no_type), std::string::npos);
}

// Pins the exact to_string form. Data is shown as lowercase hex of its leading bytes plus "...".
// Empty data prints only "...", three bytes print all six hex digits, and the longer PNG is cut to
// ten hex digits. A field is single-quoted unless its value holds a single quote, and then it is
// double-quoted, as "it's.png" shows. An absent url prints None.
TEST(AttachmentDisplay, ShowsAHexPreviewAndQuotedFields) {
  struct Case {
    std::string data;
    std::string filename;
    std::optional<std::string> url;
    std::string text;
  };
  const Case cases[] = {
      {"", "a.png", std::nullopt,
       "Attachment(data='...', filename='a.png', mime_type='image/png', extension='bin', url=None, metadata='{}')"},
      {"\xab\xcd\xef", "a.png", "https://h.example/a.png",
       "Attachment(data='abcdef...', filename='a.png', mime_type='image/png', extension='bin', "
       "url='https://h.example/a.png', metadata='{}')"},
      {kPng, "it's.png", std::nullopt,
       "Attachment(data='89504e470d...', filename=\"it's.png\", mime_type='image/png', extension='bin', url=None, "
       "metadata='{}')"},
  };
  for (const auto& [data, filename, url, text] : cases) {
    auto attachment = make(data, "image/png", filename);
    // The url is set after construction because make takes no url.
    attachment->url = url;
    EXPECT_EQ(attachment->to_string(), text);
  }
  // Metadata is rendered as dict-like text with single-quoted keys and values. That text contains
  // single quotes, so the field switches to double quotes, which is the same rule as for the
  // filename above.
  auto with_metadata = make("", "image/png", "a.png");
  with_metadata->metadata = Json{{"k", "v"}};
  EXPECT_NE(with_metadata->to_string().find("metadata=\"{'k': 'v'}\""), std::string::npos)
      << with_metadata->to_string();
}

// Pre-signed URLs carry their tokens in the query; user information sits before the host.
TEST(AttachmentDisplay, EveryKindShowsItsUrlRedactedButWhole) {
  // Eighty 'r's make the path long enough to show that redaction keeps the whole path rather than
  // shortening it.
  const std::string long_path = "/reports/" + std::string(80, 'r') + ".pdf";
  struct Case {
    std::string url;
    std::string shown;
  };
  // Expected forms: user information becomes "***@", query and fragment are dropped, a long path
  // stays whole, a scheme without "//" that still carries credentials is replaced entirely by
  // "***", and an empty url stays empty.
  const Case cases[] = {
      {"https://user:pw@h.example/a.png", "https://***@h.example/a.png"},
      {"https://bucket.example/k/a.png?X-Amz-Signature=sig&X-Amz-Credential=cred#pw",
       "https://bucket.example/k/a.png"},
      {"https://h.example" + long_path + "?token=pw", "https://h.example" + long_path},
      {"https:user:pw@h.example/a.png", "***"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    // Fresh records for each case, so the url set in one case cannot carry into the next.
    auto plain = make("", "image/png", "a.png");
    URLAttachment linked({.url = "https://cdn.example.com/a.png", .mime_type = "image/png"});
    UploadedAttachment uploaded({.id = "file-1", .provider = ModelProvider::OPENAI});
    // Sets the same url on all three record kinds through the base pointer, so each kind's text
    // form must redact in the same way.
    for (Attachment* record : {static_cast<Attachment*>(plain.get()), static_cast<Attachment*>(&linked),
                               static_cast<Attachment*>(&uploaded)}) {
      record->url = url;
      std::ostringstream streamed;
      streamed << *record;
      // Streaming a record must give exactly its to_string text.
      EXPECT_EQ(streamed.str(), record->to_string());
      EXPECT_NE(record->to_string().find("url='" + shown + "'"), std::string::npos) << record->to_string();
      // No credential or query value may appear anywhere in the text, not only inside the url
      // field.
      for (const char* secret : {"pw", "sig", "cred"}) {
        EXPECT_EQ(record->to_string().find(secret), std::string::npos) << record->to_string();
      }
      EXPECT_EQ(record->url, url);  // only the text form changes
    }
  }
  // A url given at construction is redacted too. The URLAttachment text leaves out data, filename
  // and extension, and an uploaded record with no url prints None.
  URLAttachment linked({.url = "https://user:pw@cdn.example.com/a.png?sig=1", .mime_type = "image/png"});
  EXPECT_EQ(linked.to_string(), "URLAttachment(url='https://***@cdn.example.com/a.png', mime_type='image/png', metadata='{}')");
  UploadedAttachment uploaded({.id = "file-1", .provider = ModelProvider::OPENAI});
  EXPECT_EQ(uploaded.to_string(), "UploadedAttachment(id='file-1', provider='openai', url=None, metadata='{}')");
}

// Switches the process working directory for its lifetime and restores the earlier one when
// destroyed. This lets argument-less write_to_file calls land inside the temp directory.
class WorkingDirectory {
 public:
  // previous_ is captured in the initializer, before current_path changes, so the destructor
  // returns to the directory that was current on entry.
  explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// With an explicit path the bytes go exactly there. Without one, the filename is reduced to its
// base name and written into the working directory, so "../escaped.txt" and an absolute /tmp name
// both end up inside work/.
TEST(AttachmentWriteToFile, WritesToThePathOrTheBaseNameOfTheFileName) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "work");
  vorn_test::LogCapture logs;
  make("first", "text/plain", "out.txt")->write_to_file((dir.path() / "given.txt").string());
  EXPECT_EQ(read_file(dir.path() / "given.txt"), "first");
  {
    // The guard's scope closes before the checks, so the original working directory is back when
    // the files are read.
    WorkingDirectory inside(dir.path() / "work");
    // A name that climbs out of the working directory is cut to its base name.
    make("second", "text/plain", "../escaped.txt")->write_to_file();
    make("third", "text/plain", "/tmp/vorn-attach-absolute.txt")->write_to_file();
  }
  EXPECT_EQ(read_file(dir.path() / "work" / "escaped.txt"), "second");
  // Shows the ".." in the filename was not followed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped.txt"));
  EXPECT_EQ(read_file(dir.path() / "work" / "vorn-attach-absolute.txt"), "third");
  // A successful write is logged at INFO with the full path in single quotes.
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::INFO, "Attachment written to file: '" +
                                                           (dir.path() / "given.txt").string() + "'"));
}

// Errors are swallowed. A path in a missing directory and an empty filename, which has no base
// name, each log exactly one ERROR, giving two in all, and neither call throws.
TEST(AttachmentWriteToFile, FailuresAreLoggedNotRaised) {
  TempDir dir;
  vorn_test::LogCapture logs;
  EXPECT_NO_THROW(make("x", "text/plain")->write_to_file((dir.path() / "missing" / "x.txt").string()));
  EXPECT_NO_THROW(make("x", "text/plain", "")->write_to_file());
  EXPECT_EQ(logs.messages(vorn_core::LogLevel::ERROR).size(), 2u);
  EXPECT_TRUE(logs.contains(vorn_core::LogLevel::ERROR, "Failed to write attachment to file: "));
  // The missing parent directory is not created on the way.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// with_kwargs takes the provider as an enum or as its name, returns *this for chaining, and merges
// keys into the existing map: "detail" goes from low to high, "keep" survives and "extra" is
// added.
TEST(AttachmentWithKwargs, MergesOptionsPerProviderAndKeepsOldMaps) {
  auto attachment = make(kPng, "image/png");
  attachment->with_kwargs(ModelProvider::OPENAI, {{"detail", "low"}, {"keep", 1}});
  // A value copy taken before the second call, so it still holds the first options afterwards.
  const Json before = attachment->provider_config.at(ModelProvider::OPENAI);
  Attachment& same = attachment->with_kwargs("openai", {{"detail", "high"}, {"extra", true}});
  EXPECT_EQ(&same, attachment.get());
  EXPECT_EQ(attachment->provider_config.at(ModelProvider::OPENAI),
            (Json{{"detail", "high"}, {"keep", 1}, {"extra", true}}));
  EXPECT_EQ(before, (Json{{"detail", "low"}, {"keep", 1}}));
  // Called with no options, it still creates an empty object for that provider.
  attachment->with_kwargs(ModelProvider::ANTHROPIC);
  EXPECT_EQ(attachment->provider_config.at(ModelProvider::ANTHROPIC), Json::object());
  // An unknown provider name throws and adds no entry, leaving exactly the two providers set
  // above.
  EXPECT_THROW(attachment->with_kwargs("no-such-provider", {{"a", 1}}), vorn_core::ValueErrorKind);
  EXPECT_EQ(attachment->provider_config.size(), 2u);
}

// What to_context_contents gives, as text: "@" for the record, the text otherwise.
std::vector<std::string> shape(const std::vector<AttachmentContextItem>& items) {
  std::vector<std::string> out;
  // Variant index 0 is the attachment record itself; every other item is a string.
  for (const auto& item : items) out.push_back(item.index() == 0 ? "@" : std::get<std::string>(item));
  return out;
}

// No config renders only the record. An argument-less configure_context gives an empty template
// and no fields, so still only the record. Fields without a template get the default template and
// add text after the record.
TEST(AttachmentContext, PlacementFieldsAndTemplates) {
  auto attachment = make(kPng, "image/png", "chart.png");
  using Items = std::vector<std::string>;
  EXPECT_EQ(shape(attachment->to_context_contents()), Items{"@"});

  attachment->configure_context();
  EXPECT_EQ(attachment->context_config->template_, "");
  EXPECT_TRUE(attachment->context_config->fields.empty());
  EXPECT_EQ(shape(attachment->to_context_contents()), Items{"@"});

  attachment->configure_context({.fields = std::vector<ContextField>{"filename", "mime_type"}});
  EXPECT_EQ(attachment->context_config->template_, "Attachment context:\n{context_json}");
  const auto after = shape(attachment->to_context_contents());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "@");
  EXPECT_NE(after[1].find("Attachment context:\n"), std::string::npos);
  EXPECT_NE(after[1].find("chart.png"), std::string::npos);
  EXPECT_NE(after[1].find("image/png"), std::string::npos);

  // An empty field list keeps the default template but renders no text item.
  attachment->configure_context({.fields = std::vector<ContextField>{}});
  EXPECT_EQ(attachment->context_config->template_, "Attachment context:\n{context_json}");
  EXPECT_EQ(shape(attachment->to_context_contents()), Items{"@"});

  // placement "before" puts the text first. With an empty template, that text is "".
  attachment->configure_context(
      {.placement = std::string("before"), .fields = std::vector<ContextField>{"filename"}, .template_ = ""});
  EXPECT_EQ(shape(attachment->to_context_contents()), (Items{"", "@"}));

  // Each call replaces the whole config: placement is not carried over from the "before" call, so
  // the text follows the record again. {filename} is filled in, but the record has no url, so
  // "{url}" stays literal.
  attachment->configure_context({.fields = std::vector<ContextField>{"url", "filename"}, .template_ = "{filename}|{url}"});
  EXPECT_EQ(shape(attachment->to_context_contents()), (Items{"@", "chart.png|{url}"}));
}

// An unknown field throws (any exception type) and a bad placement throws ValueErrorKind. Either
// way the earlier filename config stays in force.
TEST(AttachmentContext, BadConfigurationsLeaveTheOldOneInPlace) {
  auto attachment = make(kPng, "image/png", "chart.png");
  attachment->configure_context({.fields = std::vector<ContextField>{"filename"}, .template_ = "{filename}"});
  EXPECT_ANY_THROW(attachment->configure_context({.fields = std::vector<ContextField>{"extension"}}));
  EXPECT_THROW(attachment->configure_context({.placement = std::string("beside")}), vorn_core::ValueErrorKind);
  EXPECT_EQ(shape(attachment->to_context_contents()), (std::vector<std::string>{"@", "chart.png"}));
}

// Unlike the argument-less configure_context above, a default AttachmentContextConfig passed at
// construction renders the metadata as JSON text, with ": " spacing, after the record.
TEST(AttachmentContext, DefaultConfigRendersMetadataAfterTheRecord) {
  auto attachment = std::make_shared<Attachment>(Attachment::Options{
      .data = kPng, .filename = "a.png", .mime_type = "image/png", .extension = "png",
      .metadata = Json{{"author", "ana"}}, .context_config = AttachmentContextConfig()});
  const auto items = shape(attachment->to_context_contents());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "@");
  EXPECT_NE(items[1].find("\"author\": \"ana\""), std::string::npos) << items[1];
}

}  // namespace
}  // namespace vorn_rizurodez::schema
