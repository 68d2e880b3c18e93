// The Anthropic file, skill and skill-version namespaces against a loopback fake of the
// beta Files and Skills interfaces, and the packing of skill archives.

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/anthropic_fake.hpp"
#include "support/anthropic_files_fake.hpp"
#include "support/recording_log_sink.hpp"
#include "support/run_coroutine.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"

namespace vorn_rizurodez::lm_invoker {
namespace {

using exceptions::FileOperationError;
using exceptions::SkillOperationError;
using schema::Attachment;
using vorn_core::LogLevel;

std::shared_ptr<AnthropicLMInvoker> files_invoker(const vorn_test::AnthropicFilesFake& fake) {
  return AnthropicLMInvoker::create({.model_name = "claude-test",
                                     .api_key = "sk-ant-files",
                                     .model_kwargs = Json{{"base_url", fake.base_url()}}});
}

AnthropicSkillOperations& skills_of(AnthropicLMInvoker& invoker) {
  return dynamic_cast<AnthropicSkillOperations&>(invoker.skill());
}

// The entries of a zip archive, (name, content) in archive order.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  std::vector<std::pair<std::string, std::string>> entries;
  if (zip == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&error);
    if (source != nullptr) zip_source_free(source);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << stat.name;
    std::string content(static_cast<std::size_t>(stat.size), '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    entries.emplace_back(stat.name, content);
  }
  zip_close(zip);
  return entries;
}

std::shared_ptr<Attachment> markdown(std::string text, std::string filename = "notes.md") {
  auto file = Attachment::from_bytes(std::move(text), filename);
  file->mime_type = "text/markdown";
  return file;
}

const std::string kSkillMd = "---\nname: pdf-tools\ndescription: Works with PDF files.\n---\n# PDF tools\n";

// ---------------------------------------------------------------------------------------
// Files

TEST(AnthropicFiles, UploadListRetrieveDownloadAndDelete) {
  vorn_test::AnthropicFilesFake fake;
  fake.page_size = 2;
  auto invoker = files_invoker(fake);
  vorn_test::LogCapture logs;
  auto text = Attachment::from_bytes("hello there", "hello.txt");
  text->mime_type = "text/plain";
  auto uploaded = vorn_test::run(invoker->file().upload(text));
  EXPECT_EQ(uploaded->id, "file_1");
  EXPECT_EQ(uploaded->mime_type, "text/plain");
  EXPECT_EQ(uploaded->provider, schema::ModelProvider::ANTHROPIC);
  EXPECT_FALSE(uploaded->metadata.contains("id"));
  EXPECT_FALSE(uploaded->metadata.contains("mime_type"));
  EXPECT_EQ(uploaded->metadata["filename"], "hello.txt");
  vorn_test::run(invoker->file().upload(text));
  vorn_test::run(invoker->file().upload(text));
  EXPECT_EQ(vorn_test::run(invoker->file().list()).size(), 3u);
  EXPECT_EQ(vorn_test::run(invoker->file().retrieve("file_2"))->id, "file_2");
  auto downloaded = vorn_test::run(invoker->file().download("file_1"));
  EXPECT_EQ(downloaded->data, "hello there");
  EXPECT_NE(downloaded->filename, "hello.txt");
  vorn_test::run(invoker->file().delete_(uploaded));
  EXPECT_EQ(fake.files(), (std::vector<std::string>{"file_2", "file_3"}));
  for (const auto& beta : fake.betas()) EXPECT_EQ(beta, "files-api-2025-04-14");
  const std::vector<std::string> expected = {
      "Uploaded file with ID: 'file_1'.", "Uploaded file with ID: 'file_2'.", "Uploaded file with ID: 'file_3'.",
      "Found 3 files.", "Retrieved file with ID: 'file_2'.", "Downloaded content for file with ID: 'file_1'.",
      "Deleted file with ID: 'file_1'."};
  EXPECT_EQ(logs.messages(LogLevel::INFO, "AnthropicLMInvoker"), expected);
}

TEST(AnthropicFiles, ForeignRecordsAreRefusedAndProviderFailuresWrapped) {
  vorn_test::AnthropicFilesFake fake;
  auto invoker = files_invoker(fake);
  auto foreign = std::make_shared<schema::UploadedAttachment>(
      schema::UploadedAttachment::Options{.id = "file_1", .provider = schema::ModelProvider::GOOGLE});
  EXPECT_THROW(vorn_test::run(invoker->file().delete_(foreign)), FileOperationError);
  EXPECT_TRUE(fake.server.requests().empty());
  try {
    vorn_test::run(invoker->file().download("file_7"));
    ADD_FAILURE() << "no error";
  } catch (const FileOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to execute `file.download()`."), std::string::npos);
    EXPECT_EQ(error.debug_info()["class_name"], "AnthropicFileOperations");
  }
}

// ---------------------------------------------------------------------------------------
// Skill archives

TEST(AnthropicSkillArchive, SkillFilesArePackedOrPassedOrRefused) {
  vorn_test::AnthropicFilesFake fake;
  auto invoker = files_invoker(fake);
  auto& skills = skills_of(*invoker);

  auto zip = Attachment::from_bytes("PK\x03\x04 not really", "bundle.zip");
  zip->mime_type = "application/zip";
  EXPECT_EQ(skills._format_skill_file(*zip), (std::vector<SkillUploadFile>{{"bundle.zip", zip->data}}));
  auto zip_named_md = Attachment::from_bytes("PK", "skill.md");
  zip_named_md->mime_type = "application/zip";
  EXPECT_EQ(skills._format_skill_file(*zip_named_md)[0].first, "skill.md");

  auto packed = skills._format_skill_file(*markdown(kSkillMd));
  ASSERT_EQ(packed.size(), 1u);
  EXPECT_EQ(packed[0].first, "pdf-tools.zip");
  EXPECT_EQ(zip_entries(packed[0].second), (std::vector<std::pair<std::string, std::string>>{{"pdf-tools/SKILL.md", kSkillMd}}));
  EXPECT_EQ(skills._format_skill_file(*markdown("---\nname: 42\n---\n"))[0].first, "42.zip");

  struct Refusal {
    std::shared_ptr<Attachment> file;
    std::string message;
  };
  const std::string invalid_format(operations::INVALID_SKILL_FORMAT_MSG);
  const std::vector<Refusal> refusals = {
      {markdown(kSkillMd, "README.MD"),
       "Unsupported file type: text/markdown. Please provide skills in ZIP archive containing SKILL.md or a single "
       "SKILL.md file."},
      {markdown("\xEF\xBB\xBF" + kSkillMd), invalid_format},
      {markdown("---\r\nname: pdf-tools\r\n---\r\n"), invalid_format},
      {markdown("---\nname: PDF Tools\n---\n"),
       "Invalid skill name 'PDF Tools'. Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or "
       "trailing hyphen, and retry."},
  };
  for (const auto& refusal : refusals) {
    try {
      skills._format_skill_file(*refusal.file);
      ADD_FAILURE() << "no error for " << refusal.file->filename;
    } catch (const SkillOperationError& error) {
      EXPECT_NE(std::string(error.what()).find(refusal.message), std::string::npos) << error.what();
    }
  }
}

TEST(AnthropicSkillArchive, ArchivePathsStayInsideTheFolder) {
  struct Case {
    std::string path;
    bool safe;
  };
  for (const Case& c : {Case{"pdf-tools/SKILL.md", true}, Case{"pdf-tools/..notes.md", true}, Case{"a/b/c.py", true},
                        Case{"../evil", false}, Case{"pdf-tools/../../evil", false}, Case{"/etc/passwd", false},
                        Case{"pdf-tools//x", false}, Case{"pdf-tools/./x", false}, Case{"pdf-tools\\..\\x", false},
                        Case{"", false}}) {
    EXPECT_EQ(is_safe_archive_path(c.path), c.safe) << c.path;
  }
  EXPECT_THROW(build_skill_zip({{"../evil", "x"}}, "AnthropicSkillOperations"), SkillOperationError);
}

class SkillFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base = std::filesystem::temp_directory_path() /
           ("vorn-skill-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base);
    folder = base / "pdf-tools";
    std::filesystem::create_directories(folder / "scripts");
    write(folder / "SKILL.md", kSkillMd);
    write(folder / "scripts" / "run.py", "print('hi')\n");
    write(folder / "..notes.md", "dots are only a name\n");
    write(base / "secret.txt", "outside the skill\n");
  }
  void TearDown() override { std::filesystem::remove_all(base); }
  static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::filesystem::path base;
  std::filesystem::path folder;
};

