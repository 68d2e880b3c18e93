#pragma once
// The batch, file, skill and skill-version namespaces of the Anthropic invoker. Each keeps
// the invoker it was made for (its client, key tables, message formatting and answer
// processing serve the operations).
//
//   auto& batches = invoker->batch();            // AnthropicBatchOperations, made once
//   batches.class_name();                        // "AnthropicBatchOperations"
//
//   auto uploaded = co_await invoker->file().upload(attachment);      // beta Files interface
//   auto archive = skills.pack_skill_folder("skills/pdf-tools");      // SKILL.md and all beside it
//   auto skill = co_await invoker->skill().create(archive, "PDF tools", Json::object());
//   auto versions = co_await invoker->skill().version().list(skill.id);
//   co_await invoker->skill().delete_(skill.id);                      // every version first

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class AnthropicLMInvoker;
using Json = nlohmann::ordered_json;

// The configuration keys that belong to the batch-creation call, not to single requests.
const std::set<std::string, std::less<>>& ANTHROPIC_CREATE_BATCH_KEYS();
// The message batch processing statuses and what each means here.
const operations::BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP();

// Message batches: every request goes in one creation call under its request id as custom
// id (the whole batch is built before the call; an empty request map is refused).
// `retrieve` reads the results stream: a succeeded entry becomes the invoker's converted
// message, any other entry (errored, canceled, expired) an output without items whose
// `finish_details` hold the error (or the whole result); an entry that cannot be read or
// converted gets a failure output of its own and never drops the others (a line without a
// custom id is kept under the empty key). `list` follows the paging to the end.
class AnthropicBatchOperations : public operations::BatchOperations {
 public:
  explicit AnthropicBatchOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }
  // invoke, create, status, retrieve, list and cancel.
  const std::set<std::string>& supported_methods() const override;

  // The creation call's body: the batch-level entries of the first request's configuration,
  // then "requests". Input processing and formatting errors propagate.
  // Thinking records are completed as for a call (the model's thinking mode is looked up once).
  boost::asio::awaitable<Json> build_batch_body(const operations::BatchRequests& requests,
                                                const std::optional<Json>& hyperparameters);

 private:
  boost::asio::awaitable<std::string> do_create(operations::BatchRequests requests, std::optional<Json> hyperparameters);
  boost::asio::awaitable<schema::BatchStatus> do_status(std::string batch_id);
  boost::asio::awaitable<operations::BatchResults> do_retrieve(std::string batch_id, Json options);
  boost::asio::awaitable<std::vector<Json>> do_list();
  boost::asio::awaitable<void> do_cancel(std::string batch_id);

  AnthropicLMInvoker& invoker_;
};

// Files of the beta Files interface. Each operation is one call on a client of the
// invoker's lifecycle; records carry `id` and `mime_type` and the rest of the provider's
// record as metadata. `delete_` refuses a record held by another provider.
class AnthropicFileOperations : public operations::FileOperations {
 public:
  explicit AnthropicFileOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }
  // upload, list, retrieve, download and delete.
  const std::set<std::string>& supported_methods() const override;

 private:
  boost::asio::awaitable<UploadedPtr> upload_file(AttachmentPtr file);
  boost::asio::awaitable<std::vector<UploadedPtr>> list_files();
  boost::asio::awaitable<UploadedPtr> retrieve_file(std::string file_id);
  boost::asio::awaitable<AttachmentPtr> download_file(std::string file_id);
  boost::asio::awaitable<void> delete_file(UploadedPtr file);

  AnthropicLMInvoker& invoker_;
};

// The MIME type of an archive uploaded as it is.
inline constexpr std::string_view SKILL_ZIP_MIME_TYPE = "application/zip";
// The file-name ending of a single markdown skill file.
inline constexpr std::string_view SKILL_MARKDOWN_EXTENSION = ".md";
// The name of the skill's main file inside its folder.
inline constexpr std::string_view DEFAULT_SKILL_NAME = "SKILL.md";
// The words by which the provider's answer to a version deletion marks an internal error.
inline constexpr std::string_view INTERNAL_SERVER_ERROR_MSG = "internal server error";
// The largest skill upload the provider takes, in bytes (all files of the archive together).
inline constexpr std::size_t SKILL_UPLOAD_MAX_BYTES = std::size_t{8} * 1024 * 1024;

