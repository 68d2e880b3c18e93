#!/usr/bin/env python3
"""Writes the fuzz targets' seeds (fuzz/seeds/<target>/) from the test data and a few
hand-made inputs. Run from anywhere; the files it writes are committed, so the fuzz script
needs no Python. Seeds that start with a mode byte say so in their target's header comment."""
import base64
import json
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEEDS = ROOT / "fuzz" / "seeds"
DATA = ROOT / "tests" / "data"


def write(target, name, data):
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def sse(events):
    return "".join(f"event: {name}\ndata: {json.dumps(body, separators=(',', ':'))}\n\n" for name, body in events)


# --- SSE: mode bytes (piece size, cap), then a stream.
openai_stream = (DATA / "openai" / "stream_text.sse").read_bytes()
write("sse", "openai_stream", b"\x05\x00" + openai_stream)
write("sse", "comments_crlf", b"\x03\x00: keep-alive\r\n\r\nid: 7\r\nretry: 1500\r\nevent: ping\r\ndata: a\r\ndata: b\r\n\r\n")
write("sse", "cr_only_small_cap", b"\x01\x01data: first\rdata:second\r\r:c\rdata: \xc3\xa9t\xc3\xa9\r\r")
write("sse", "done", b"\x00\x00data: {\"x\":1}\n\ndata: [DONE]\n\n")

# --- JSON, strict and lenient.
for name, text in {
    "object": '{"a": [1, 2.5, -0.0, 1e300, true, false, null], "b": "caf\\u00e9 \\ud83d\\ude00", "c": {}}',
    "nan": '[NaN, Infinity, -Infinity, 12345678901234567890123]',
    "nested": '[[[[{"k": [[[]]]}]]]]',
    "escapes": '"\\n\\t\\"\\\\\\/\\b\\f\\r\\u0000"',
    "response": (DATA / "openai" / "response_text.json").read_text(),
}.items():
    write("json_strict", name, text)
for name, text in {
    "fenced": "Sure!\n```json\n{'a': 1, b: [1, 2,\n",
    "trailing": '{"tool": "search", "args": {"q": "weather",}, }',
    "prose": 'The answer is {"score": 0.9, "label": "yes"} as requested.',
    "python": "{'x': True, 'y': None, 'z': (1, 2)}",
    "cut": '{"items": [{"id": 1}, {"id": 2',
}.items():
    write("json_lenient", name, text)

# --- URLs (mode byte: allow fragments) and model ids (mode: validation, optional path, URL check).
for name, text in {
    "plain": "\x01https://api.example.com:8443/v1/chat?x=1#frag",
    "creds": "\x01https://user:p%40ss@[::1%25eth0]:99999/a;b?c",
    "relative": "\x00//host/path?q#f",
    "mailto": "\x01mailto:someone@example.org",
    "numeric_host": "\x01http://0x7f000001/",
}.items():
    write("url", name, text)
for name, text in {
    "openai": "\x01openai/gpt-5-nano",
    "base_url": "\x06openai/https://proxy.internal:8000/v1:gpt-5-nano",
    "azure": "\x00azure-openai/https://res.openai.azure.com/openai/deployments/dep:gpt-4o",
    "creds": "\x06openai/https://user:pw@host:1/v1:model",
    "langchain": "\x00langchain/langchain_openai.ChatOpenAI:gpt-4o",
    "bad": "\x01nope/",
}.items():
    write("model_id", name, text)

# --- Templates: mode byte (options), then the source.
chat_dir = DATA / "jinja" / "chat-templates"
for path in sorted(chat_dir.glob("*.jinja"))[:8]:
    write("jinja", path.stem, b"\x03" + path.read_bytes())
language = json.loads((DATA / "jinja" / "language.json").read_text())
for case in language[::40][:30]:
    write("jinja", case["name"].replace("/", "_"), b"\x00" + case["template"].encode())

# --- Streamed event data (one event's data).
for index, line in enumerate(l for l in openai_stream.decode().splitlines() if l.startswith("data: ")):
    if index < 6:
        write("event_data", f"openai_{index}", line[6:])
