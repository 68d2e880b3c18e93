#pragma once
// The file namespace of the xAI invoker. It keeps the invoker it was made for (its client
// parameters serve the operations); until the provider's file operations are added it
// refuses as its base does.
//
//   auto& files = invoker->file();              // XAIFileOperations, made once
//   files.class_name();                         // "XAIFileOperations"

#include "vorn_rizurodez/lm_invoker/operations/file_operations/file_operations.hpp"

namespace vorn_rizurodez::lm_invoker {

class XAILMInvoker;

class XAIFileOperations : public operations::FileOperations {
 public:
  explicit XAIFileOperations(XAILMInvoker& invoker);
  XAILMInvoker& invoker() const noexcept { return invoker_; }

 private:
  XAILMInvoker& invoker_;
};

}  // namespace vorn_rizurodez::lm_invoker
