#!/usr/bin/python3
"""Side-by-side timing of our engine and Jinja2 on the chat-template corpus.

    /usr/bin/python3 bench/jinja/compare.py build-jinja/bench/jinja/vorn_jinja_bench [--best-of N]

Runs the C++ benchmark program, then renders the same templates with the same
conversation in Jinja2 (compiled once, rendered many times), and prints a table.
Jinja2's time is the best of five timings. Ours is one benchmark run's mean, or with
`--best-of N` the best of N repetitions, as Jinja2's is taken (on a loaded machine the
mean of one run carries every preemption it met).
"""
import json
import os
import subprocess
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "tests", "data", "jinja")
sys.path.insert(0, DATA)
sys.dont_write_bytecode = True
from generate import SPECIAL_TOKENS, chat_env  # noqa: E402


def conversation(fixture, with_system):
    messages = fixture["conversations"]["ten_messages"]["messages"]
    if not with_system:
        messages = messages[1:]
    return {"messages": messages, "tools": None, "documents": None, "add_generation_prompt": True, **SPECIAL_TOKENS}


def jinja2_times(fixture):
    env = chat_env()
    results = {}
    folder = os.path.join(DATA, "chat-templates")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jinja"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as handle:
            template = env.from_string(handle.read())
        variables = conversation(fixture, True)
        try:
            template.render(**variables)
        except Exception:
            variables = conversation(fixture, False)
            try:
                template.render(**variables)
            except Exception as exc:
                print(f"skipping {name}: {exc}", file=sys.stderr)
                continue
        timer = timeit.Timer(lambda: template.render(**variables))
        loops, _ = timer.autorange()
        best = min(timer.repeat(repeat=5, number=loops)) / loops
        results[name[:-len(".jinja")]] = best * 1e6
    return results


def ours(binary, kind, best_of):
    command = [binary, "--benchmark_format=json", f"--benchmark_filter=^{kind}/"]
    if best_of > 1:
        command.append(f"--benchmark_repetitions={best_of}")
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b["name"].split("/", 1)[1]
        times[name] = min(times.get(name, b["real_time"]), b["real_time"])
    return times


def main():
    binary = sys.argv[1]
    best_of = int(sys.argv[sys.argv.index("--best-of") + 1]) if "--best-of" in sys.argv else 1
    with open(os.path.join(DATA, "chat.json"), encoding="utf-8") as handle:
        fixture = json.load(handle)
    native = ours(binary, "render", best_of)
    prepared = ours(binary, "render_values", best_of)
    reference = jinja2_times(fixture)
    print("| template | Jinja2 (µs) | ours from JSON (µs) | speed-up | ours from values (µs) | speed-up |")
    print("|---|---:|---:|---:|---:|---:|")
    ratios, prepared_ratios = [], []
    for name in sorted(reference):
        ratio = reference[name] / native[name]
        prepared_ratio = reference[name] / prepared[name]
        ratios.append(ratio)
        prepared_ratios.append(prepared_ratio)
        print(f"| {name} | {reference[name]:.1f} | {native[name]:.1f} | {ratio:.1f}x | {prepared[name]:.1f} | "
              f"{prepared_ratio:.1f}x |")
    for label, values in (("from JSON", ratios), ("from values", prepared_ratios)):
        values.sort()
        print(f"\n{label}: median speed-up {values[len(values) // 2]:.1f}x, lowest {values[0]:.1f}x, "
              f"highest {values[-1]:.1f}x")


if __name__ == "__main__":
    main()
