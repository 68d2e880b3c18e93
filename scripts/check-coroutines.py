#!/usr/bin/env python3
"""Finds the coroutine forms that g++ 12 miscompiles.

g++ 12 destroys some temporaries made inside a `co_await` expression twice: a lambda with
captures built inside the expression, a braced temporary among the awaited call's
arguments, and a defaulted aggregate argument of a coroutine at its call sites. This
checker reports each such form as `file:line: message` and exits 1 when it finds any:

  - a lambda introducer with captures (`[&]`, `[=]`, `[this]`, `[x, &y]`) from a
    `co_await` to the end of its full expression (capture-less lambdas are fine; the
    bodies of lambdas inside the expression are statements of their own, checked apart);
  - a braced temporary in the same stretch (`f({...})`, `f(a, {...})`, `f(Type{...})`,
    designated initializers `{.field = ...}`);
  - a function returning `awaitable<...>` (leading or trailing return type) with a
    class-type parameter defaulted by `= {}`, `= {...}`, `= Type{...}` or `= Type()`.

Fix the code rather than silence it: name the closure, request or options first and await
the name, pass what a lambda needs as parameters, give an overload instead of a default.
For a form proven safe, `// coroutine-check: ok <reason>` on the reported line silences it.

    python3 scripts/check-coroutines.py              # src/ tests/ bench/ examples/
    python3 scripts/check-coroutines.py path ...     # files or folders of your choice
"""

import bisect
import os
import re
import sys

SCANNED_FOLDERS = ("src", "tests", "bench", "examples")
SOURCE_SUFFIXES = (".hpp", ".cpp")

# Comments, string and character literals (with their prefixes, raw strings included) and
# numbers with digit separators, so that `10'000` is not taken for a character literal.
_LEXICAL = re.compile(
    r"""
    (?=[/"'.\dRuUL])
    (?:
      (?P<line_comment>//[^\n]*)
    | (?P<block_comment>/\*.*?(?:\*/|\Z))
    | (?P<raw>(?<![\w])(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?(?:\)(?P=delimiter)"|\Z))
    | (?P<string>(?<![\w])(?:u8|[uUL])?"(?:\\.|[^"\\\n])*"?)
    | (?P<char>(?<![\w])(?:u8|[uUL])?'(?:\\.|[^'\\\n])*'?)
    | (?P<number>(?<![\w.])\.?\d[\w.]*(?:'\w[\w.]*)+)
    )
    """,
    re.VERBOSE | re.DOTALL,
)

_NOT_LINE_BREAK = re.compile(r"[^\n]")
_ALLOW = re.compile(r"coroutine-check:\s*ok\s+\S")
_BRACKETS = re.compile(r"[(){}\[\];]")
_CO_AWAIT = re.compile(r"\bco_await\b")
_AWAITABLE = re.compile(r"\bawaitable\s*<")
_TRAILING_AWAITABLE = re.compile(r"->\s*(?:(?:::)?\s*\w+\s*::\s*)*awaitable\s*<")
_DECLARATOR = re.compile(
    r"\s*((?:~?\w+\s*(?:<[^<>;{}()]*>)?\s*::\s*)*(?:operator\s*\(\s*\)|operator\s*[^\s\w(]+|~?\w+))\s*\(")
_IDENTIFIER_END = re.compile(r"(\w+)\s*$")
_TYPE_BEFORE_BRACE = re.compile(r"((?:\w+\s*::\s*)*\w+(?:\s*<[^;{}]*>)?)\s*$")
_DESIGNATED = re.compile(r"\s*\.\s*\w+\s*=(?!=)")
_SPECIFIERS_BEFORE_LAMBDA_BODY = ("mutable", "constexpr", "consteval", "noexcept", "static")

# Words after which `[` opens a lambda, not a subscript.
_KEYWORDS_BEFORE_EXPRESSION = {
    "return", "co_return", "co_await", "co_yield", "throw", "case", "else", "do", "and", "or",
    "not", "new", "delete", "sizeof", "decltype", "noexcept",
}
_CONTROL_HEADS = {"if", "while", "for", "switch"}
_OPENERS = {"(": ")", "[": "]", "{": "}"}
_SCALAR_WORDS = {
    "bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long",
    "signed", "unsigned", "float", "double", "size_t", "ptrdiff_t", "intptr_t", "uintptr_t",
    "nullptr_t", "byte",
}
_FIXED_WIDTH_INTEGER = re.compile(r"u?int(?:_least|_fast)?\d+_t|u?intmax_t")


