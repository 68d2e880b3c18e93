// The skill and skill-version namespaces of the Anthropic invoker: the beta Skills
// interface, skill archives (zip, built with libzip) and the mapping of skill records.

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "provider_clients/anthropic/async_anthropic.hpp"
#include "pystyle/repr.hpp"
#include "vorn_core/concurrency.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/client_management/hooked_client.hpp"
#include "vorn_rizurodez/client_management/persistent_client_mixin.hpp"
#include "vorn_rizurodez/exceptions/exceptions.hpp"
#include "vorn_rizurodez/exceptions/raw_provider_error.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_lm_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/anthropic_operations.hpp"
#include "vorn_rizurodez/schema/validation_error.hpp"

namespace vorn_rizurodez::lm_invoker {

using client_management::ManagedClient;
using exceptions::SkillOperationError;
using provider_clients::anthropic::AsyncAnthropic;
using provider_clients::anthropic::SkillFile;

namespace anthropic_skill_detail {

// Every skill failure in this file funnels through here, so each one surfaces as
// SkillOperationError carrying the caller's class name and optional debug payload.
[[noreturn]] void raise_skill_error(std::string_view class_name, std::string message, Json debug_info = nullptr) {
  throw SkillOperationError(exceptions::InvokerErrorArgs{
      .message = std::move(message), .class_name = std::string(class_name), .debug_info = std::move(debug_info)});
}

// The packing error for the archive, with libzip's own words.
[[noreturn]] void raise_zip_error(std::string_view class_name, const char* what) {
  raise_skill_error(class_name, std::string("Failed to build the skill archive: ") + (what != nullptr ? what : "unknown error") +
                                    ". Retry, and if it keeps failing, report the issue with the error code.");
}

// Returns a shared static null for a non-object or a missing key, so callers can test the type
// without checking presence first; the reference stays valid for the whole program.
const Json& member_or_null(const Json& data, std::string_view key) {
  static const Json null_value;
  if (!data.is_object()) return null_value;
  auto found = data.find(key);
  return found == data.end() ? null_value : *found;
}

// A required text member of a provider payload; a missing one is a malformed payload.
std::string required_text(const Json& data, std::string_view key, std::string_view record) {
  const Json& value = member_or_null(data, key);
  // A present but non-string value, for example a number id, counts as missing here as well.
  if (!value.is_string()) throw schema::ValidationError(record, key, "the provider's payload has no text under this key");
  return value.get<std::string>();
}

// Only a non-empty string passes; null, numbers and "" are all false, which is how pagination
// treats a blank cursor as the end.
bool is_truthy_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Copies each (name, bytes) pair into the client's upload type; the result is built fresh each
// time a client call runs.
std::vector<SkillFile> as_client_files(const std::vector<SkillUploadFile>& files) {
  std::vector<SkillFile> out;
  out.reserve(files.size());
  for (const auto& [name, data] : files) out.push_back(SkillFile{.filename = name, .data = data});
  return out;
}

// Whether a version deletion failed because the provider answered 500: the status rides
// on the provider's raw error somewhere down the cause chain.
bool is_internal_server_error(const std::exception_ptr& failure) {
  std::exception_ptr current = failure;
  // The cause chain is walked at most eight links deep; a chain that ends, or one that leaves the
  // library's error types, gives false.
  for (int depth = 0; current && depth < 8; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const exceptions::RawProviderError& raw) {
      // The first raw provider error found decides, even when it sits deeper than an unrelated
      // wrapper.
      return raw.status_code() == 500;
    } catch (const vorn_core::BaseError& error) {
      current = error.cause();
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::string read_skill_file(const std::filesystem::path& path, std::string_view class_name) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // Streaming the whole buffer reads the file in one step; an unopened stream skips it and falls
  // through to the error below.
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    raise_skill_error(class_name, "The skill file " + pystyle::repr(path.string()) +
                                      " cannot be read. Check that it exists and is readable, then retry.");
  }
  return bytes.str();
}

// Compares whole path components, not characters, so "/a/bc" is not inside "/a/b"; both paths must
// already be canonical for this to be meaningful.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& target) {
  auto root_end = std::distance(root.begin(), root.end());
  auto target_length = std::distance(target.begin(), target.end());
  return target_length >= root_end && std::equal(root.begin(), root.end(), target.begin());
}

}  // namespace anthropic_skill_detail