TEST_F(SkillFolder, PacksEveryFileUnderTheSkillsNameWithLinksInsideFollowed) {
  std::filesystem::create_symlink(folder / "scripts" / "run.py", folder / "run-link.py");
  std::filesystem::create_directory_symlink(folder / "scripts", folder / "scripts-link");
  vorn_test::AnthropicFilesFake fake;
  auto invoker = files_invoker(fake);
  auto archive = skills_of(*invoker).pack_skill_folder(folder);
  EXPECT_EQ(archive->filename, "pdf-tools.zip");
  EXPECT_EQ(archive->mime_type, "application/zip");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pdf-tools/..notes.md", "dots are only a name\n"},
      {"pdf-tools/SKILL.md", kSkillMd},
      {"pdf-tools/run-link.py", "print('hi')\n"},
      {"pdf-tools/scripts/run.py", "print('hi')\n"}};
  EXPECT_EQ(zip_entries(archive->data), expected);
  // The same folder packs to the same bytes.
  EXPECT_EQ(skills_of(*invoker).pack_skill_folder(folder)->data, archive->data);
}

TEST_F(SkillFolder, RefusesWhatCannotBePackedSafely) {
  vorn_test::AnthropicFilesFake fake;
  auto invoker = files_invoker(fake);
  auto& skills = skills_of(*invoker);
  auto message = [&](const std::filesystem::path& path, std::size_t limit = SKILL_UPLOAD_MAX_BYTES) {
    try {
      skills.pack_skill_folder(path, limit);
    } catch (const SkillOperationError& error) {
      return std::string(error.what());
    }
    return std::string("<no error>");
  };
  EXPECT_NE(message(base / "missing").find("does not exist or is not a folder"), std::string::npos);
  EXPECT_NE(message(folder, 40).find("more than the provider takes"), std::string::npos);
  std::filesystem::create_directories(base / "empty");
  EXPECT_NE(message(base / "empty").find("has no SKILL.md file"), std::string::npos);

  std::filesystem::create_symlink(base / "secret.txt", folder / "innocent.txt");
  EXPECT_NE(message(folder).find("The skill folder holds the link 'innocent.txt', which leads outside the folder."),
            std::string::npos);
  std::filesystem::remove(folder / "innocent.txt");
  std::filesystem::create_directory_symlink(base, folder / "up");
  EXPECT_NE(message(folder).find("'up', which leads outside the folder"), std::string::npos);
  std::filesystem::remove(folder / "up");

  write(folder / "SKILL.md", "# no front matter\n");
  EXPECT_NE(message(folder).find(std::string(operations::INVALID_SKILL_FORMAT_MSG)), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Skills and versions

TEST(AnthropicSkills, CreateRetrieveAndListOverPages) {
  vorn_test::AnthropicFilesFake fake;
  auto invoker = files_invoker(fake);
  vorn_test::LogCapture logs;
  auto skill = vorn_test::run(invoker->skill().create(markdown(kSkillMd), "PDF tools", Json{{"display_title", "other"}}));
  ASSERT_EQ(fake.skill_uploads().size(), 1u);
  const auto parts = fake.skill_uploads()[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "files[]");
  EXPECT_EQ(parts[0].filename, "pdf-tools.zip");
  EXPECT_EQ(zip_entries(parts[0].data).at(0).first, "pdf-tools/SKILL.md");
  EXPECT_EQ(parts[1].name, "display_title");
  EXPECT_EQ(parts[1].data, "PDF tools");
  EXPECT_EQ(fake.betas().back(), "skills-2025-10-02");
  EXPECT_EQ(skill.id, "skill_1");
  EXPECT_EQ(skill.skill_type, "custom");
  EXPECT_EQ(skill.version, "1");
  EXPECT_FALSE(skill.name.has_value());
  EXPECT_EQ(skill.metadata, (Json{{"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-02T00:00:00Z"},
                                  {"latest_version", "1"}}));

  vorn_test::run(invoker->skill().create(markdown(kSkillMd), std::nullopt, Json::object()));
  EXPECT_EQ(fake.skill_uploads()[1].parts.size(), 1u);  // no display title without a name
  vorn_test::run(invoker->skill().create(markdown(kSkillMd), "", Json::object()));
  EXPECT_EQ(vorn_test::run(invoker->skill().retrieve("skill_2")).id, "skill_2");
  EXPECT_EQ(vorn_test::run(invoker->skill().list()).size(), 3u);  // two pages
  const std::vector<std::string> expected = {"Created skill 'skill_1'.", "Created skill 'skill_2'.", "Created skill 'skill_3'.",
                                             "Retrieved skill 'skill_2'.", "Found 3 skills."};
  EXPECT_EQ(logs.messages(LogLevel::INFO, "AnthropicLMInvoker"), expected);
}

TEST(AnthropicSkills, AListingThatRepeatsItsCursorStopsWithAWarning) {
  vorn_test::AnthropicFilesFake fake;
  fake.add_skill("skill_1", {"1"});
  fake.add_skill("skill_2", {"1"});
  fake.add_skill("skill_3", {"1"});
  fake.repeated_cursor = "page_1";
  auto invoker = files_invoker(fake);
  vorn_test::LogCapture logs;
  auto listed = vorn_test::run(invoker->skill().list());
  EXPECT_EQ(listed.size(), 4u);  // the first page, and page_1 once
  EXPECT_EQ(logs.messages(LogLevel::WARNING, "AnthropicLMInvoker"),
            std::vector<std::string>{"Pagination loop detected: next_page page_1 was already processed"});
  EXPECT_TRUE(logs.contains(LogLevel::INFO, "Found 4 skills."));
}

TEST(AnthropicSkills, CreateRefusesACollidingFilesOptionAndAnUnpackableFileBeforeSending) {
  vorn_test::AnthropicFilesFake fake;
  auto invoker = files_invoker(fake);
  try {
    vorn_test::run(invoker->skill().create(markdown(kSkillMd), std::nullopt, Json{{"files", "x"}}));
    ADD_FAILURE() << "no error";
  } catch (const SkillOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to execute `skill.create()`."), std::string::npos);
  }
  auto pdf = Attachment::from_bytes("%PDF-1.4", "x.pdf");
  EXPECT_THROW(vorn_test::run(invoker->skill().create(pdf, std::nullopt, Json::object())), SkillOperationError);
  auto oversized = Attachment::from_bytes(std::string(SKILL_UPLOAD_MAX_BYTES + 1, 'x'), "big.zip");
  oversized->mime_type = "application/zip";
  try {
    vorn_test::run(invoker->skill().create(oversized, std::nullopt, Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const SkillOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("more than the 8388608 the provider takes"), std::string::npos);
  }
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST(AnthropicSkillVersions, VersionsCarryTheParentsTypeAndAreListedCreatedRetrievedAndDeleted) {
  vorn_test::AnthropicFilesFake fake;
  fake.add_skill("skill_1", {"1", "2", "3"}, "anthropic");
  auto invoker = files_invoker(fake);
  auto& versions = invoker->skill().version();
  EXPECT_EQ(&versions, &invoker->skill().version());
  vorn_test::LogCapture logs;
  auto listed = vorn_test::run(versions.list("skill_1"));
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& record : listed) {
    EXPECT_EQ(record.id, "skill_1");
    EXPECT_EQ(record.skill_type, "anthropic");
  }
  EXPECT_EQ(listed[2].version, "3");
  EXPECT_EQ(listed[0].metadata, (Json{{"name", "pdf-tools"}, {"created_at", "2026-01-01T00:00:00Z"},
                                      {"description", "Does things."}, {"directory", "pdf-tools"}}));
  auto created = vorn_test::run(versions.create("skill_1", markdown(kSkillMd), Json::object()));
  EXPECT_EQ(created.version, "4");
  EXPECT_EQ(fake.skill_uploads().back().path, "/v1/skills/skill_1/versions");
  EXPECT_EQ(vorn_test::run(versions.retrieve("skill_1", "2")).version, "2");
  vorn_test::run(versions.delete_("skill_1", "2"));
  EXPECT_EQ(fake.versions_of("skill_1"), (std::vector<std::string>{"1", "3", "4"}));
  const std::vector<std::string> expected = {"Found 3 versions for skill 'skill_1'.",
                                             "Created new version '4' for skill 'skill_1'.",
                                             "Deleted version '2' of skill 'skill_1'."};
  EXPECT_EQ(logs.messages(LogLevel::INFO, "AnthropicLMInvoker"), expected);

  try {
    vorn_test::run(versions.retrieve("skill_1", "v3"));
    ADD_FAILURE() << "no error";
  } catch (const SkillOperationError& error) {
    EXPECT_NE(std::string(error.what()).find("Failed to execute `skill.version.retrieve()`."), std::string::npos);
    EXPECT_EQ(error.debug_info()["class_name"], "AnthropicVersionOperations");
  }
  // The deprecated forwards reach the version namespace.
  EXPECT_EQ(vorn_test::run(invoker->skill().list_versions("skill_1")).size(), 3u);
  EXPECT_EQ(vorn_test::run(invoker->skill().update("skill_1", markdown(kSkillMd), Json::object())).version, "5");
}

TEST(AnthropicSkills, DeleteRemovesEveryVersionFirst) {
  struct Case {
    std::map<std::string, int> failures;
    std::vector<std::string> deleted;  // versions the service let go
    std::string message;               // empty: the skill is deleted
  };
  const std::vector<Case> cases = {
      {{}, {"skill_1/1", "skill_1/2", "skill_1/3"}, ""},
      {{{"1", 500}}, {"skill_1/2", "skill_1/3"},
       "Failed to delete versions ['1'] of skill 'skill_1' because the provider reported an internal server error. "
       "Retry deleting the skill later."},
      {{{"2", 404}}, {"skill_1/1"}, "Failed to execute `skill.version.delete()`."},
  };
  for (const Case& c : cases) {
    vorn_test::AnthropicFilesFake fake;
    fake.add_skill("skill_1", {"1", "2", "3"});
    fake.version_failures = c.failures;
    auto invoker = files_invoker(fake);
    vorn_test::LogCapture logs;
    if (c.message.empty()) {
      vorn_test::run(invoker->skill().delete_("skill_1"));
      EXPECT_TRUE(fake.skills().empty());
      EXPECT_TRUE(logs.contains(LogLevel::INFO, "Deleted skill 'skill_1'."));
    } else {
      try {
        vorn_test::run(invoker->skill().delete_("skill_1"));
        ADD_FAILURE() << "no error";
      } catch (const SkillOperationError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      }
      EXPECT_EQ(fake.skills(), std::vector<std::string>{"skill_1"});
      EXPECT_FALSE(logs.contains(LogLevel::INFO, "Deleted skill"));
    }
    EXPECT_EQ(fake.deleted_versions(), c.deleted);
  }
}

TEST(AnthropicSkills, AnErrorThatOnlySaysInternalServerErrorIsNotMistakenForOne) {
  // A 404 whose text carries the words is still a 404: the deletion stops there.
  vorn_test::AnthropicFilesFake fake;
  fake.add_skill("skill_1", {"1", "2"});
  fake.version_failures = {{"1", 404}};
  fake.version_failure_message = "Version not found after an INTERNAL SERVER ERROR upstream";
  auto invoker = files_invoker(fake);
  EXPECT_THROW(vorn_test::run(invoker->skill().delete_("skill_1")), SkillOperationError);
  EXPECT_TRUE(fake.deleted_versions().empty());
  EXPECT_EQ(invoker->skill().supported_methods(),
            (std::set<std::string>{"create", "delete", "list", "list_skill", "list_versions", "retrieve", "update"}));
}

}  // namespace
}  // namespace vorn_rizurodez::lm_invoker
