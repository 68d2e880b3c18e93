// Skill front matter (the YAML block at the top of a SKILL.md): any file either gives its
// name and mapping or fails with the skill error, in bounded time and memory.
#include <cstdint>

#include "fuzz_support.hpp"
#include "vorn_core/logging.hpp"
#include "vorn_core/retry_config.hpp"
#include "vorn_rizurodez/lm_invoker/operations/operations_invoker.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace operations = vorn_rizurodez::lm_invoker::operations;

namespace {

class Invoker : public operations::OperationsInvoker {
 public:
  std::string invoker_class_name() const override { return "FuzzLMInvoker"; }
  const vorn_core::RetryConfig& invoker_retry_config() const override { return retry_config; }
  std::exception_ptr resolve_invoker_error(const std::exception_ptr& error) const override { return error; }
  const vorn_core::Logger& invoker_logger() const override { return *logger; }

  vorn_core::RetryConfig retry_config;
  std::shared_ptr<vorn_core::Logger> logger = vorn_core::LoggerManager().get_logger("FuzzLMInvoker");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Invoker invoker;
  static const operations::SkillOperations skill(invoker);
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  vorn_fuzz::expect_package_errors([&] { (void)operations::SkillOperations::extract_frontmatter(file); },
                                   "extract_frontmatter");
  vorn_fuzz::expect_package_errors([&] { (void)skill.parse_frontmatter(file); }, "parse_frontmatter");
  vorn_fuzz::expect_package_errors([&] { (void)skill.extract_skill_name(file); }, "extract_skill_name");
  return 0;
}