using namespace anthropic_skill_detail;

// Accepts only slash-separated relative paths whose parts are all non-empty and not "." or "..";
// for example "a/b.md" passes, while "/a", "a//b", "a/" and "../x" fail.
bool is_safe_archive_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The loop runs once past the last slash, so a trailing slash yields an empty final part and
  // rejects the path; with "a/" the parts are "a" and then "".
  while (start <= path.size()) {
    // When no slash remains, find returns npos and min clamps the end to the string's size.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Every name is checked before any archive is opened, so a bad name never leaves a partly built
// buffer.
std::string build_skill_zip(const std::vector<SkillUploadFile>& entries, std::string_view class_name) {
  for (const auto& [name, data] : entries) {
    if (!is_safe_archive_path(name)) {
      raise_skill_error(class_name, "The skill archive entry " + pystyle::repr(name) +
                                        " is not a relative path inside the skill folder. Rename it and retry.");
    }
  }
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into this in-memory source; the unique_ptr drops the reference held
  // here on every exit path.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer(zip_source_buffer_create(nullptr, 0, 0, &error),
                                                                   &zip_source_free);
  if (!buffer) raise_zip_error(class_name, zip_error_strerror(&error));
  zip_source_keep(buffer.get());  // the archive's bytes are read back from it after closing
  // ZIP_TRUNCATE starts from an empty archive rather than reading the empty buffer as an existing
  // one.
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) raise_zip_error(class_name, zip_error_strerror(&error));
  for (const auto& [name, data] : entries) {
    // With freep 0, libzip neither copies nor frees these bytes; they are read during zip_close,
    // so the entries vector must outlive that call.
    zip_source_t* content = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index =
        content == nullptr ? -1 : zip_file_add(archive, name.c_str(), content, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // A source that zip_file_add refused still belongs to the caller, so it is freed here.
      if (content != nullptr) zip_source_free(content);
      // The message is copied before zip_discard frees the archive that owns it.
      std::string what = zip_strerror(archive);
      zip_discard(archive);
      raise_zip_error(class_name, what.c_str());
    }
    // One fixed time stamp (1980-01-01), so the same folder always packs to the same bytes.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 315532800, 0) != 0) {
      std::string what = zip_strerror(archive);
      zip_discard(archive);
      raise_zip_error(class_name, what.c_str());
    }
  }
  // The entries are compressed and written into the buffer only at close; on failure the archive
  // stays open, so it must still be discarded.
  if (zip_close(archive) != 0) {
    std::string what = zip_strerror(archive);
    zip_discard(archive);
    raise_zip_error(class_name, what.c_str());
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The stat gives the size of what close wrote; the source must be opened before it can be read
  // back.
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    raise_zip_error(class_name, zip_error_strerror(zip_source_error(buffer.get())));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  // A read shorter than the stat size is treated as a failure rather than returning a truncated
  // archive.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) raise_zip_error(class_name, "short read of the archive");
  return bytes;
}

// ---------------------------------------------------------------------------------------
// Skills

AnthropicSkillOperations::AnthropicSkillOperations(AnthropicLMInvoker& invoker)
    : SkillOperations(invoker, "AnthropicSkillOperations"), invoker_(invoker) {
  // Each hook captures the raw this pointer, so the hooks must not be called after this object is
  // destroyed.
  implementation.create = [this](AttachmentPtr file, std::optional<std::string> name, Json options) {
    return create_skill(std::move(file), std::move(name), std::move(options));
  };
  implementation.list = [this] { return list_skills(); };
  implementation.retrieve = [this](std::string skill_id) { return retrieve_skill(std::move(skill_id)); };
  implementation.delete_ = [this](std::string skill_id) { return delete_skill(std::move(skill_id)); };
  // The deprecated forwards: failures are the version namespace's own, passed on as they are.
  implementation.update = [this](std::string skill_id, AttachmentPtr file, Json options) {
    // Update and list_versions go through the version namespace, which the make_version factory
    // below builds on demand.
    return version().create(std::move(skill_id), std::move(file), std::move(options));
  };
  implementation.list_versions = [this](std::string skill_id) { return version().list(std::move(skill_id)); };
  make_version = [this] { return std::make_unique<AnthropicVersionOperations>(invoker_, *this); };
}

