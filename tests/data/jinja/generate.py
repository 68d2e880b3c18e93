#!/usr/bin/python3
"""Writes the expected outputs of the template-engine tests, rendered by Jinja2.

Run by hand with Debian's interpreter (python3-jinja2 3.1), never by CI:

    /usr/bin/python3 tests/data/jinja/generate.py

Writes language.json (small templates), undeclared.json (variable discovery) and
chat.json (the chat-template corpus with a set of conversations) next to this file.
"""
import copy
import datetime
import json
import os
import sys

sys.dont_write_bytecode = True

import jinja2  # noqa: E402
import jinja2.ext  # noqa: E402
from jinja2 import meta  # noqa: E402
from jinja2.sandbox import ImmutableSandboxedEnvironment, SandboxedEnvironment  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cases import LANGUAGE_CASES, UNDECLARED_CASES  # noqa: E402

FIXED_NOW = datetime.datetime(2025, 3, 14, 9, 26, 53)

ENV_OPTION_NAMES = (
    "trim_blocks", "lstrip_blocks", "keep_trailing_newline", "autoescape",
    "block_start_string", "block_end_string", "variable_start_string", "variable_end_string",
    "comment_start_string", "comment_end_string", "newline_sequence", "line_statement_prefix",
    "line_comment_prefix",
)


def make_env(options):
    kind = options.get("env", "sandbox")
    if kind == "chat":
        return chat_env()
    if kind == "restricted":
        # Single-brace variables, six filters removed and the host's built-ins as the only globals.
        env = SandboxedEnvironment(variable_start_string="{", variable_end_string="}", autoescape=False)
        env.filters = {k: v for k, v in env.filters.items()
                       if k not in ("attr", "escape", "forceescape", "safe", "tojson", "xmlattr")}
        env.globals = {"range": range, "len": len, "enumerate": enumerate, "zip": zip, "max": max, "min": min,
                       "sum": sum, "abs": abs, "round": round}
        return env
    settings = {k: v for k, v in options.items() if k in ENV_OPTION_NAMES}
    cls = ImmutableSandboxedEnvironment if kind == "immutable" else SandboxedEnvironment
    return cls(extensions=[jinja2.ext.loopcontrols], **settings)


def outcome(fn):
    try:
        return {"output": fn()}
    except Exception as exc:  # the error class and message are the expectation
        result = {"error": type(exc).__name__, "message": str(exc)}
        if isinstance(exc, jinja2.TemplateSyntaxError):
            result["line"] = exc.lineno
        return result


def language_fixtures():
    fixtures = []
    for group, cases in LANGUAGE_CASES.items():
        for index, case in enumerate(cases):
            if isinstance(case, str):
                case = {"template": case}
            options = case.get("options", {})
            env = make_env(options)
            variables = case.get("vars", {})
            entry = {"name": f"{group}/{index}", "template": case["template"], "vars": variables,
                     "options": options}
            # Render a copy: templates may change the data, the fixture keeps the original.
            entry.update(outcome(lambda: env.from_string(case["template"]).render(**copy.deepcopy(variables))))
            if case.get("loose_message"):
                entry["loose_message"] = True
            fixtures.append(entry)
    return fixtures


def undeclared_fixtures():
    env = SandboxedEnvironment(extensions=[jinja2.ext.loopcontrols])
    fixtures = []
    for template in UNDECLARED_CASES:
        fixtures.append({"template": template,
                         "names": sorted(meta.find_undeclared_variables(env.parse(template)))})
    return fixtures


# ---- chat templates, as the host's tokenizers render them ----

def chat_env():
    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    def strftime_now(fmt):
        return FIXED_NOW.strftime(fmt)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather",
        "description": "Get the current weather in a city.",
        "parameters": {"type": "object", "properties": {
            "city": {"type": "string", "description": "City name, e.g. Paris"},
            "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}},
            "required": ["city"]}}},
    {"type": "function", "function": {
        "name": "search",
        "description": "Search the web.",
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}}},
]

CONVERSATIONS = {
    "user_only": {"messages": [{"role": "user", "content": "Hello!"}]},
    "multi_turn": {"messages": [
        {"role": "system", "content": "You are a helpful assistant."},
        {"role": "user", "content": "What is 2 + 2?"},
        {"role": "assistant", "content": "2 + 2 = 4."},
        {"role": "user", "content": "And times 3?"}]},
    "no_system": {"messages": [
        {"role": "user", "content": "Hi"},
        {"role": "assistant", "content": "Hello, how can I help?"},
        {"role": "user", "content": "Tell me a joke."}]},
    "unicode": {"messages": [
        {"role": "system", "content": "Réponds en français, s'il te plaît. <b>\"quotes\"</b> & more"},
        {"role": "user", "content": "  日本語で書いて 🎉\n\nDeux lignes.  "}]},
    "tools": {"tools": TOOLS, "messages": [
        {"role": "system", "content": "You can call tools."},
        {"role": "user", "content": "What's the weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "call_1", "type": "function",
             "function": {"name": "get_weather", "arguments": {"city": "Paris", "unit": "celsius"}}}]},
        {"role": "tool", "name": "get_weather", "tool_call_id": "call_1", "content": "{\"temperature\": 18}"},
        {"role": "assistant", "content": "It is 18 °C in Paris."},
        {"role": "user", "content": "Thanks!"}]},
    "tools_no_system": {"tools": TOOLS, "messages": [
        {"role": "user", "content": "Search for jinja."},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_9", "type": "function", "function": {"name": "search", "arguments": {"query": "jinja"}}}]},
        {"role": "tool", "name": "search", "tool_call_id": "call_9", "content": "Jinja is a template engine."}]},
    "ten_messages": {"messages": [
        {"role": "system", "content": "You are a concise assistant."},
        {"role": "user", "content": "Name a fruit."},
        {"role": "assistant", "content": "Apple."},
        {"role": "user", "content": "Another one?"},
        {"role": "assistant", "content": "Banana."},
        {"role": "user", "content": "What colour is it?"},
        {"role": "assistant", "content": "Yellow when ripe."},
        {"role": "user", "content": "And an apple?"},
        {"role": "assistant", "content": "Red, green or yellow."},
        {"role": "user", "content": "Thanks, that is all."}]},
}

SPECIAL_TOKENS = {"bos_token": "<s>", "eos_token": "</s>"}


def chat_fixtures():
    env = chat_env()
    folder = os.path.join(HERE, "chat-templates")
    cases = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jinja"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as handle:
            source = handle.read()
        template = env.from_string(source)
        for conversation, data in CONVERSATIONS.items():
            for add_generation_prompt in (False, True):
                variables = {"messages": data["messages"], "tools": data.get("tools"), "documents": None,
                             "add_generation_prompt": add_generation_prompt, **SPECIAL_TOKENS}
                entry = {"template": name, "conversation": conversation,
                         "add_generation_prompt": add_generation_prompt}
                entry.update(outcome(lambda: template.render(**json.loads(json.dumps(variables)))))
                cases.append(entry)
    return {"now": FIXED_NOW.isoformat() + "Z", "special_tokens": SPECIAL_TOKENS, "conversations": CONVERSATIONS,
            "cases": cases}


def write(name, data):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as handle:
        json.dump(data, handle, ensure_ascii=False, indent=1)
        handle.write("\n")


if __name__ == "__main__":
    print("jinja2", jinja2.__version__)
    write("language.json", language_fixtures())
    write("undeclared.json", undeclared_fixtures())
    write("chat.json", chat_fixtures())
