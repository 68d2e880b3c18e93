#!/usr/bin/python3
"""Writes the expected values of the pystyle tests from the host interpreter.

Run by hand: /usr/bin/python3 tests/data/pystyle/generate.py
The tests read the JSON files it writes; they never run Python themselves.
"""
import json
import math
import os
import random
import re

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=1)
        f.write("\n")


VALUES = [
    "null", "true", "false", "0", "-7", "9223372036854775807", "18446744073709551615",
    "1.0", "30.0", "0.1", "1e-05", "1e16", "1e15", "-0.0", "123456789.125", "1.5e300",
    '""', '"plain"', '"it\'s"', '"say \\"hi\\""', '"both \' and \\""', '"tab\\tnl\\ncr\\rbs\\\\"',
    '"\\u0000\\u001f\\u007f\\u0080\\u00a0\\u00ad"', '"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00"',
    '"\\u2028\\u2029\\u200b\\ufeff\\ue000\\ud83d\\ude00"', '"\\u0378"',
    "[]", "{}", '[1, "a", null, true, 2.5]', '{"a": 1, "b": [{}, []], "c": {"d": "x"}}',
    '{"z": 1, "a": 2, "\\u00e9": 3, "B": 4}', '[[[]], {"k": [1, {"m": null}]}]',
]


def float_cases():
    rng = random.Random(7)
    values = [0.0, -0.0, 1.0, 0.1, 0.5, 1 / 3, 2 / 3, 1e-4, 1e-5, 9.999e-5, 123456.789, 1e15, 1e16,
              9999999999999998.0, 1e22, 1e-7, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
              float("inf"), float("-inf"), 100.0, 1234567890123456.7, 0.000123, 3.14159, -2.5e-10]
    for _ in range(200):
        values.append(rng.choice([-1, 1]) * rng.random() * 10 ** rng.randint(-30, 30))
    for _ in range(100):
        values.append(struct_random(rng))
    return [[v.hex(), repr(v)] for v in values] + [["nan", "nan"]]


def struct_random(rng):
    import struct
    while True:
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(v):
            return v


def dumps_cases():
    option_sets = [
        {},
        {"ensure_ascii": False},
        {"indent": 2},
        {"indent": 0},
        {"indent": 4, "sort_keys": True, "ensure_ascii": False},
        {"sort_keys": True},
        {"separators": [",", ":"]},
    ]
    cases = []
    for text in VALUES:
        value = json.loads(text)
        for options in option_sets:
            kwargs = dict(options)
            if "separators" in kwargs:
                kwargs["separators"] = tuple(kwargs["separators"])
            cases.append({"input": text, "options": options, "expected": json.dumps(value, **kwargs)})
    return cases


def repr_cases():
    return [{"input": t, "repr": repr(json.loads(t)), "str": str(json.loads(t))} for t in VALUES]


LOADS_INPUTS = [
    "", " ", "null", " [1, 2.5, -0, 1e3, 1E-2, 0.5e+1] ", '{"b": 1, "a": {"c": []}}', '"\\u00e9\\ud83d\\ude00"',
    '"a\\/b\\bc\\fd\\ne\\rf\\tg\\"h\\\\"', "NaN", "[-Infinity, Infinity]", "-", "01", "1.", "1e", "1.5x",
    "[1,", "[1 2]", "[", "]", "{", '{"a"', '{"a":', '{"a":1', '{"a" 1}', "{'a': 1}", '{"a":1,}', "[1,]",
    '{"a":1,', '"abc', '"a\\', '"\\x"', '"\\u12"', '"\\u12zz"', '"a\nb"', '"a\tb"', "nul", "true false",
    '\n\n  {"a": [1,\n  2,\n  x]}', '"\u00e9\u00e9" x', "[1]]", '{"a": 1, "a": 2, "b": 3}', "9223372036854775808",
    "-9223372036854775808", "1e400", "-1e400", "1e-400", "5e-324", "Infinity1", "[NaN]", "tru", "{\"\": 0}",
    "\ufeff[]",
]