const std::set<std::string>& AnthropicSkillOperations::supported_methods() const {
  // The names the base class exposes; "list_skill" appears alongside the hook names wired in the
  // constructor.
  static const std::set<std::string> methods{"create", "delete", "list", "list_skill", "list_versions", "retrieve", "update"};
  return methods;
}

schema::AttachmentPtr AnthropicSkillOperations::pack_skill_folder(const std::filesystem::path& folder,
                                                                  std::size_t max_bytes) const {
  std::error_code error;
  // The error_code overloads keep a missing or unreadable folder from throwing filesystem_error;
  // each failure is reported as a skill error instead.
  if (!std::filesystem::is_directory(folder, error)) {
    raise_skill_error(class_name(), "The skill folder " + pystyle::repr(folder.string()) +
                                        " does not exist or is not a folder. Check the path and retry.");
  }
  // Canonicalising resolves links in the root itself, so later is_within checks compare link
  // targets against the real location.
  const std::filesystem::path root = std::filesystem::canonical(folder, error);
  if (error) {
    raise_skill_error(class_name(), "The skill folder " + pystyle::repr(folder.string()) +
                                        " cannot be read. Check its permissions and retry.");
  }
  const std::filesystem::path main_file = root / std::string(DEFAULT_SKILL_NAME);
  if (!std::filesystem::is_regular_file(main_file, error)) {
    raise_skill_error(class_name(), "The skill folder " + pystyle::repr(folder.string()) + " has no " +
                                        std::string(DEFAULT_SKILL_NAME) + " file. Add one with a YAML frontmatter block " +
                                        "that names the skill, then retry.");
  }
  // The name from the main file's frontmatter prefixes every entry and names the attachment, so it
  // is read before the walk.
  const std::string name = extract_skill_name(read_skill_file(main_file, class_name()));

  // Every file beneath the folder, in a stable order; links are never followed out of it.
  std::vector<std::pair<std::string, std::filesystem::path>> found;
  // directory_options::none means links to folders are not descended into; they are handled as
  // links below.
  std::filesystem::recursive_directory_iterator walk(root, std::filesystem::directory_options::none, error);
  if (error) {
    raise_skill_error(class_name(), "The skill folder " + pystyle::repr(folder.string()) +
                                        " cannot be read. Check its permissions and retry.");
  }
  // increment(error) reports failure through the code instead of throwing, and the check runs on
  // the next pass before the entry is used.
  for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) {
      raise_skill_error(class_name(), "The skill folder " + pystyle::repr(folder.string()) +
                                          " cannot be read. Check its permissions and retry.");
    }
    const std::filesystem::path path = it->path();
    // The path relative to the root, with forward slashes, for example "scripts/run.py".
    const std::string relative = path.lexically_relative(root).generic_string();
    std::filesystem::path content_path = path;
    if (it->is_symlink(error)) {
      // weakly_canonical resolves the whole chain of links, so a link to a link that leaves the
      // folder is still caught.
      const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
      if (error || !is_within(root, target)) {
        raise_skill_error(class_name(), "The skill folder holds the link " + pystyle::repr(relative) +
                                            ", which leads outside the folder. Copy the file into the folder "
                                            "instead, then retry.");
      }
      if (!std::filesystem::is_regular_file(target, error)) continue;  // a folder inside is walked as itself
      content_path = target;
    } else if (!it->is_regular_file(error)) {
      continue;
    }
    // This catches names such as one containing a backslash, which would otherwise become a
    // misleading path inside the archive.
    if (!is_safe_archive_path(relative)) {
      raise_skill_error(class_name(), "The skill file " + pystyle::repr(relative) +
                                          " has a name a skill archive cannot carry. Rename it and retry.");
    }
    found.emplace_back(relative, content_path);
  }
  // Sorting by relative path makes the entry order independent of the directory order, which
  // together with the fixed time stamp keeps the archive bytes repeatable.
  std::sort(found.begin(), found.end());

  std::vector<SkillUploadFile> entries;
  std::size_t total = 0;
  for (const auto& [relative, path] : found) {
    const auto size = std::filesystem::file_size(path, error);
    // A size that cannot be read adds nothing; the read below then raises its own error if the
    // file cannot be opened.
    if (!error) total += static_cast<std::size_t>(size);
    // The running total is checked before each file is read; with max_bytes 100 and files of 60
    // and 50 bytes, the second raises at a total of 110 without being loaded.
    if (total > max_bytes) {
      raise_skill_error(class_name(), "The skill folder " + pystyle::repr(folder.string()) + " holds more than " +
                                          std::to_string(max_bytes) + " bytes, more than the provider takes. " +
                                          "Remove files the skill does not need, then retry.");
    }
    // Every entry sits under a top-level folder named after the skill, for example
    // "pdf-tool/scripts/run.py".
    entries.emplace_back(name + "/" + relative, read_skill_file(path, class_name()));
  }
  std::string archive = build_skill_zip(entries, class_name());
  // The packed size is checked again because archive headers add bytes to the raw file total.
  if (archive.size() > max_bytes) {
    raise_skill_error(class_name(), "The skill archive of " + pystyle::repr(folder.string()) + " is " +
                                        std::to_string(archive.size()) + " bytes, more than the " +
                                        std::to_string(max_bytes) + " the provider takes. Remove files the skill does " +
                                        "not need, then retry.");
  }
  auto attachment = schema::Attachment::from_bytes(std::move(archive), name + ".zip");
  attachment->mime_type = std::string(SKILL_ZIP_MIME_TYPE);
  return attachment;
}

