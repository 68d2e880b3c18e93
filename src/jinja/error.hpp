#pragma once
// The errors a template raises, by kind. Each carries its class name, so a caller (and
// the differential tests) can tell them apart without run-time type names.
//
//   try { env.from_string("{% if %}"); }
//   catch (const jinja::TemplateSyntaxError& e) { e.lineno(); e.what(); }

#include <stdexcept>
#include <string>

namespace jinja {

class TemplateError : public std::runtime_error {
 public:
  explicit TemplateError(const std::string& message) : std::runtime_error(message) {}
  virtual const char* class_name() const noexcept { return "TemplateError"; }
};

class TemplateSyntaxError : public TemplateError {
 public:
  TemplateSyntaxError(const std::string& message, int lineno) : TemplateError(message), lineno_(lineno) {}
  int lineno() const noexcept { return lineno_; }
  const char* class_name() const noexcept override { return "TemplateSyntaxError"; }

 private:
  int lineno_;
};

// An unknown filter or test, found when the template is compiled.
class TemplateAssertionError : public TemplateSyntaxError {
 public:
  using TemplateSyntaxError::TemplateSyntaxError;
  const char* class_name() const noexcept override { return "TemplateAssertionError"; }
};

class TemplateRuntimeError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "TemplateRuntimeError"; }
};

class UndefinedError : public TemplateRuntimeError {
 public:
  using TemplateRuntimeError::TemplateRuntimeError;
  const char* class_name() const noexcept override { return "UndefinedError"; }
};

class SecurityError : public TemplateRuntimeError {
 public:
  using TemplateRuntimeError::TemplateRuntimeError;
  const char* class_name() const noexcept override { return "SecurityError"; }
};

// A filter given an argument it cannot work with.
class FilterArgumentError : public TemplateRuntimeError {
 public:
  using TemplateRuntimeError::TemplateRuntimeError;
  const char* class_name() const noexcept override { return "FilterArgumentError"; }
};

// A render that ran past its step, output or memory budget.
class BudgetExceededError : public SecurityError {
 public:
  using SecurityError::SecurityError;
  const char* class_name() const noexcept override { return "BudgetExceededError"; }
};

// The host's own error kinds, raised by operators, filters and methods on bad operands.
class TypeError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "TypeError"; }
};

class ValueError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "ValueError"; }
};

class ZeroDivisionError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "ZeroDivisionError"; }
};

class IndexError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "IndexError"; }
};

class KeyError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "KeyError"; }
};

class OverflowError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "OverflowError"; }
};

// A method or attribute a filter needs that its operand lacks (dictsort of a number).
class AttributeError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "AttributeError"; }
};

// A precondition of a filter that does not hold (truncate to less than its ending).
class AssertionError : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "AssertionError"; }
};

// Raised by the `raise_exception` global of chat templates.
class RaisedException : public TemplateError {
 public:
  using TemplateError::TemplateError;
  const char* class_name() const noexcept override { return "TemplateError"; }
};

}  // namespace jinja
