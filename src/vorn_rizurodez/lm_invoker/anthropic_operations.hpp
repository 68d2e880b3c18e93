#pragma once
// The batch, file and skill namespaces of the Anthropic invoker. Each keeps the invoker it
// was made for (its client, key tables, message formatting and answer processing serve the
// operations); the provider operations themselves are added family by family, and until
// then each refuses as its base does.
//
//   auto& batches = invoker->batch();            // AnthropicBatchOperations, made once
//   batches.class_name();                        // "AnthropicBatchOperations"

#include "vorn_rizurodez/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"
#include "vorn_rizurodez/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class AnthropicLMInvoker;

class AnthropicBatchOperations : public operations::BatchOperations {
 public:
  explicit AnthropicBatchOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  AnthropicLMInvoker& invoker_;
};

class AnthropicFileOperations : public operations::FileOperations {
 public:
  explicit AnthropicFileOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  AnthropicLMInvoker& invoker_;
};

class AnthropicSkillOperations : public operations::SkillOperations {
 public:
  explicit AnthropicSkillOperations(AnthropicLMInvoker& invoker);
  AnthropicLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  AnthropicLMInvoker& invoker_;
};

}  // namespace vorn_rizurodez::lm_invoker