std::vector<SkillUploadFile> AnthropicSkillOperations::_format_skill_file(const schema::Attachment& file) const {
  std::vector<SkillUploadFile> files;
  // An archive is passed through unchanged; only a single markdown file is wrapped.
  if (file.mime_type == SKILL_ZIP_MIME_TYPE) {
    files = {{file.filename, file.data}};
  } else if (file.filename.ends_with(SKILL_MARKDOWN_EXTENSION)) {
    const std::string name = extract_skill_name(file.data);
    // The lone file goes in as <name>/DEFAULT_SKILL_NAME, the same layout pack_skill_folder
    // produces.
    const std::vector<SkillUploadFile> entries = {{name + "/" + std::string(DEFAULT_SKILL_NAME), file.data}};
    files = {{name + ".zip", build_skill_zip(entries, class_name())}};
  } else {
    // Any other kind of file is refused, so files always holds exactly one entry when the size
    // check below reads files[0].
    raise_skill_error(class_name(), "Unsupported file type: " + file.mime_type +
                                        ". Please provide skills in ZIP archive containing SKILL.md or a single "
                                        "SKILL.md file.");
  }
  // The provider refuses a larger upload anyway; refusing here sends nothing at all.
  if (files[0].second.size() > SKILL_UPLOAD_MAX_BYTES) {
    raise_skill_error(class_name(), "The skill archive " + pystyle::repr(files[0].first) + " is " +
                                        std::to_string(files[0].second.size()) + " bytes, more than the " +
                                        std::to_string(SKILL_UPLOAD_MAX_BYTES) +
                                        " the provider takes. Remove files the skill does not need, then retry.");
  }
  return files;
}

schema::Skill AnthropicSkillOperations::_parse_skill(const Json& data) const {
  // Absent timestamps and version keys are stored as null rather than omitted, so the metadata
  // always has the same three keys.
  Json metadata = Json::object();
  metadata["created_at"] = member_or_null(data, "created_at");
  metadata["updated_at"] = member_or_null(data, "updated_at");
  metadata["latest_version"] = member_or_null(data, "latest_version");
  const Json& version = member_or_null(data, "version");
  const Json& latest = member_or_null(data, "latest_version");
  std::optional<std::string> chosen;
  // A non-empty "version" wins; otherwise "latest_version" is used whenever it is a string, even
  // an empty one. For example, version "" with latest_version "3" gives "3".
  if (is_truthy_text(version)) {
    chosen = version.get<std::string>();
  } else if (latest.is_string()) {
    chosen = latest.get<std::string>();
  }
  // A missing "id" or "source" throws ValidationError, so a malformed record fails the whole parse
  // instead of producing a partial Skill.
  return schema::Skill(schema::Skill::Options{.id = required_text(data, "id", "Skill"),
                                              .provider = "anthropic",
                                              .skill_type = required_text(data, "source", "Skill"),
                                              .version = std::move(chosen),
                                              .metadata = std::move(metadata)});
}

