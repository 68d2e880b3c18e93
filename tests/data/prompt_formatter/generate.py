#!/usr/bin/python3
"""Writes the tokenizer folders and expected.json for the chat-template formatter tests.

Run by hand with Debian's python3 and python3-jinja2:
    /usr/bin/python3 tests/data/prompt_formatter/generate.py
The templates come from tests/data/jinja/chat-templates/ (see SOURCES.md there). Expected
prompts are rendered the way tokenizers render chat templates to text: an immutable
sandbox with trim_blocks, lstrip_blocks and loop controls, the raise_exception and
strftime_now globals, a tojson that keeps non-ASCII text, and the variables messages,
tools=None, documents=None, add_generation_prompt=False plus the special tokens.
"""
import json
import os
from datetime import datetime

from jinja2.exceptions import TemplateError
from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "jinja", "chat-templates")


def corpus(name):
    with open(os.path.join(CORPUS, name), encoding="utf-8") as f:
        return f.read()


def token(content):
    return {"__type": "AddedToken", "content": content, "lstrip": False, "normalized": False,
            "rstrip": False, "single_word": False}


# folder -> (tokenizer_config.json, chat_template.jinja or None)
FOLDERS = {
    "meta-llama/Meta-Llama-3.1-8B-Instruct": (
        {"bos_token": "<|begin_of_text|>", "eos_token": "<|eot_id|>",
         "chat_template": corpus("meta-llama-Llama-3.1-8B-Instruct.jinja")}, None),
    "mistralai/Mistral-7B-Instruct-v0.3": (
        {"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>",
         "chat_template": corpus("mistralai-Mistral-Nemo-Instruct-2407.jinja")}, None),
    # The template file takes the place of the config's template.
    "qwen2.5-template-file": (
        {"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>", "bos_token": None,
         "chat_template": "config template must not be used"},
        corpus("Qwen-Qwen2.5-7B-Instruct.jinja")),
    # Tokens written as added-token objects; the template refuses a system message.
    "gemma-2": (
        {"bos_token": token("<bos>"), "eos_token": token("<eos>"),
         "chat_template": corpus("google-gemma-2-2b-it.jinja")}, None),
    "named-templates": (
        {"eos_token": "</s>", "additional_special_tokens": ["<extra_0>", token("<extra_1>")],
         "chat_template": [
             {"name": "tool_use", "template": "tools: {{ tools }}"},
             {"name": "default", "template":
              "{% for m in messages %}[{{ m.role }}|{{ m.content }}]{% endfor %}"
              "{{ additional_special_tokens | join(',') }}{{ eos_token }}"},
         ]}, None),
    "no-template": ({"eos_token": "</s>"}, None),
}

CONVERSATIONS = {
    "chat": [
        ("user", ["Hello", "how are you?"]),
        ("assistant", ["I'm fine", "thank you!"]),
        ("user", ["What is the capital of France?"]),
    ],
    "with-system": [
        ("system", ["You are brief."]),
        ("user", ["Héllo — ünïcode?"]),
    ],
    "empty-text": [
        ("user", []),
    ],
    "empty": [],
}

CASES = [
    ("meta-llama/Meta-Llama-3.1-8B-Instruct", "chat", "\n"),
    ("meta-llama/Meta-Llama-3.1-8B-Instruct", "with-system", "\n"),
    ("mistralai/Mistral-7B-Instruct-v0.3", "chat", "---"),
    ("mistralai/Mistral-7B-Instruct-v0.3", "with-system", "\n"),
    ("qwen2.5-template-file", "chat", "\n"),
    ("qwen2.5-template-file", "with-system", "\n"),
    ("qwen2.5-template-file", "empty", "\n"),
    ("gemma-2", "chat", " "),
    ("gemma-2", "with-system", "\n"),
    ("gemma-2", "empty-text", "\n"),
    ("named-templates", "chat", "+"),
]

SPECIAL = ["bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"]


def token_text(value):
    return value["content"] if isinstance(value, dict) else value


def render(config, template_file, messages):
    template = template_file
    if template is None:
        template = config["chat_template"]
        if isinstance(template, list):
            template = {t["name"]: t["template"] for t in template}["default"]

    def raise_exception(message):
        raise TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = lambda fmt: datetime.now().strftime(fmt)
    tokens = {}
    for name in SPECIAL:
        if config.get(name) is not None:
            tokens[name] = token_text(config[name])
    if config.get("additional_special_tokens"):
        tokens["additional_special_tokens"] = [token_text(t) for t in config["additional_special_tokens"]]
    return env.from_string(template).render(messages=messages, tools=None, documents=None,
                                            add_generation_prompt=False, **tokens)


def main():
    for folder, (config, template_file) in FOLDERS.items():
        path = os.path.join(HERE, folder)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "tokenizer_config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)
            f.write("\n")
        if template_file is not None:
            with open(os.path.join(path, "chat_template.jinja"), "w", encoding="utf-8") as f:
                f.write(template_file)

    cases = []
    for folder, conversation, separator in CASES:
        config, template_file = FOLDERS[folder]
        pairs = CONVERSATIONS[conversation]
        messages = [{"role": role, "content": separator.join(texts)} for role, texts in pairs]
        case = {"folder": folder, "content_separator": separator,
                "messages": [{"role": role, "texts": texts} for role, texts in pairs]}
        try:
            case["expected"] = render(config, template_file, messages)
        except TemplateError as error:
            case["error"] = str(error)
        cases.append(case)
    with open(os.path.join(HERE, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
