#pragma once
// Turns tokens into the syntax tree. Syntax errors carry Jinja2's messages and line numbers.

#include <memory>
#include <string_view>

#include "jinja/ast.hpp"
#include "jinja/environment.hpp"

namespace jinja {

std::shared_ptr<ast::TemplateNode> parse_template(std::string_view source, const EnvironmentOptions& options);

}  // namespace jinja