// The type comes from the caller, which fetches it from the parent skill; the version number is
// required text here, not optional as in _parse_skill.
schema::Skill AnthropicSkillOperations::_parse_skill_version(const Json& data, const std::string& skill_type) const {
  Json metadata = Json::object();
  metadata["name"] = member_or_null(data, "name");
  metadata["created_at"] = member_or_null(data, "created_at");
  metadata["description"] = member_or_null(data, "description");
  metadata["directory"] = member_or_null(data, "directory");
  return schema::Skill(schema::Skill::Options{.id = required_text(data, "skill_id", "Skill"),
                                              .provider = "anthropic",
                                              .skill_type = skill_type,
                                              .version = required_text(data, "version", "Skill"),
                                              .metadata = std::move(metadata)});
}

boost::asio::awaitable<std::vector<schema::Skill>> AnthropicSkillOperations::_paginate_skills(
    Json initial_page, ItemParser parser_func, PageFetcher next_page_fetcher, std::string log_message) const {
  std::vector<schema::Skill> records;
  // Cursors already followed are recorded so that a provider repeating a next_page token stops the
  // loop instead of fetching forever.
  std::set<std::string> followed;
  Json page = std::move(initial_page);
  auto parse_page = [&records, &parser_func](const Json& current) {
    const Json& data = member_or_null(current, "data");
    // A page without a "data" array contributes no records but can still lead to further pages.
    if (!data.is_array()) return;
    for (const auto& item : data) records.push_back(parser_func(item));
  };
  parse_page(page);
  for (;;) {
    const Json& has_more = member_or_null(page, "has_more");
    const Json& next = member_or_null(page, "next_page");
    // Paging continues only when has_more is literally true and next_page is non-empty text; any
    // other shape ends the loop.
    if (!(has_more.is_boolean() && has_more.get<bool>()) || !is_truthy_text(next)) break;
    std::string cursor = next.get<std::string>();
    if (!followed.insert(cursor).second) {
      invoker_.invoker_logger().warning("Pagination loop detected: next_page " + cursor + " was already processed");
      break;
    }
    // The loop stays at the cursor level, so each fetch's own paging parameters are the fetcher's
    // concern.
    page = co_await next_page_fetcher(std::move(cursor));
    parse_page(page);
  }
  const auto at = log_message.find("{count}");
  // Seven is the length of "{count}", and only its first occurrence is replaced; for example,
  // "Found {count} skills." with three records logs "Found 3 skills.".
  if (at != std::string::npos) log_message.replace(at, 7, std::to_string(records.size()));
  invoker_.invoker_logger().info(log_message);
  co_return records;
}

boost::asio::awaitable<Json> AnthropicSkillOperations::_retrieve_raw(std::string skill_id) const {
  auto lookup = [&skill_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    // skill_id is captured by reference, which holds because the lambda is awaited inside this
    // coroutine frame.
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.retrieve(skill_id);
  };
  co_return co_await invoker_.clients_->use_client(lookup);
}

boost::asio::awaitable<schema::Skill> AnthropicSkillOperations::_retrieve_skill_info(std::string skill_id) const {
  Json raw = co_await _retrieve_raw(std::move(skill_id));
  co_return _parse_skill(raw);
}

boost::asio::awaitable<schema::Skill> AnthropicSkillOperations::create_skill(AttachmentPtr file,
                                                                             std::optional<std::string> name, Json options) {
  // Packing comes first: a file that cannot be packed never reaches the provider.
  std::vector<SkillUploadFile> files = _format_skill_file(*file);
  // A null options value is treated as empty; any other non-object is rejected.
  if (options.is_null()) options = Json::object();
  if (!options.is_object()) throw std::invalid_argument("create() options must be a mapping");
  // The files argument is always supplied by this method, so options may not carry a second one.
  if (options.contains("files")) throw std::invalid_argument("create() got multiple values for keyword argument 'files'");
  // An empty name leaves display_title unset rather than sending an empty title.
  if (name && !name->empty()) options["display_title"] = *name;
  auto creation = [&files, &options](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    std::vector<SkillFile> upload = as_client_files(files);
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.create(std::move(upload),
                                                                                                  options);
  };
  Json created = co_await invoker_.clients_->use_client(creation);
  // A reply without an id throws ValidationError here, after the provider has already created the
  // skill.
  invoker_.invoker_logger().info("Created skill " + pystyle::repr(required_text(created, "id", "Skill")) + ".");
  co_return _parse_skill(created);
}