class Source:
    """A file's text with comments and literals blanked out, line breaks kept."""

    def __init__(self, text):
        self.allowed_lines = set()
        self.code = _LEXICAL.sub(self._blank, text)
        self.line_starts = [0] + [match.end() for match in re.finditer(r"\n", self.code)]
        self.tokens = []  # positions of brackets and semicolons, in order
        self.match = {}  # bracket position -> position of its partner
        self._pair_brackets()

    def _blank(self, match):
        piece = match.group(0)
        if match.lastgroup == "number":
            return piece
        if match.lastgroup in ("line_comment", "block_comment"):
            allow = _ALLOW.search(piece)
            if allow:
                self.allowed_lines.add(match.string.count("\n", 0, match.start() + allow.start()) + 1)
            return _NOT_LINE_BREAK.sub(" ", piece)
        # Keep the quotes, so that a literal still reads as an operand to what follows it.
        quote = piece.index('"') if match.lastgroup in ("raw", "string") else piece.index("'")
        body = _NOT_LINE_BREAK.sub(" ", piece[quote + 1:-1])
        return " " * quote + piece[quote] + body + piece[-1]

    def _pair_brackets(self):
        stack = []
        for found in _BRACKETS.finditer(self.code):
            position = found.start()
            character = self.code[position]
            self.tokens.append(position)
            if character in _OPENERS:
                stack.append(position)
            elif character != ";":
                # Unbalanced text (macros, disabled branches) must not break the rest.
                while stack and _OPENERS[self.code[stack[-1]]] != character:
                    stack.pop()
                if stack:
                    opener = stack.pop()
                    self.match[opener] = position
                    self.match[position] = opener

    def line_of(self, position):
        return bisect.bisect_right(self.line_starts, position)

    def previous_word(self, position):
        return self.previous_word_and_start(position)[0]

    def previous_word_and_start(self, position):
        """The word that ends right before `position` (spaces between allowed), and where it starts."""
        found = _IDENTIFIER_END.search(self.code, max(0, position - 64), position)
        return (found.group(1), found.start(1)) if found else (None, position)

    def previous_character(self, position):
        index = position - 1
        while index >= 0 and self.code[index].isspace():
            index -= 1
        return self.code[index] if index >= 0 else ""

    def next_non_space(self, position):
        index = position
        length = len(self.code)
        while index < length and self.code[index].isspace():
            index += 1
        return index


def _is_identifier_character(character):
    return character.isalnum() or character == "_"


