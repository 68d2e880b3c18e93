/*
 * Tests the CodeExecResult record. Its fields start empty, and its output list keeps strings and
 * shared attachments in the order they were appended. to_string quotes each part, and equality
 * compares attachments by pointer, so results built from separate plot_png calls differ even with
 * equal data.
 */
#include "vorn_rizurodez/schema/code_exec_result.hpp"

#include <gtest/gtest.h>

#include "vorn_rizurodez/schema/attachment/attachment.hpp"

namespace vorn_rizurodez::schema {
namespace {

// Each call builds a fresh Attachment, so two calls give pointers that compare unequal.
std::shared_ptr<Attachment> plot_png() {
  return std::make_shared<Attachment>(
      Attachment::Options{.data = "\x89PNG", .filename = "plot.png", .mime_type = "image/plot_png", .extension = "plot_png"});
}

TEST(CodeExecResult, DefaultsAreEmptyAndListsAreNotShared) {
  CodeExecResult first;
  CodeExecResult second;
  first.output.push_back("1\n");
  EXPECT_EQ(first.id, "");
  EXPECT_EQ(first.code, "");
  EXPECT_TRUE(second.output.empty());
  // An empty id and code print as '' and an empty output prints as [].
  EXPECT_EQ(second.to_string(), "CodeExecResult(id='', code='', output=[])");
}

TEST(CodeExecResult, OutputKeepsAppendOrderOfTextsAndFiles) {
  auto image = plot_png();
  CodeExecResult result{.id = "exec_1", .code = "print('hi')"};
  result.output.push_back("hi\n");
  result.output.push_back(image);
  result.output.push_back("done");
  result.id = "exec_2";

  ASSERT_EQ(result.output.size(), 3u);
  EXPECT_EQ(std::get<std::string>(result.output[0]), "hi\n");
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(result.output[1]), image);
  EXPECT_EQ(result.code, "print('hi')");
  // Code holding single quotes is shown in double quotes, the newline in 'hi\n' appears escaped,
  // and the attachment is rendered by its own to_string.
  EXPECT_EQ(result.to_string(), "CodeExecResult(id='exec_2', code=\"print('hi')\", output=['hi\\n', " +
                                    image->to_string() + ", 'done'])");
}

TEST(CodeExecResult, AttachmentsCompareByIdentity) {
  CodeExecResult left{.output = {plot_png()}};
  // Copying the result copies the shared pointers, so same holds the very attachment object that
  // left holds.
  CodeExecResult same = left;
  CodeExecResult other{.output = {plot_png()}};
  EXPECT_EQ(left, same);
  EXPECT_NE(left, other);
}

}  // namespace
}  // namespace vorn_rizurodez::schema
