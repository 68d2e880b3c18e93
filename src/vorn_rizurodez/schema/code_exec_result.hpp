#pragma once
// One code execution that a model ran on the provider's side (a code-interpreter or
// code-execution native tool): its identifier, the code, and what it produced, in order.
//
//   CodeExecResult result{.id = "exec_1", .code = "print(2 + 2)"};
//   result.output.push_back("4\n");              // text it printed
//   result.output.push_back(chart_attachment);   // a file it produced
//
// Some providers send the code before its result, so invokers append to `output` later.

#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace vorn_rizurodez::schema {

class Attachment;

// One piece of what the code produced: a text (logs, standard output, a result) or a file.
using CodeExecOutput = std::variant<std::string, std::shared_ptr<Attachment>>;

// Defines a code execution result when a language model is configured to execute code.
struct CodeExecResult {
  std::string id;                      // the ID of the code execution
  std::string code;                    // the executed code
  std::vector<CodeExecOutput> output;  // the output of the executed code, in the order produced

  // Attachments compare by identity, as they are shared objects.
  bool operator==(const CodeExecResult&) const = default;
  // CodeExecResult(id='exec_1', code='print(1)', output=['1\n', Attachment(...)])
  std::string to_string() const;
};

inline std::ostream& operator<<(std::ostream& out, const CodeExecResult& result) {
  return out << result.to_string();
}
inline std::string repr(const CodeExecResult& result) { return result.to_string(); }

}  // namespace vorn_rizurodez::schema
