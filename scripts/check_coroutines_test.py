#!/usr/bin/env python3
"""Tests of scripts/check-coroutines.py: which coroutine forms it reports, on which line.

    python3 scripts/check_coroutines_test.py
"""

import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER_PATH = os.path.join(HERE, "check-coroutines.py")

_spec = importlib.util.spec_from_file_location("check_coroutines", CHECKER_PATH)
checker = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(checker)

CAPTURES = "lambda with captures"
DESIGNATED = "designated initializer"
BRACED = "braced temporary"
DEFAULTED = "defaulted with"


def findings_of(snippet):
    return checker.check_text(textwrap.dedent(snippet).lstrip("\n"))


class CheckerCase(unittest.TestCase):
    def assert_findings(self, table):
        """`table` rows: (name, snippet, [(line, text the message holds), ...])."""
        for name, snippet, expected in table:
            with self.subTest(name):
                found = findings_of(snippet)
                self.assertEqual([line for line, _ in found], [line for line, _ in expected],
                                 "lines of %r" % found)
                for (_, message), (_, fragment) in zip(found, expected):
                    self.assertIn(fragment, message)


class LambdasInsideAwaits(CheckerCase):
    def test_lambdas_with_captures_are_reported(self):
        self.assert_findings([
            ("reference capture", "co_await run([&] { return 1; });", [(1, CAPTURES + " [&]")]),
            ("copy capture", "co_await run([=]() { return x; });", [(1, CAPTURES + " [=]")]),
            ("this and named captures", "auto v = co_await run([this, &y](int a) mutable { return a + y; });",
             [(1, CAPTURES + " [this, &y]")]),
            ("coroutine lambda among gathered tasks",
             "auto [a, b] = co_await parallel_gather(first(), [x]() -> awaitable<int> { co_return x; }());",
             [(1, CAPTURES + " [x]")]),
            ("init capture", "co_await run([client = std::move(client)] { return client.close(); });",
             [(1, CAPTURES)]),
            ("template lambda", "co_await visit(v, [&]<class T>(T& item) { return use(item); });",
             [(1, CAPTURES + " [&]")]),
            ("lambda awaited directly", "co_return co_await [value]() -> awaitable<int> { co_return value; }();",
             [(1, CAPTURES + " [value]")]),
            ("reported on the lambda's line", """
                auto result = co_await on_stream(
                    socket,
                    [&](auto& stream) {
                      return stream.async_read(buffer);
                    });
                """, [(3, CAPTURES)]),
            ("inside an if head", "if (auto r = co_await f([&] { return 1; }); r) { use(r); }", [(1, CAPTURES)]),
            ("inside a while head", "while (co_await next([=] { return 0; })) {}", [(1, CAPTURES)]),
            ("in a macro's arguments", "EXPECT_EQ(co_await run([&] { return 1; }), 1);", [(1, CAPTURES)]),
            ("lambda handed to a plain function inside the awaited call",
             "co_await send(find_if(items, [&](const Item& i) { return i.id == id; }));", [(1, CAPTURES)]),
            ("nested co_await reports once", "co_await post(co_await executor(), [&] { work(); });",
             [(1, CAPTURES)]),
            ("a digit separator does not hide what follows", "co_await sleep_then(10'000, [&] { wake(); });",
             [(1, CAPTURES)]),
        ])

    def test_capture_less_named_and_outside_lambdas_are_not_reported(self):
        self.assert_findings([
            ("capture-less lambda", "co_await run([] { return 1; });", []),
            ("capture-less coroutine lambda",
             "co_return co_await clients.use_client([](std::shared_ptr<Client> c) -> awaitable<int> {\n"
             "  co_return co_await c->count();\n"
             "});", []),
            ("named closure", "auto work = [&] { return 1; };\nco_await run(work);", []),
            ("named closure awaited on the same line", "auto op = [&](auto& s) { return s.read(); }; co_await on(op);",
             []),
            ("lambda spawned, not awaited",
             "co_spawn(executor, [&]() -> awaitable<void> { co_await step(); }, detached);", []),
            ("capturing lambda in the body of a capture-less one",
             "co_await run([](int n) { auto twice = [&] { return 2 * n; }; return twice(); });", []),
            ("lambda after the statement", "co_await step(); auto later = [&] { return 1; };", []),
            ("lambda before the co_await", "run([&] { return 1; }, co_await ready());", []),
        ])

    def test_subscripts_and_attributes_are_not_lambdas(self):
        self.assert_findings([
            ("subscript", "co_await send(values[i]);", []),
            ("subscript called", "co_await send(handlers[index](1));", []),
            ("subscript after a call", "co_await send(get()[0], rows[i][j]);", []),
            ("attribute on the statement", "[[maybe_unused]] auto r = co_await f(x);", []),
            ("attribute on a lambda parameter", "co_await run([]([[maybe_unused]] int v) { return 0; });", []),
            ("attribute after an empty introducer",
             "co_await run([] [[nodiscard]] () -> awaitable<int> { co_return 1; });", []),
            ("attribute after a capturing introducer", "co_await run([&] [[nodiscard]] () { return 1; });",
             [(1, CAPTURES)]),
        ])