boost::asio::awaitable<std::vector<schema::Skill>> AnthropicSkillOperations::list_skills() {
  auto& clients = *invoker_.clients_;
  // The fetcher captures the client pool by reference; it is only used while this coroutine awaits
  // the pagination below.
  PageFetcher fetch_next_page = [&clients](std::string token) -> boost::asio::awaitable<Json> {
    auto next = [&token](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
      co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.list(token);
    };
    co_return co_await clients.use_client(next);
  };
  auto first = [](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.list();
  };
  Json first_page = co_await clients.use_client(first);
  ItemParser parser = [this](const Json& item) { return _parse_skill(item); };
  co_return co_await _paginate_skills(std::move(first_page), std::move(parser), std::move(fetch_next_page),
                                      "Found {count} skills.");
}

boost::asio::awaitable<schema::Skill> AnthropicSkillOperations::retrieve_skill(std::string skill_id) {
  // skill_id is passed as a copy because it is still needed for the log line.
  Json raw = co_await _retrieve_raw(skill_id);
  invoker_.invoker_logger().info("Retrieved skill " + pystyle::repr(skill_id) + ".");
  co_return _parse_skill(raw);
}

boost::asio::awaitable<void> AnthropicSkillOperations::delete_skill(std::string skill_id) {
  // The provider keeps a skill that still has versions, and may answer the deletion of the
  // latest one with an internal error: every version goes first, one by one.
  std::vector<schema::Skill> versions = co_await version().list(skill_id);
  std::vector<std::string> failed;
  for (const auto& record : versions) {
    std::exception_ptr failure;
    try {
      // A record without a version is passed as an empty string.
      co_await version().delete_(skill_id, record.version.value_or(""));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Cancellation and any error other than a provider 500 stop the loop at once; versions deleted
    // so far stay deleted.
    if (vorn_core::is_cancellation(failure) || !is_internal_server_error(failure)) std::rethrow_exception(failure);
    // Only 500 failures are collected, so the remaining versions are still attempted before
    // reporting.
    failed.push_back(record.version.value_or(""));
  }
  if (!failed.empty()) {
    std::string listed = "[";
    // Builds a bracketed, comma-separated list of quoted versions, for example ['1', '2'].
    for (std::size_t i = 0; i < failed.size(); ++i) listed += (i == 0 ? "" : ", ") + pystyle::repr(failed[i]);
    listed += "]";
    raise_skill_error(class_name(), "Failed to delete versions " + listed + " of skill " + pystyle::repr(skill_id) +
                                        " because the provider reported an internal server error. Retry deleting the "
                                        "skill later.");
  }
  // The skill itself is removed only when every version deletion succeeded.
  auto removal = [&skill_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.delete_(skill_id);
  };
  co_await invoker_.clients_->use_client(removal);
  invoker_.invoker_logger().info("Deleted skill " + pystyle::repr(skill_id) + ".");
}

// ---------------------------------------------------------------------------------------
// Skill versions

AnthropicVersionOperations::AnthropicVersionOperations(AnthropicLMInvoker& invoker, AnthropicSkillOperations& skill_ops)
    : VersionOperations(invoker, "AnthropicVersionOperations"), invoker_(invoker), skill_ops_(skill_ops) {
  // As in the skill namespace, the hooks capture the raw this pointer.
  implementation.list = [this](std::string skill_id) { return list_versions(std::move(skill_id)); };
  implementation.create = [this](std::string skill_id, AttachmentPtr file, Json options) {
    return create_version(std::move(skill_id), std::move(file), std::move(options));
  };
  implementation.retrieve = [this](std::string skill_id, std::string version) {
    return retrieve_version(std::move(skill_id), std::move(version));
  };
  implementation.delete_ = [this](std::string skill_id, std::string version) {
    return delete_version(std::move(skill_id), std::move(version));
  };
}

const std::set<std::string>& AnthropicVersionOperations::supported_methods() const {
  static const std::set<std::string> methods{"create", "delete", "list", "retrieve"};
  return methods;
}

boost::asio::awaitable<std::vector<schema::Skill>> AnthropicVersionOperations::list_versions(std::string skill_id) {
  // The parent is fetched first for its skill type, which every version record gets; a missing
  // skill fails before any listing.
  schema::Skill parent = co_await skill_ops_._retrieve_skill_info(skill_id);
  auto& clients = *invoker_.clients_;
  AnthropicSkillOperations::PageFetcher fetch_next_page = [&clients, &skill_id](std::string token) -> boost::asio::awaitable<Json> {
    auto next = [&skill_id, &token](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
      co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.versions.list(skill_id, token);
    };
    co_return co_await clients.use_client(next);
  };
  auto first = [&skill_id](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.versions.list(skill_id);
  };
  Json first_page = co_await clients.use_client(first);
  // The skill type is captured by value because the parser outlives the parent's scope inside the
  // pagination.
  AnthropicSkillOperations::ItemParser parser = [this, skill_type = parent.skill_type](const Json& item) {
    return skill_ops_._parse_skill_version(item, skill_type);
  };
  co_return co_await skill_ops_._paginate_skills(std::move(first_page), std::move(parser), std::move(fetch_next_page),
                                                 "Found {count} versions for skill " + pystyle::repr(skill_id) + ".");
}

boost::asio::awaitable<schema::Skill> AnthropicVersionOperations::create_version(std::string skill_id, AttachmentPtr file,
                                                                                 Json options) {
  // The parent lookup runs before packing, so a missing skill fails before the file is processed.
  schema::Skill parent = co_await skill_ops_._retrieve_skill_info(skill_id);
  std::vector<SkillUploadFile> files = skill_ops_._format_skill_file(*file);
  if (options.is_null()) options = Json::object();
  if (!options.is_object()) throw std::invalid_argument("create() options must be a mapping");
  if (options.contains("files")) throw std::invalid_argument("create() got multiple values for keyword argument 'files'");
  auto creation = [&skill_id, &files, &options](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    std::vector<SkillFile> upload = as_client_files(files);
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.versions.create(
        skill_id, std::move(upload), options);
  };
  Json created = co_await invoker_.clients_->use_client(creation);
  const Json& version = member_or_null(created, "version");
  // A reply without version text logs "None" here, but the parse below still requires it and
  // throws.
  invoker_.invoker_logger().info("Created new version " + (version.is_string() ? pystyle::repr(version.get<std::string>()) : std::string("None")) +
                                 " for skill " + pystyle::repr(skill_id) + ".");
  co_return skill_ops_._parse_skill_version(created, parent.skill_type);
}

boost::asio::awaitable<schema::Skill> AnthropicVersionOperations::retrieve_version(std::string skill_id, std::string version) {
  auto lookup = [&skill_id, &version](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    // The versions client takes the version first and the skill id second, unlike the listing
    // call.
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.versions.retrieve(version, skill_id);
  };
  Json found = co_await invoker_.clients_->use_client(lookup);
  // The version is fetched before the parent, so a missing version is reported ahead of a missing
  // skill.
  schema::Skill parent = co_await skill_ops_._retrieve_skill_info(skill_id);
  co_return skill_ops_._parse_skill_version(found, parent.skill_type);
}

boost::asio::awaitable<void> AnthropicVersionOperations::delete_version(std::string skill_id, std::string version) {
  auto removal = [&skill_id, &version](std::shared_ptr<ManagedClient> managed) -> boost::asio::awaitable<Json> {
    // Only this one version is removed; the skill and its other versions are left as they are.
    co_return co_await client_management::client_as<AsyncAnthropic>(*managed).beta.skills.versions.delete_(version, skill_id);
  };
  co_await invoker_.clients_->use_client(removal);
  invoker_.invoker_logger().info("Deleted version " + pystyle::repr(version) + " of skill " + pystyle::repr(skill_id) + ".");
}

}  // namespace vorn_rizurodez::lm_invoker