def loads_cases():
    cases = []
    for text in LOADS_INPUTS:
        try:
            value = json.loads(text)
            cases.append({"input": text, "value": json.dumps(value)})
        except json.JSONDecodeError as e:
            error = str(e)
            # The 3.13 host names a trailing comma where 3.11 expects a property name or value.
            if text in ('{"a":1,}', "[1,]"):
                kind = "object" if text.startswith("{") else "array"
                pos = text.rindex(",")
                error = "Illegal trailing comma before end of %s: line 1 column %d (char %d)" % (kind, pos + 1, pos)
            cases.append({"input": text, "error": error})
    return cases


TEXTS = ["", "  hi  ", "\u00a0\u3000 x y\u2029\x1c", "\u200b zero width \u200b", "\x85a\x85", "a\tb\nc  d",
         "  1   2   3  ", "h\u00e9llo w\u00f6rld \U0001f600", "\r\n\v\f", "xxhixx", "a,b,,c,", "line1\nline2\r\nl3\rl4\x0b\u2028end\n"]
SLICES = [(None, None, 1), (1, None, 1), (-3, None, 1), (None, -1, 1), (2, 5, 1), (5, 2, 1), (-100, 100, 1),
          (None, None, -1), (None, None, 2), (-1, -6, -2), (10, None, -1), (1, 4, 3)]
INTS = ["0", " 42 ", "-7", "+7", "1_000", "1__0", "_1", "1_", "", " ", "1.0", "0x10", "\u00a012\u3000", "00012",
        "9223372036854775807", "-9223372036854775808", "12a", "- 1", "\u0661"]
FLOATS = ["1", " 1.5 ", "-0", ".5", "5.", "1e5", "1E-5", "1_000.000_1", "inf", "-Infinity", "+iNfInItY", "nan", "-NaN",
          "1e400", "1e-400", "", ".", "e5", "1e", "1_", "1__0", "0x1p3", "infinit", "1.5e+3 ", "\t2.5\n", "--1"]


def text_cases():
    out = {"strip": [], "split": [], "slice": [], "int": [], "float": [], "splitlines": []}
    for t in TEXTS:
        out["strip"].append([t, t.strip(), t.lstrip(), t.rstrip(), t.strip("x,\n"), t.isspace(), len(t)])
        out["split"].append([t, t.split(), t.split(None, 1), t.split(","), t.split(",", 1), t.split("  ")])
        out["splitlines"].append([t, t.splitlines(), t.splitlines(True)])
        for start, stop, step in SLICES:
            out["slice"].append([t, start, stop, step, t[start:stop:step]])
    for t in INTS:
        try:
            out["int"].append([t, int(t), None])
        except ValueError as e:
            out["int"].append([t, None, str(e)])
    for t in FLOATS:
        try:
            out["float"].append([t, repr(float(t)), None])
        except ValueError as e:
            out["float"].append([t, None, str(e)])
    return out


B64_INPUTS = ["", "QQ==", "QUI=", "QUJD", "QUJDRA==", "QUJDRA", "QUJDR", "Q", "QQ", "QQ=", "QQ===", "QQ==QUJD",
              "QU JD\nRA==", "QU*JD", "QUJD!", "=QUJD", "Q=Q=", "-_-_", "+/+/", "QUJD\n", "QUJDRA=", "QUJDRA===x",
              "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=", "AAAA", "////", "____", "a\u00e9"]
B64_BYTES = ["", "f", "fo", "foo", "foob", "fooba", "foobar", "\u00ff\u00fe\u00fd\u0000\u0001", "\u00fb\u00ff"]


def b64_cases():
    import base64
    import binascii
    out = {"decode": [], "encode": []}
    for t in B64_INPUTS:
        row = {"input": t}
        for name, fn in (("lenient", lambda x: base64.b64decode(x)),
                         ("strict", lambda x: base64.b64decode(x, validate=True)),
                         ("urlsafe", base64.urlsafe_b64decode)):
            try:
                row[name] = fn(t).hex()
            except (binascii.Error, ValueError) as e:
                row[name] = {"error": str(e), "kind": type(e).__name__}
        out["decode"].append(row)
    for t in B64_BYTES:
        raw = t.encode("latin-1")
        out["encode"].append([raw.hex(), base64.b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode()])
    return out


