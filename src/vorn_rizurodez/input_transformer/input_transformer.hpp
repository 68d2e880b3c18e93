#pragma once
// The contract of an input transformer: a message list in, a message list out.
//
//   class Redact : public BaseInputTransformer {
//    public:
//     Redact() : BaseInputTransformer("Redact") {}
//     std::vector<Message> transform(std::vector<Message> messages) const override;
//   };
//
// Transformers run synchronously, in the order of the chain, before validation.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/logging.hpp"
#include "vorn_rizurodez/schema/message.hpp"

namespace vorn_rizurodez::input_transformer {

class BaseInputTransformer {
 public:
  virtual ~BaseInputTransformer() = default;

  // Abstract; the base body, reached only by a subclass calling up to it, raises
  // RizurodezNotImplementedError.
  virtual std::vector<schema::Message> transform(std::vector<schema::Message> messages) const = 0;

  // The concrete class's name, which also names its logger.
  const std::string& class_name() const { return class_name_; }
  const std::shared_ptr<vorn_core::Logger>& logger() const { return logger_; }

 protected:
  explicit BaseInputTransformer(std::string_view class_name)
      : class_name_(class_name), logger_(vorn_core::LoggerManager().get_logger(class_name)) {}

 private:
  std::string class_name_;
  std::shared_ptr<vorn_core::Logger> logger_;
};

}  // namespace vorn_rizurodez::input_transformer