class BracedTemporariesInsideAwaits(CheckerCase):
    def test_braced_temporaries_are_reported(self):
        self.assert_findings([
            ("designated request", "co_await client.send({.url = u});", [(1, DESIGNATED)]),
            ("designated options after a type", "co_await f(x, Options{.timeout = 3});", [(1, DESIGNATED)]),
            ("braced list argument", "co_await f(a, {1, 2});", [(1, BRACED)]),
            ("empty braces argument", "co_await open_socket(target, url, settings, {});", [(1, BRACED)]),
            ("typed temporary", "co_return co_await f(std::vector<int>{1, 2});",
             [(1, BRACED + " std::vector<int>{...}")]),
            ("default-made value", "co_await lock.async_send(boost::system::error_code{}, use_awaitable);",
             [(1, BRACED + " boost::system::error_code{...}")]),
            ("braces and a capture in one call", "co_await f({1}, [&] { return 2; });",
             [(1, BRACED + " {...}"), (1, CAPTURES)]),
            ("awaited object braced", "co_await Request{.url = u}.send();", [(1, DESIGNATED)]),
            ("one report per outermost brace", "co_await f(Outer{.inner = Inner{.x = 1}, .list = {1}});",
             [(1, DESIGNATED)]),
            ("reported on the brace's line", "co_await client.send(\n    std::move(a),\n    {.url = u});",
             [(3, DESIGNATED)]),
            ("inside the body of a capture-less lambda, by its own co_await",
             "co_await run([]() -> awaitable<void> {\n  co_await send({.url = u});\n});", [(2, DESIGNATED)]),
        ])

    def test_named_and_unrelated_braces_are_not_reported(self):
        self.assert_findings([
            ("named request", "Request request{.url = u};\nco_await client.send(std::move(request));", []),
            ("block after the await", "if (co_await ready()) { Options o{.x = 1}; use(o); }", []),
            ("for body", "for (auto& item : co_await list()) { handle(Item{item}); }", []),
            ("body of a capture-less lambda", "co_await run([](int n) { return Wrapper{n}; });", []),
            ("parenthesised temporaries", "co_await sleep_for(std::chrono::seconds(1));", []),
            ("braces before the co_await", "Reply reply{co_await fetch(), 1};", []),
            ("an awaiter's own operator co_await",
             "struct Ready {\n  auto operator co_await() const noexcept { return Awaiter{.ready = true}; }\n};", []),
        ])


class DefaultedCoroutineParameters(CheckerCase):
    def test_aggregate_defaults_are_reported(self):
        self.assert_findings([
            ("braced default", "awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});",
             [(1, "`std::string reason` " + DEFAULTED + " `{}`")]),
            ("typed braced default",
             "boost::asio::awaitable<Json> send(Request r, Options options = Options{.retries = 2});",
             [(1, "`Options options`")]),
            ("constructed default", "asio::awaitable<int> run(Config config = Config());", [(1, "`Config config`")]),
            ("unnamed parameter", "awaitable<int> f(Options = {});", [(1, "`Options`")]),
            ("reference to a default", "awaitable<int> Client::fetch(const Options& options = {}) {\n}",
             [(1, "`const Options& options`")]),
            ("member declaration", "struct C {\n  virtual boost::asio::awaitable<void> f(int a,\n"
                                   "      Hooks hooks = {}) = 0;\n};", [(3, "`Hooks hooks`")]),
            ("template argument with a comma", "awaitable<void> f(std::map<std::string, int> headers = {});",
             [(1, "headers")]),
            ("trailing return type", "auto fetch(Options options = {}) -> awaitable<int>;", [(1, "options")]),
            ("coroutine lambda", "auto f = [](Options o = {}) -> asio::awaitable<void> { co_return; };",
             [(1, "`Options o`")]),
            ("operator call", "awaitable<void> operator()(Settings s = Settings{}) const;", [(1, "`Settings s`")]),
        ])

    def test_scalar_and_plain_function_defaults_are_not_reported(self):
        self.assert_findings([
            ("scalars", "awaitable<int> f(int retries = 3, bool verbose = false, double factor = {});", []),
            ("sized integers and pointers",
             "awaitable<int> f(std::size_t limit = {}, std::int64_t n = {}, const Node* parent = {});", []),
            ("unnamed parameters", "awaitable<int> f(std::size_t = {}, unsigned = {});", []),
            ("not a braced or constructed default",
             "awaitable<int> f(std::optional<int> limit = std::nullopt, Mode mode = Mode::fast);", []),
            ("no default", "awaitable<int> f(Options options);", []),
            ("not a coroutine", "void f(Options options = {});\nOptions g(Options o = Options{});", []),
            ("awaitable as a parameter", "void run(awaitable<int> task, Options options = {});", []),
            ("function type of a coroutine", "std::function<awaitable<void>(int)> handler = {};", []),
            ("awaitable variable", "awaitable<int> task = make(Options{});", []),
        ])


