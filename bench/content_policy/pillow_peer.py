#!/usr/bin/python3
"""Pillow doing the work of content_policy_bench on the files it wrote.

Run by run.sh after the C++ benchmark; needs Debian's python3-pil (not needed by CI)."""
import io
import math
import os
import sys
import time

from PIL import Image

DIR = os.environ.get("VORN_BENCH_DIR", "/tmp/vorn_content_policy_bench")


def encode(image, fmt):
    buffer = io.BytesIO()
    try:
        image.save(buffer, format=fmt)
    except OSError:
        buffer = io.BytesIO()
        image.convert("RGB").save(buffer, format=fmt)
    return buffer.getvalue()


def fit_jpeg(data):
    image = Image.open(io.BytesIO(data))
    width, height = image.size
    scale = min(1.0, 1024 / width, 1024 / height)
    size = (max(1, int(width * scale)), max(1, int(height * scale)))
    return encode(image.resize(size, resample=Image.Resampling.LANCZOS), image.format)


def shrink_png(data, target):
    image = Image.open(io.BytesIO(data))
    fmt = image.format
    encoded = encode(image, fmt)
    for _ in range(5):
        if len(encoded) <= target:
            break
        scale = (target * 0.85 / len(encoded)) ** 0.5
        size = (max(1, int(image.size[0] * scale)), max(1, int(image.size[1] * scale)))
        if size == image.size:
            break
        image = image.resize(size, resample=Image.Resampling.LANCZOS)
        encoded = encode(image, fmt)
    return encoded


def timed(name, work, repetitions):
    work()
    start = time.perf_counter()
    for _ in range(repetitions):
        result = work()
    elapsed = (time.perf_counter() - start) / repetitions * 1000
    print(f"Pillow {name}: {elapsed:.1f} ms per call ({len(result)} bytes out)")


def main():
    photo = open(os.path.join(DIR, "photo.jpg"), "rb").read()
    large = open(os.path.join(DIR, "large.png"), "rb").read()
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    timed("FitJpegInto1024", lambda: fit_jpeg(photo), repetitions)
    timed("ShrinkPngToOneMegabyte", lambda: shrink_png(large, 1_000_000), repetitions)


if __name__ == "__main__":
    main()