for name, text in {
    "chat_chunk": '{"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]}',
    "anthropic_delta": '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Gr\\u00fc\\u00dfe"}}',
    "scalars": '{"type":"response.output_text.delta","delta":"x","n":-12,"f":1.5e-7,"b":[true,null,[1,2]]}',
}.items():
    write("event_data", name, text)

# --- Provider streams (mode byte, then the reply body).
anthropic = sse([
    ("message_start", {"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                            "content": [], "model": "claude-x",
                                                            "usage": {"input_tokens": 3, "output_tokens": 1}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello"}}),
    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
    ("content_block_start", {"type": "content_block_start", "index": 1,
                             "content_block": {"type": "tool_use", "id": "t1", "name": "add", "input": {}}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 1,
                             "delta": {"type": "input_json_delta", "partial_json": "{\"a\": 1"}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 1,
                             "delta": {"type": "input_json_delta", "partial_json": ", \"b\": 2}"}}),
    ("content_block_stop", {"type": "content_block_stop", "index": 1}),
    ("ping", {"type": "ping"}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 9}}),
    ("message_stop", {"type": "message_stop"}),
])
write("anthropic_stream", "text_and_tool", b"\x00" + anthropic.encode())
write("anthropic_stream", "text_and_tool_pieces", b"\x0e" + anthropic.encode())
thinking = sse([
    ("message_start", {"type": "message_start", "message": {"content": [], "usage": {}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0,
                             "content_block": {"type": "thinking", "thinking": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "thinking_delta", "thinking": "hmm"}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "signature_delta", "signature": "sig"}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "citations_delta", "citation": {"cited_text": "x"}}}),
    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
    ("error", {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}),
])
write("anthropic_stream", "thinking_then_error", b"\x00" + thinking.encode())

for path in sorted((DATA / "openai" / "streams").glob("*.sse")):
    write("openai_stream", "responses_" + path.stem, b"\x00" + path.read_bytes())
write("openai_stream", "responses_reused_pieces", b"\x36" + openai_stream)
chat = "".join(f"data: {json.dumps(c)}\n\n" for c in [
    {"id": "c1", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]},
    {"id": "c1", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"content": "Hi"}}]},
    {"id": "c1", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 0, "id": "call_1", "type": "function", "function": {"name": "add", "arguments": "{\"a\":1}"}}]}}]},
    {"id": "c1", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
     "usage": {"prompt_tokens": 3, "completion_tokens": 2}},
]) + "data: [DONE]\n\n"
write("openai_stream", "chat", b"\x01" + chat.encode())
write("openai_stream", "chat_reused", b"\x05" + chat.encode())
for path in sorted((DATA / "openai" / "responses").glob("*.json"))[:4]:
    write("openai_stream", "reply_" + path.stem, b"\x08" + path.read_bytes())