REGEX_CASES = [
    # pattern, flags, text, replacement template
    (r"(?P<major>\d+)\.(?P<minor>\d+)", 0, "gpt-4.1-mini and o3.12", r"\g<minor>.\1"),
    (r"x*", 0, "abxd", "-"),
    (r"", 0, "abc", "-"),
    (r"\s+", 0, " a  b\tc\n", " "),
    (r"(a)|(b)", 0, "abcab", r"[\1\2]"),
    (r"^\w+$", re.M, "one\ntwo words\nthree", "<\\g<0>>"),
    (r"^abc$", 0, "abc\n", "X"),
    (r"abc\Z", 0, "abc\n", "X"),
    (r"(?i)h\u00e9llo", 0, "H\u00c9LLO h\u00e9llo", "hi"),
    (r"h\u00e9llo", re.IGNORECASE, "H\u00c9LLO", "hi"),
    (r"a.c", 0, "a\nc abc", "X"),
    (r"a.c", re.DOTALL, "a\nc abc", "X"),
    (r"\d", 0, "1\u0663x", "#"),
    (r"\w+", 0, "caf\u00e9 na\u00efve \u4e2d\u6587", "W"),
    (r"(?<=@)\w+", 0, "me@example and you@host", "H"),
    (r"a{,2}", 0, "aaaa", "X"),
    (r"\U0001f600+", 0, "x\U0001f600\U0001f600y", "E"),
    (r"""(?x) \d+  # digits
          [a-z]   # a letter""", 0, "12a 3b c4", "N"),
    (r"[\]a]+", 0, "x]a]y", "B"),
    (r"(-)|(\+)", 0, "a-b+c", "\\n"),
    (r"(?P<word>\w)(?P=word)", 0, "hello bookkeeper", "<\g<word>>"),
    (r"[.\u00e9]", 0, "a.\u00e9b", "\t"),
    (r"\s+", 0, "a\x1cb\x85c\u180ed\u3000e\x1ff\u2028g", "_"),
    (r"\S+", 0, "a\x1cb\x85c\u180ed", "<\\g<0>>"),
    (r"[\s,]+", 0, "a, b\x1e\x85c", "|"),
]


def regex_cases():
    out = []
    for pattern, flags, text, repl in REGEX_CASES:
        r = re.compile(pattern, flags)
        m = r.search(text)
        out.append({
            "pattern": pattern, "flags": flags, "text": text, "repl": repl,
            "search": None if m is None else [m.group(0)] + list(m.groups()),
            "match": None if r.match(text) is None else r.match(text).group(0),
            "fullmatch": r.fullmatch(text) is not None,
            "finditer": [[m.group(0)] + list(m.groups()) for m in r.finditer(text)],
            "sub": r.sub(repl, text),
            "sub1": r.sub(repl, text, count=1),
            "split": r.split(text),
            "split1": r.split(text, maxsplit=1),
        })
    return out


URLS = ["", "//host", "http://[::1]:80/p", "mailto:x", "openai/http://h:8000/v1", "HTTP://User:Pw@Example.COM:8080/a/b?q=1&r#frag",
        "https://example.com", "https://example.com:", "https://example.com:0", "https://example.com:65536",
        "https://example.com:abc", "https://example.com:+80", "http://[fe80::1%25EtH0]:443/x", "http://[::1/x",
        "http://::1]/x", "http://[127.0.0.1]/", "http://[v1.fe]/", "http://[vz.x]/", "http://[::1]x/", "  \t http://a\nb.c/d\r ",
        "file:///etc/hosts", "path/only?x#y", "?q", "#f", "a:b:c", "1http://x", "git+ssh://git@github.com/o/r.git",
        "http://u@h", "http://u:@h", "http://:p@h", "http://a@b@c/", "http://h/p;params?x", "HTTP:", "http:path",
        "http:///path", "data:text/plain;base64,SGk=", "http://h?x#y#z", "http://h#x?y", "ws://h:1/s",
        "http://[::1]:99999", "http://[::ffff:1.2.3.4]:80/"]
