/*
 * Each method of the skill-version namespace hands its arguments to the operation a provider
 * registered in `implementation`, through run_operation. An unregistered operation raises
 * OperationUnsupportedError naming the invoker's class. A registered one's failure is rethrown as
 * SkillOperationError caused by it, unless it already is one or is a cancellation.
 */
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"

namespace vorn_rizurodez::lm_invoker::operations {

using exceptions::SkillOperationError;

boost::asio::awaitable<std::vector<schema::Skill>> VersionOperations::list(std::string skill_id) {
  // The operation label serves as both the refusal target, "skill.version.list()", and the name in
  // the wrapped failure's message.
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.version.list", implementation.list,
                                            std::move(skill_id));
}

boost::asio::awaitable<schema::Skill> VersionOperations::create(std::string skill_id, AttachmentPtr file,
                                                                Json options) {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.version.create", implementation.create,
                                            std::move(skill_id), std::move(file), std::move(options));
}

boost::asio::awaitable<schema::Skill> VersionOperations::retrieve(std::string skill_id, std::string version) {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.version.retrieve", implementation.retrieve,
                                            std::move(skill_id), std::move(version));
}

boost::asio::awaitable<void> VersionOperations::delete_(std::string skill_id, std::string version) {
  return run_operation<SkillOperationError>(invoker_, class_name_, "skill.version.delete", implementation.delete_,
                                            std::move(skill_id), std::move(version));
}

}  // namespace vorn_rizurodez::lm_invoker::operations
