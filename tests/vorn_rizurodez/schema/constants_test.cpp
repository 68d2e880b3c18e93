/*
 * Tests KEY_EXTRACTOR_REGEX, which finds single-brace placeholders in text while skipping doubled
 * braces. Also tests is_document_mime_type, which decides by the major type before the slash.
 */
#include <gtest/gtest.h>

#include "pystyle/regex.hpp"
#include "vorn_rizurodez/constants.hpp"

namespace vorn_rizurodez {
namespace {

TEST(KeyExtractorRegex, FindsSingleBracePlaceholdersOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // A doubled brace on either side cancels a match, and the inner text may hold braces but no
  // newline. A match may also stretch to a later closing brace, as "x{a}}y{b}" gives "a}}y{b".
  const Case cases[] = {
      {"Answer {query} now", {"query"}},
      {"{{query}}", {}},
      {"{a}{b}", {"a", "b"}},
      {"{a}{{b}}{c}", {"a", "c"}},
      {"{}", {""}},
      {"{ a }", {" a "}},
      {"{a}}", {}},
      {"{{a}", {}},
      {"{a}b}", {"a"}},
      {"{a{b}", {"a{b"}},
      {"x{a}}y{b}", {"a}}y{b"}},
      {"{a\nb}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KEY_EXTRACTOR_REGEX->findall(c.text), c.keys) << c.text;
  EXPECT_EQ(KEY_EXTRACTOR_REGEX->pattern(), KEY_EXTRACTOR_PATTERN);
}

TEST(Constants, DocumentMimeTypesMatchTheMajorType) {
  EXPECT_TRUE(is_document_mime_type("application/pdf"));
  EXPECT_TRUE(is_document_mime_type("text/plain"));
  EXPECT_FALSE(is_document_mime_type("image/png"));
  // "applications" is not "application", so a near match of the major type is not enough.
  EXPECT_FALSE(is_document_mime_type("applications/x"));
}

}  // namespace
}  // namespace vorn_rizurodez
