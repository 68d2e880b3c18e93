#pragma once
// The `skill` namespace of an invoker: skills a provider hosts, and the rules that read a
// skill's name from the front matter of its SKILL.md file.
//
//   auto skill = co_await invoker.skill().create(archive, "PDF tools", Json::object());
//   auto& versions = invoker.skill().version();    // refused unless the provider has versions
//
//   // A provider packing one markdown file into an archive:
//   std::string name = extract_skill_name(markdown_bytes);   // "pdf-tools"
//
// The base supports nothing; a provider namespace registers its operations in
// `implementation` (each then fails only with SkillOperationError, "skill.<name>") and
// a maker of its version namespace in `make_version`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_rizurodez/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/skill.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

inline constexpr std::string_view FRONTMATTER_DELIMITER = "---";
inline constexpr std::string_view NAME_FIELD = "name";
inline constexpr std::string_view INVALID_SKILL_FORMAT_MSG =
    "Invalid skill format. The SKILL.md file needs a valid YAML frontmatter block with a `name`. Fix the file and "
    "retry.";

// Whether `name` is 1 to 64 ASCII lower-case letters, digits and single hyphens, starting
// and ending with a letter or digit.
bool is_valid_skill_name(std::string_view name);

class SkillOperations : public SupportedMethodsMixin {
 public:
  using AttachmentPtr = std::shared_ptr<schema::Attachment>;

  explicit SkillOperations(const OperationsInvoker& invoker, std::string class_name = "SkillOperations")
      : invoker_(invoker), class_name_(std::move(class_name)) {}
  virtual ~SkillOperations() = default;

  // `name`: a display name of the user's choosing (not held against the skill-name rule).
  boost::asio::awaitable<schema::Skill> create(AttachmentPtr file, std::optional<std::string> name, Json options);
  boost::asio::awaitable<std::vector<schema::Skill>> list();
  // Deprecated since 0.6.0: use `list()`.
  boost::asio::awaitable<std::vector<schema::Skill>> list_skill();
  boost::asio::awaitable<schema::Skill> retrieve(std::string skill_id);
  boost::asio::awaitable<void> delete_(std::string skill_id);
  // Deprecated since 0.6.0: use `version().create(skill_id, file, options)`.
  boost::asio::awaitable<schema::Skill> update(std::string skill_id, AttachmentPtr file, Json options);
  // Deprecated since 0.6.0: use `version().list(skill_id)`.
  boost::asio::awaitable<std::vector<schema::Skill>> list_versions(std::string skill_id);

  // The version namespace, made on first access and kept; refused (on every access) when
  // the provider registered none.
  VersionOperations& version();

  // The validated skill name of a SKILL.md file; SkillOperationError otherwise.
  std::string extract_skill_name(std::string_view data) const;
  // The front matter as a mapping (YAML 1.1 plain scalars resolved as the host's safe
  // loader does: null, booleans, integers, floats; dates stay text).
  Json parse_frontmatter(std::string_view data) const;
  // The front-matter text, or nothing when there is no complete block.
  static std::optional<std::string> extract_frontmatter(std::string_view text);

  const std::string& class_name() const noexcept { return class_name_; }

 protected:
  struct Implementation {
    std::function<boost::asio::awaitable<schema::Skill>(AttachmentPtr, std::optional<std::string>, Json)> create;
    std::function<boost::asio::awaitable<std::vector<schema::Skill>>()> list;
    std::function<boost::asio::awaitable<schema::Skill>(std::string)> retrieve;
    std::function<boost::asio::awaitable<void>(std::string)> delete_;
    std::function<boost::asio::awaitable<schema::Skill>(std::string, AttachmentPtr, Json)> update;
    std::function<boost::asio::awaitable<std::vector<schema::Skill>>(std::string)> list_versions;
  };
  Implementation implementation;
  std::function<std::unique_ptr<VersionOperations>()> make_version;

  const OperationsInvoker& invoker() const noexcept { return invoker_; }

 private:
  const OperationsInvoker& invoker_;
  std::string class_name_;
  std::unique_ptr<VersionOperations> version_;
};

}  // namespace vorn_rizurodez::lm_invoker::operations
