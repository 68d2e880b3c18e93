#pragma once
// Splits template source into tokens: text, tag delimiters and the tokens inside tags.
// Whitespace control (`-`/`+` markers, trim_blocks, lstrip_blocks), comments, raw blocks
// and the trailing newline are settled here, so the parser sees only what renders.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/environment.hpp"

namespace jinja::lex {

enum class TokenType { Data, VariableBegin, VariableEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Operator, Eof };

struct Token {
  TokenType type;
  std::string value;  // text, name, operator, decoded string
  int line = 1;
  Value number;  // Integer and Float tokens
};

std::vector<Token> tokenize(std::string_view source, const EnvironmentOptions& options);

// How the parser names a token in its messages ("end of statement block", "x").
std::string describe(const Token& token);
// The host's repr of a text, as messages quote token names.
std::string quoted(const std::string& text);

}  // namespace jinja::lex