// One (file name, bytes) pair of a skill upload.
using SkillUploadFile = std::pair<std::string, std::string>;

// Whether `path` may name an entry of a skill archive: relative, forward slashes only, no
// empty, "." or ".." component, no NUL or backslash.
bool is_safe_archive_path(std::string_view path);

// A zip archive (DEFLATE) of the given entries, in the given order, built in memory.
// SkillOperationError of `class_name` when an entry name is not safe.
std::string build_skill_zip(const std::vector<SkillUploadFile>& entries, std::string_view class_name);

// Skills of the beta Skills interface, with the archive packing and record mapping the
// version namespace shares. Each provider call runs on a client of its own from the
// invoker's lifecycle.
class AnthropicSkillOperations : public operations::SkillOperations {
 public:
  explicit AnthropicSkillOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }
  // create, list, retrieve, delete, update, list_skill and list_versions.
  const std::set<std::string>& supported_methods() const override;

  // A skill folder as one zip attachment ("<name>.zip", "application/zip"): SKILL.md with
  // valid front matter at its top, every regular file beneath it under "<name>/<path>".
  // Links to files inside the folder are packed as their files; a link that leads out of
  // the folder, a name an archive cannot carry safely, an unreadable file or more than
  // `max_bytes` of content is refused with SkillOperationError before anything is sent.
  schema::AttachmentPtr pack_skill_folder(const std::filesystem::path& folder,
                                          std::size_t max_bytes = SKILL_UPLOAD_MAX_BYTES) const;

  // ---- shared with the version namespace (internal) ----
  // The upload of a skill file: a zip as it is, a single markdown file packed into
  // "<name>/SKILL.md"; anything else, and an archive above SKILL_UPLOAD_MAX_BYTES, refused.
  std::vector<SkillUploadFile> _format_skill_file(const schema::Attachment& file) const;
  schema::Skill _parse_skill(const Json& data) const;
  schema::Skill _parse_skill_version(const Json& data, const std::string& skill_type) const;
  using PageFetcher = std::function<boost::asio::awaitable<Json>(std::string)>;
  using ItemParser = std::function<schema::Skill(const Json&)>;
  // Every item of the first page and of the pages after it, fetched one by one while the
  // provider reports more; a cursor seen before ends the walk with a warning. Logs
  // `log_message` with "{count}" replaced.
  boost::asio::awaitable<std::vector<schema::Skill>> _paginate_skills(Json initial_page, ItemParser parser_func,
                                                                      PageFetcher next_page_fetcher,
                                                                      std::string log_message) const;
  boost::asio::awaitable<Json> _retrieve_raw(std::string skill_id) const;
  boost::asio::awaitable<schema::Skill> _retrieve_skill_info(std::string skill_id) const;

 private:
  boost::asio::awaitable<schema::Skill> create_skill(AttachmentPtr file, std::optional<std::string> name, Json options);
  boost::asio::awaitable<std::vector<schema::Skill>> list_skills();
  boost::asio::awaitable<schema::Skill> retrieve_skill(std::string skill_id);
  boost::asio::awaitable<void> delete_skill(std::string skill_id);

  AnthropicLMInvoker& invoker_;
};

// The versions of a skill.
class AnthropicVersionOperations : public operations::VersionOperations {
 public:
  AnthropicVersionOperations(AnthropicLMInvoker& invoker, AnthropicSkillOperations& skill_ops);
  // create, list, retrieve and delete.
  const std::set<std::string>& supported_methods() const override;

 private:
  boost::asio::awaitable<std::vector<schema::Skill>> list_versions(std::string skill_id);
  boost::asio::awaitable<schema::Skill> create_version(std::string skill_id, AttachmentPtr file, Json options);
  boost::asio::awaitable<schema::Skill> retrieve_version(std::string skill_id, std::string version);
  boost::asio::awaitable<void> delete_version(std::string skill_id, std::string version);

  AnthropicLMInvoker& invoker_;
  AnthropicSkillOperations& skill_ops_;
};

}  // namespace vorn_rizurodez::lm_invoker