class Checker:
    def __init__(self, source):
        self.source = source
        self.findings = {}  # (line, message) kept once, in order of discovery

    def report(self, position, message):
        line = self.source.line_of(position)
        if line not in self.source.allowed_lines:
            self.findings.setdefault((line, message), None)

    # ---- co_await expressions ----

    def check_awaits(self):
        code = self.source.code
        for found in _CO_AWAIT.finditer(code):
            if self.source.previous_word(found.start()) == "operator":
                continue  # the declaration of an awaitable's `operator co_await`
            end = self._end_of_full_expression(found.end())
            self._check_awaited_stretch(found.end(), end)
        return self

    def _end_of_full_expression(self, start):
        """Where the full expression holding a `co_await` at `start` ends."""
        source = self.source
        code = source.code
        depth = 0
        index = bisect.bisect_left(source.tokens, start)
        while index < len(source.tokens):
            position = source.tokens[index]
            character = code[position]
            if character in _OPENERS:
                depth += 1
            elif character == ";":
                if depth <= 0:
                    return position
            else:
                depth -= 1
                if depth < 0:
                    if character == "}":
                        return position
                    if character == ")":
                        opener = source.match.get(position)
                        if opener is None or self._is_control_head(opener):
                            return position
            index += 1
        return len(code)

    def _is_control_head(self, opener):
        word, start = self.source.previous_word_and_start(opener)
        if word == "constexpr":
            word, _ = self.source.previous_word_and_start(start)
        return word in _CONTROL_HEADS

    def _check_awaited_stretch(self, start, end):
        source = self.source
        code = source.code
        index = bisect.bisect_left(source.tokens, start)
        while index < len(source.tokens):
            position = source.tokens[index]
            if position >= end:
                return
            character = code[position]
            resume_after = None
            if character == "[":
                resume_after = self._check_bracket(position)
            elif character == "{":
                self._report_braced(position)
                resume_after = source.match.get(position)
            if resume_after is not None:
                index = bisect.bisect_right(source.tokens, resume_after)
            else:
                index += 1

    def _check_bracket(self, opener):
        """Reports a lambda with captures; returns where to resume the scan."""
        source = self.source
        code = source.code
        closer = source.match.get(opener)
        if closer is None:
            return None
        if code[source.next_non_space(opener + 1)] == "[":
            return closer  # an attribute, [[...]]
        if not self._introduces_lambda(opener, closer):
            return None
        captures = code[opener + 1:closer].strip()
        if captures:
            self.report(opener, "lambda with captures [%s] inside a co_await expression: name the closure "
                                "before awaiting it, or pass what it needs as parameters" % " ".join(captures.split()))
        body = self._lambda_body(closer)
        if body is None:
            return closer
        return source.match.get(body, closer)

    def _introduces_lambda(self, opener, closer):
        source = self.source
        code = source.code
        before = source.previous_character(opener)
        if before in (")", "]", '"', "'"):
            return False
        if _is_identifier_character(before):
            if source.previous_word(opener) not in _KEYWORDS_BEFORE_EXPRESSION:
                return False
        after = source.next_non_space(closer + 1)
        if after >= len(code):
            return False
        if code[after] in "({<" or code.startswith("->", after):
            return True
        if code[after] == "[" and code[source.next_non_space(after + 1)] == "[":
            return True  # an attribute of the lambda's call operator, [] [[nodiscard]] () {...}
        word = re.match(r"\w+", code[after:after + 16])
        return bool(word) and word.group(0) in _SPECIFIERS_BEFORE_LAMBDA_BODY

    def _lambda_body(self, closer):
        """The position of the `{` that opens the body of a lambda whose introducer ends at `closer`."""
        source = self.source
        code = source.code
        index = closer + 1
        angle_depth = 0
        length = len(code)
        while index < length:
            character = code[index]
            if character == "<":
                angle_depth += 1
            elif character == ">" and code[index - 1] != "-":
                angle_depth = max(0, angle_depth - 1)
            elif character in "([":
                partner = source.match.get(index)
                if partner is None:
                    return None
                index = partner
            elif character == "{":
                return index
            elif character in ";)]}" or (character == "," and angle_depth == 0):
                return None
            index += 1
        return None

    def _report_braced(self, opener):
        source = self.source
        code = source.code
        type_name = _TYPE_BEFORE_BRACE.search(code, max(0, opener - 160), opener)
        if _DESIGNATED.match(code, opener + 1):
            kind = "designated initializer {.field = ...}"
        elif type_name and type_name.group(1) not in _KEYWORDS_BEFORE_EXPRESSION:
            kind = "braced temporary %s{...}" % " ".join(type_name.group(1).split())
        else:
            kind = "braced temporary {...}"
        self.report(opener, "%s inside a co_await expression: build it into a named variable "
                            "before awaiting" % kind)

    # ---- coroutine declarations ----

    def check_declarations(self):
        code = self.source.code
        for found in _AWAITABLE.finditer(code):
            after_type = self._skip_template_arguments(found.end() - 1)
            if after_type is None:
                continue
            declarator = _DECLARATOR.match(code, after_type)
            if declarator:
                self._check_parameters(declarator.end() - 1)
        for found in _TRAILING_AWAITABLE.finditer(code):
            closer = self._parameter_list_before_arrow(found.start())
            if closer is not None and closer in self.source.match:
                self._check_parameters(self.source.match[closer])
        return self

    def _skip_template_arguments(self, opener):
        code = self.source.code
        depth = 0
        index = opener
        length = len(code)
        while index < length:
            character = code[index]
            if character == "<":
                depth += 1
            elif character == ">":
                depth -= 1
                if depth == 0:
                    return index + 1
            elif character in "([{":
                partner = self.source.match.get(index)
                if partner is None:
                    return None
                index = partner
            elif character in ";)]}":
                return None
            index += 1
        return None

    def _parameter_list_before_arrow(self, arrow):
        """The `)` that closes a parameter list followed by specifiers and then `arrow`."""
        code = self.source.code
        index = arrow - 1
        while index >= 0:
            while index >= 0 and code[index].isspace():
                index -= 1
            if index < 0:
                return None
            if code[index] == ")":
                opener = self.source.match.get(index)
                if opener is None:
                    return None
                word, start = self.source.previous_word_and_start(opener)
                if word in ("noexcept", "requires"):
                    index = start - 1
                    continue
                return index
            word, start = self.source.previous_word_and_start(index + 1)
            if word in ("mutable", "constexpr", "consteval", "const", "noexcept", "override", "final",
                        "volatile", "static"):
                index = start - 1
                continue
            return None
        return None

    def _check_parameters(self, opener):
        code = self.source.code
        closer = self.source.match.get(opener)
        if closer is None:
            return
        for start, end in self._split_parameters(opener + 1, closer):
            parameter = code[start:end]
            equals = self._top_level_equals(parameter)
            if equals is None:
                continue
            declared = parameter[:equals].strip()
            default = parameter[equals + 1:].strip()
            if self._is_aggregate_default(default) and not self._is_scalar(declared):
                self.report(start + equals, "coroutine parameter `%s` defaulted with `%s`: give the "
                                            "function an overload instead of the default"
                            % (" ".join(declared.split()), " ".join(default.split())))

    def _split_parameters(self, start, end):
        code = self.source.code
        pieces = []
        angle_depth = 0
        seen_equals = False
        piece_start = start
        index = start
        while index < end:
            character = code[index]
            if character in "([{":
                partner = self.source.match.get(index)
                if partner is not None and partner < end:
                    index = partner
            elif character == "<" and not seen_equals:
                angle_depth += 1
            elif character == ">" and not seen_equals and angle_depth:
                angle_depth -= 1
            elif character == "=" and angle_depth == 0:
                seen_equals = True
            elif character == "," and (angle_depth == 0 or seen_equals):
                pieces.append((piece_start, index))
                piece_start = index + 1
                angle_depth = 0
                seen_equals = False
            index += 1
        pieces.append((piece_start, end))
        return pieces

    @staticmethod
    def _top_level_equals(parameter):
        depth = 0
        angle_depth = 0
        for index, character in enumerate(parameter):
            if character in "([{":
                depth += 1
            elif character in ")]}":
                depth -= 1
            elif depth:
                continue
            elif character == "<":
                angle_depth += 1
            elif character == ">" and angle_depth:
                angle_depth -= 1
            elif character == "=" and angle_depth == 0:
                return index
        return None

    @staticmethod
    def _is_aggregate_default(default):
        if default.startswith("{"):
            return True
        return bool(re.fullmatch(r"(?:::)?[\w:]+(?:\s*<.*>)?\s*(?:\{.*\}|\(\s*\))", default, re.DOTALL))

    @staticmethod
    def _is_scalar(declared):
        if "*" in declared:
            return True
        words = [word for word in re.findall(r"\w+", re.sub(r"<.*>", " ", declared, flags=re.DOTALL))
                 if word not in ("const", "volatile")]
        # The type ends with the last word of an unnamed parameter, or with the word before the name.
        return any(word in _SCALAR_WORDS or _FIXED_WIDTH_INTEGER.fullmatch(word) for word in words[-2:])


def check_text(text):
    """The findings for one file's text, as `(line, message)` pairs in order of lines."""
    if "co_await" not in text and "awaitable" not in text:
        return []
    checker = Checker(Source(text)).check_awaits().check_declarations()
    return sorted(checker.findings, key=lambda finding: finding[0])


def source_files(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for folder, subfolders, files in os.walk(root):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def main(arguments):
    if arguments:
        roots = arguments
    else:
        tree = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        os.chdir(tree)
        roots = [folder for folder in SCANNED_FOLDERS if os.path.isdir(folder)]
    found_any = False
    for path in source_files(roots):
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        for line, message in check_text(text):
            found_any = True
            print("%s:%d: %s" % (path, line, message))
    return 1 if found_any else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