class CommentsStringsAndAllowList(CheckerCase):
    def test_forms_in_comments_and_literals_are_ignored(self):
        self.assert_findings([
            ("line comment", "co_await f(x);  // co_await g([&] { return {.a = 1}; });", []),
            ("block comment", "/* co_await f({.url = u});\n   awaitable<void> g(Options o = {}); */", []),
            ("string", 'co_await f("[&] { .url = u }", x);', []),
            ("escaped quote in a string", 'co_await f("\\" [&] {}", x);', []),
            ("character literals", "co_await f('[', '{', '\\'');", []),
            ("raw string", 'co_await f(R"json({"a": [1], "b": {}})json");', []),
            ("prefixed strings", 'co_await f(u8"[&]{}", L"{}", u8\'{\');', []),
        ])

    def test_line_numbers_survive_multi_line_literals_and_comments(self):
        self.assert_findings([
            ("after a raw string", 'auto s = R"(\n[&] {\n})";\nco_await f({});', [(4, BRACED)]),
            ("after a block comment", "/*\n co_await f({});\n*/\nco_await g([&] {});", [(4, CAPTURES)]),
        ])

    def test_allow_list_comment_with_a_reason_silences_its_line(self):
        self.assert_findings([
            ("with a reason", "co_await f({});  // coroutine-check: ok trivially destructible", []),
            ("block comment with a reason", "co_await f({}); /* coroutine-check: ok empty tag */", []),
            ("without a reason", "co_await f({});  // coroutine-check: ok", [(1, BRACED)]),
            ("on another line", "// coroutine-check: ok trivially destructible\nco_await f({});", [(2, BRACED)]),
            ("in a string", 'co_await f({}, "// coroutine-check: ok no");', [(1, BRACED)]),
            ("declaration", "awaitable<void> f(Tag tag = {});  // coroutine-check: ok empty tag", []),
        ])


class CommandLine(unittest.TestCase):
    def run_checker(self, files):
        with tempfile.TemporaryDirectory() as folder:
            for name, text in files.items():
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as handle:
                    handle.write(text)
            completed = subprocess.run([sys.executable, CHECKER_PATH, folder], capture_output=True, text=True,
                                       check=False)
            return completed.returncode, completed.stdout.replace(folder + os.sep, "")

    def test_findings_print_as_file_and_line_and_fail_the_run(self):
        code, output = self.run_checker({
            "src/a.cpp": "awaitable<void> f() {\n  co_await g({.x = 1});\n}\n",
            "src/b.hpp": "awaitable<void> h(Options o = {});\n",
            "src/notes.txt": "co_await g({.x = 1});\n",
            "src/clean.cpp": "awaitable<void> f() {\n  Options o{.x = 1};\n  co_await g(o);\n}\n",
        })
        self.assertEqual(code, 1)
        lines = output.splitlines()
        self.assertEqual([line.split(": ")[0] for line in lines],
                         [os.path.join("src", "a.cpp") + ":2", os.path.join("src", "b.hpp") + ":1"])

    def test_clean_tree_passes_silently(self):
        code, output = self.run_checker({"src/clean.cpp": "awaitable<void> f() {\n  co_await g([] { return 1; });\n}\n"})
        self.assertEqual((code, output), (0, ""))


if __name__ == "__main__":
    unittest.main()
