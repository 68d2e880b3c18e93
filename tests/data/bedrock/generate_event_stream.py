"""Writes event_stream_frames.json: event-stream messages framed here and decoded by Debian's
python3-botocore reader, whose decoded headers and payloads are the expected values (run with
/usr/bin/python3; CI reads only the committed JSON)."""
import binascii
import json
import pathlib
import struct

from botocore.eventstream import EventStreamBuffer


def header(name, type_code, value):
    encoded = name.encode()
    out = struct.pack("!B", len(encoded)) + encoded + struct.pack("!B", type_code)
    if type_code in (0, 1):
        return out
    if type_code == 2:
        return out + struct.pack("!b", value)
    if type_code == 3:
        return out + struct.pack("!h", value)
    if type_code == 4:
        return out + struct.pack("!i", value)
    if type_code in (5, 8):
        return out + struct.pack("!q", value)
    if type_code in (6, 7):
        data = value if isinstance(value, bytes) else value.encode()
        return out + struct.pack("!H", len(data)) + data
    if type_code == 9:
        return out + value
    raise ValueError(type_code)


def message(headers, payload):
    block = b"".join(header(*h) for h in headers)
    total = 16 + len(block) + len(payload)
    prelude = struct.pack("!II", total, len(block))
    prelude += struct.pack("!I", binascii.crc32(prelude) & 0xFFFFFFFF)
    body = prelude + block + payload
    return body + struct.pack("!I", binascii.crc32(body) & 0xFFFFFFFF)


CASES = [
    ("event", [(":event-type", 7, "contentBlockDelta"), (":content-type", 7, "application/json"),
               (":message-type", 7, "event")], '{"delta":{"text":"Grüße"},"contentBlockIndex":0}'.encode()),
    ("exception", [(":exception-type", 7, "throttlingException"), (":content-type", 7, "application/json"),
                   (":message-type", 7, "exception")], b'{"message":"Too many tokens, please wait."}'),
    ("typed headers", [("t", 0, True), ("f", 1, False), ("b", 2, -3), ("s", 3, -300), ("i", 4, 70000),
                       ("l", 5, -(2 ** 40)), ("by", 6, b"\x00\xff"), ("ts", 8, 1715938205000),
                       ("u", 9, bytes(range(16)))], b""),
]

out = {"about": "Frames decoded by python3-botocore's EventStreamBuffer (generate_event_stream.py).", "cases": []}
for name, headers, payload in CASES:
    raw = message(headers, payload)
    buffer = EventStreamBuffer()
    buffer.add_data(raw)
    decoded = list(buffer)
    assert len(decoded) == 1
    parsed = decoded[0]
    expected = {}
    for key, value in parsed.headers.items():
        if isinstance(value, bytes):
            expected[key] = {"bytes_hex": value.hex()}
        elif isinstance(value, bool):
            expected[key] = {"number": int(value)}
        elif isinstance(value, int):
            expected[key] = {"number": value}
        elif hasattr(value, "bytes"):  # uuid
            expected[key] = {"bytes_hex": value.bytes.hex()}
        elif hasattr(value, "timestamp"):  # datetime
            expected[key] = {"number": int(round(value.timestamp() * 1000))}
        else:
            expected[key] = {"text": value}
    out["cases"].append({"name": name, "hex": raw.hex(), "headers": expected, "payload": parsed.payload.decode(),
                         "total_length": parsed.prelude.total_length})
pathlib.Path(__file__).with_name("event_stream_frames.json").write_text(json.dumps(out, indent=2, ensure_ascii=False) + "\n")