GLOBS = [("gpt-4o-mini", "gpt-4o*"), ("gpt-4o", "gpt-4o*"), ("b.txt", "[!a]?txt"), ("a.txt", "[!a]?txt"),
         ("abc", "a?c"), ("ac", "a?c"), ("a/b/c", "a*c"), ("a\nb", "a*b"), ("[x", "[x"), ("x", "[x"),
         ("-", "[a-]"), ("b", "[a-c]"), ("d", "[a-c]"), ("b", "[c-a]"), ("x", "[!]"), ("]", "[]]"), ("a", "[]a]"),
         ("^", "[^]"), ("\\", "[\\]"), ("a", "[!b-d]"), ("c", "[!b-d]"), ("*", "[*]"), ("x", "[*]"),
         ("h\u00e9", "h?"), ("\u00e9", "[\u00e0-\u00ff]"), ("A.B", "a.b"), ("a.b", "a.b"), ("axb", "a.b"),
         ("", "*"), ("", "?"), ("abc", "***c"), ("file.py", "*.[ch]"), ("file.c", "*.[ch]"), ("a-b", "a[--z]b"),
         ("(x)", "(x)"), ("a+b", "a+b"), ("aab", "a+b"), ("&", "[&&]"), ("~", "[~]"), ("|", "[a|]"), ("b", "[a--b]")]
MIME_TYPES = ["image/jpeg", "image/png", "image/gif", "text/plain", "application/pdf", "application/json", "text/html",
              "video/mp4", "audio/mpeg", "text/csv", "IMAGE/PNG", "application/octet-stream", "nope/nope", "text/x-python",
              "application/zip", "image/svg+xml", "application/xml", "text/xml", "image/tiff", "audio/x-wav",
              "audio/wav", "application/javascript", "text/javascript", "image/webp"]
MIME_FILES = ["a.png", "A.PNG", "x.tar.gz", "x.tgz", "x.TGZ", "x.gz", "x.svgz", "x.Z", "x.z", "x.json", "noext", ".bashrc",
              "dir.d/file", "http://h/p/photo.jpeg?x=1", "data:image/gif;base64,R0lG", "data:,hello", "data:foo,x",
              "data:text/plain;charset=utf-8,x", "data:nocomma", "x.txt.bz2", "report.PDF", "a.b.c.html", "..png",
              "/tmp/.hidden.png", "x.mp3", "x.mp4", "x.csv", "x.py", "x.webp", "x.wav", "x.js", "x.md", "x.unknown"]


def url_cases():
    import urllib.parse
    out = []
    for url in URLS:
        row = {"url": url}
        try:
            parts = urllib.parse.urlsplit(url)
        except ValueError as e:
            row["error"] = str(e)
            out.append(row)
            continue
        row["parts"] = list(parts)
        row["hostname"] = parts.hostname
        row["username"] = parts.username
        row["password"] = parts.password
        try:
            row["port"] = parts.port
        except ValueError as e:
            row["port_error"] = str(e)
        row["unsplit"] = urllib.parse.urlunsplit(parts)
        out.append(row)
    # The newer host no longer adds "//" before a relative path of a netloc scheme.
    for row in out:
        if row["url"] == "http:path":
            row["unsplit"] = "http:path"
    return out


def glob_cases():
    import fnmatch
    return [[name, pat, fnmatch.fnmatchcase(name, pat)] for name, pat in GLOBS]


def mime_cases():
    import mimetypes
    db = mimetypes.MimeTypes()
    # Where the newer host's table differs from this interpreter's.
    newer_extension = {"audio/x-wav": None, "text/javascript": ".js", "application/javascript": None,
                       "image/webp": ".webp"}
    newer_type = {"x.webp": "image/webp", "x.wav": "audio/vnd.wave", "x.js": "text/javascript", "x.md": "text/markdown"}
    return {"extension": [[t, newer_extension.get(t, db.guess_extension(t))] for t in MIME_TYPES],
            "type": [[f, [newer_type.get(f, db.guess_type(f)[0]), db.guess_type(f)[1]]] for f in MIME_FILES]}


def main():
    write("urlsplit_cases.json", url_cases())
    write("fnmatch_cases.json", glob_cases())
    write("mimetypes_cases.json", mime_cases())
    write("regex_cases.json", regex_cases())
    write("base64_cases.json", b64_cases())
    write("text_cases.json", text_cases())
    write("loads_cases.json", loads_cases())
    write("repr_cases.json", repr_cases())
    write("float_repr_cases.json", float_cases())
    write("dumps_cases.json", dumps_cases())


if __name__ == "__main__":
    main()