google = "".join(f"data: {json.dumps(c)}\r\n\r\n" for c in [
    {"candidates": [{"content": {"parts": [{"text": "Hel"}], "role": "model"}, "index": 0}],
     "usageMetadata": {"promptTokenCount": 3}, "modelVersion": "gemini-x", "responseId": "r1"},
    {"candidates": [{"content": {"parts": [{"text": "lo \u00e9\n"}], "role": "model"}}]},
    {"candidates": [{"content": {"parts": [{"functionCall": {"name": "add", "args": {"a": 1}}}], "role": "model"},
                     "finishReason": "STOP"}],
     "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 5, "totalTokenCount": 8}},
])
write("google_stream", "text_and_call", b"\x00" + google.encode())
write("google_stream", "text_pieces", b"\x0b" + google.encode())
write("google_stream", "error", b"\x00" + b'data: {"error": {"code": 429, "message": "Resource exhausted", "status": "RESOURCE_EXHAUSTED"}}\n\n')
write("google_stream", "one_chunk", b"\x00" + b'{"candidates":[{"content":{"parts":[{"text":"a\\u00e9\\"b"}],"role":"model"},"index":0}],"createTime":"2026-01-01T00:00:00Z"}')

# --- Bedrock event stream (mode bytes: piece size, caps), frames from the test data.
frames = json.loads((DATA / "bedrock" / "event_stream_frames.json").read_text())
all_frames = b""
for case in frames["cases"]:
    frame = bytes.fromhex(case["hex"])
    all_frames += frame
    write("bedrock_event_stream", case["name"], b"\x07\x00" + frame)
write("bedrock_event_stream", "all", b"\x0d\x00" + all_frames)


def event_message(headers, payload):
    body = b""
    for name, kind, value in headers:
        body += bytes([len(name)]) + name.encode() + bytes([kind]) + value
    total = 12 + len(body) + len(payload) + 4
    prelude = struct.pack(">II", total, len(body))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    message = prelude + body + payload
    return message + struct.pack(">I", zlib.crc32(message))


typed = event_message([
    ("t", 0, b""), ("f", 1, b""), ("b", 2, b"\x7f"), ("s", 3, b"\x01\x02"), ("i", 4, b"\x00\x00\x00\x05"),
    ("l", 5, b"\x00" * 7 + b"\x09"), ("y", 6, b"\x00\x03abc"), (":event-type", 7, b"\x00\x05chunk"),
    ("ts", 8, b"\x00\x00\x01\x90\x00\x00\x00\x00"), ("u", 9, bytes(range(16))),
], b'{"bytes":"eyJ0eXBlIjoibWVzc2FnZV9zdGFydCJ9"}')
write("bedrock_event_stream", "every_header_type", b"\x03\x01" + typed)

# --- Embedding replies (mode byte: bit 0 root is the vectors, bit 1 Base64 texts).
vec = struct.pack("<4f", 0.25, -1.5, 3.0e-8, 65504.0)
for name, data in {
    "openai": b"\x00" + json.dumps({"object": "list", "data": [
        {"object": "embedding", "index": 0, "embedding": [0.1, -0.2, 3e-5]},
        {"object": "embedding", "index": 1, "embedding": [1, 2, 3]}], "model": "m",
        "usage": {"prompt_tokens": 2, "total_tokens": 2}}).encode(),
    "openai_base64": b"\x02" + json.dumps({"data": [{"embedding": base64.b64encode(vec).decode(), "index": 0}]}).encode(),
    "root_list": b"\x01[[0.5, 1e-3], [2, -3.25E2]]",
    "lists": b"\x00" + json.dumps({"embeddings": [[1.0, 2.0], [3.0, 4.0]], "meta": {"embedding": []}}).encode(),
    "cohere": b"\x00" + json.dumps({"id": "x", "embeddings": {"float": [[0.5, 0.25]]}, "texts": ["a"]}).encode(),
}.items():
    write("vector_reader", name, data)

# --- Base64 floats (mode 0: the text; otherwise raw float bytes encoded first).
write("base64_floats", "text", b"\x00" + base64.b64encode(vec))
write("base64_floats", "long_text", b"\x00" + base64.b64encode(vec * 9))
write("base64_floats", "raw", b"\x01" + vec * 9)
write("base64_floats", "raw_changed", b"\x85" + vec * 9)

# --- CSV catalogs.
for path in sorted((DATA / "csv").glob("*.csv")):
    write("csv_catalog", path.stem, path.read_bytes())
write("csv_catalog", "prompts", 'name,system,user,key_defaults\ngreet,"You are ""kind"".",Hi {name},"{""name"": ""you""}"\nempty,,,\n')

# --- Skill front matter.
for name, text in {
    "plain": "---\nname: pdf-tools\ndescription: Reads PDF files.\nversion: 1.5\nbeta: off\nnone: ~\n---\n# PDF\nUse it.\n",
    "folded": "---\nname: pdf\ndescription: >\n  Two lines\n  folded.\ntags: [a, b]\nmeta: {x: 1, y: 2020-01-01}\n---\nbody\n",
    "broken": "---\nname: [unclosed\n---\n",
    "list": "---\n- a\n- b\n---\n",
    "anchor": "---\nname: &n pdf\nalias: *n\n---\n",
}.items():
    write("skill_front_matter", name, text)


# --- Pipecat frames (mode byte: bit 0 a length-prefixed list, bit 1 as text messages).
def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def field_bytes(number, data):
    return bytes([number * 8 + 2]) + varint(len(data)) + data


def field_varint(number, value):
    return bytes([number * 8]) + varint(value)


def frame(member, body):
    return field_bytes(member, body)


pcm = struct.pack("<8h", 0, 1000, -1000, 32767, -32768, 5, 6, 7)
pipecat_frames = [
    frame(1, field_bytes(3, b"Hello")),
    frame(3, field_varint(1, 7) + field_bytes(3, b"What's up?") + field_bytes(4, b"user-1")),
    frame(4, field_bytes(1, b'{"kind": "note"}')),
    frame(2, field_bytes(2, b"agent-audio") + field_bytes(3, pcm) + field_varint(4, 24000) + field_varint(5, 1)),
    frame(2, field_bytes(3, pcm) + field_varint(4, 48000) + field_varint(5, 2)),
    frame(2, field_bytes(3, pcm) + field_varint(4, 16000) + field_varint(5, 1) + field_varint(6, 99)),
    frame(5, b""),
]
write("pipecat_frames", "audio_one", b"\x00" + pipecat_frames[3])
write("pipecat_frames", "conversation",
      b"\x01" + b"".join(struct.pack(">H", len(f)) + f for f in pipecat_frames))

# --- Realtime server messages (mode byte: bit 0 xAI, bit 1 binary frames), one per line.
audio = base64.b64encode(pcm).decode()
openai_rt = [
    {"type": "session.created", "event_id": "e1", "session": {"id": "s1", "model": "gpt-realtime"}},
    {"type": "response.output_audio.delta", "delta": audio, "item_id": "i1"},
    {"type": "response.output_audio_transcript.delta", "delta": "Hello"},
    {"type": "response.output_audio_transcript.delta", "delta": {"odd": [1]}},
    {"type": "response.done", "response": {"status": "completed"}},
    {"type": "error", "error": {"type": "invalid_request_error", "message": "bad"}},
]
write("realtime_messages", "openai", b"\x00" + "\n".join(json.dumps(m) for m in openai_rt).encode())
xai_rt = [
    {"type": "conversation.created", "conversation": {"id": "c1"}},
    {"type": "session.updated", "session": {"voice": "Ara"}},
    {"type": "input_audio_buffer.speech_started"},
    {"type": "conversation.item.input_audio_transcription.completed", "transcript": "hi there"},
    {"type": "response.output_audio.delta", "delta": audio},
    {"type": "response.output_audio_transcript.delta", "delta": "Hi"},
    {"type": "response.function_call_arguments.done", "name": "add", "call_id": "call_1", "arguments": "{\"a\": 1}"},
    {"type": "response.done"},
    {"type": "error", "error": {"message": "rate"}},
]
write("realtime_messages", "xai", b"\x01" + "\n".join(json.dumps(m) for m in xai_rt).encode())

# --- Kept reproducers of past findings (hostile_*), when the shared folder is at hand.
import os

HOSTILE = pathlib.Path(os.environ.get("VORN_HOSTILE_INPUTS", "/work/shared/data/hostile-inputs"))
if HOSTILE.is_dir():
    for path in sorted((HOSTILE / "anthropic_stream").glob("*")):
        write("anthropic_stream", "hostile_" + path.stem, path.read_bytes())  # same mode byte
    for path in sorted((HOSTILE / "pipecat_frame").glob("*")):
        write("pipecat_frames", "hostile_" + path.stem, b"\x01" + path.read_bytes())  # length-prefixed messages
    for path in sorted((HOSTILE / "skill_frontmatter").glob("*")):
        write("skill_front_matter", "hostile_" + path.stem, path.read_bytes())
    for path in sorted((HOSTILE / "vector_reader").glob("*")):
        write("vector_reader", "hostile_" + path.stem, path.read_bytes())  # same mode byte
