#pragma once
// The `skill.version` namespace: versions of a skill a provider holds.
//
//   auto versions = co_await invoker.skill().version().list("skill_1");
//
// The base supports nothing; a provider namespace registers its operations in
// `implementation` (each then fails only with SkillOperationError, "skill.version.<name>").

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn_rizurodez/lm_invoker/operations/utils.hpp"
#include "vorn_rizurodez/schema/attachment/attachment.hpp"
#include "vorn_rizurodez/schema/skill.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

class VersionOperations : public SupportedMethodsMixin {
 public:
  using AttachmentPtr = std::shared_ptr<schema::Attachment>;

  explicit VersionOperations(const OperationsInvoker& invoker, std::string class_name = "VersionOperations")
      : invoker_(invoker), class_name_(std::move(class_name)) {}
  virtual ~VersionOperations() = default;

  boost::asio::awaitable<std::vector<schema::Skill>> list(std::string skill_id);
  // `options`: further options of the provider's creation of the version.
  boost::asio::awaitable<schema::Skill> create(std::string skill_id, AttachmentPtr file, Json options);
  boost::asio::awaitable<schema::Skill> retrieve(std::string skill_id, std::string version);
  boost::asio::awaitable<void> delete_(std::string skill_id, std::string version);

  const std::string& class_name() const noexcept { return class_name_; }

 protected:
  struct Implementation {
    std::function<boost::asio::awaitable<std::vector<schema::Skill>>(std::string)> list;
    std::function<boost::asio::awaitable<schema::Skill>(std::string, AttachmentPtr, Json)> create;
    std::function<boost::asio::awaitable<schema::Skill>(std::string, std::string)> retrieve;
    std::function<boost::asio::awaitable<void>(std::string, std::string)> delete_;
  };
  Implementation implementation;

  const OperationsInvoker& invoker() const noexcept { return invoker_; }

 private:
  const OperationsInvoker& invoker_;
  std::string class_name_;
};

}  // namespace vorn_rizurodez::lm_invoker::operations
