#!/usr/bin/env python3
"""Prints one Markdown table of the figures in the JSON files scripts/bench leaves in its
build folder (Google Benchmark's --benchmark_out files and reference_stack.json).

    python3 bench/summary.py build/bench
"""
import glob
import json
import os
import re
import sys


def short_name(name):
    name = re.sub(r"/iterations:\d+", "", name)
    return name.replace("/manual_time", "").replace("/real_time", "")


def fmt(value, digits=2):
    return "" if value is None else f"{value:.{digits}f}"


def rows_of(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return  # a run that matched no benchmark leaves an empty file
    for bench in data.get("benchmarks", []):
        if bench.get("error_occurred"):
            yield [short_name(bench["name"]), "error: " + bench.get("error_message", ""), "", "", "", ""]
            continue
        p50, p99 = bench.get("p50_ms"), bench.get("p99_ms")
        latency = f"{fmt(p50)} / {fmt(p99)}" if p50 is not None else ""
        extra = []
        for key, label in (("min_ms", "min"), ("request_p50_ms", "request p50"), ("connect_p50_ms", "connect p50"),
                           ("with_connect_p50_ms", "with connect p50"),
                           ("window_end", "window"), ("rss_KiB_per_request", "RSS KiB/request"), ("runq_wait_per_cpu", "runq wait/CPU")):
            if key in bench:
                extra.append(f"{label} {fmt(bench[key])}")
        if p50 is None and "MiB/s" not in bench and bench.get("time_unit"):
            extra.insert(0, f"time {fmt(bench['real_time'])} {bench['time_unit']}")
        rate = bench.get("items_per_second")
        yield [short_name(bench["name"]), latency, fmt(bench.get("MiB/s")),
               fmt(rate, 0) if rate is not None and "SmallGet" in bench["name"] else "",
               fmt(bench.get("cpu_ms_per_MiB"), 1), ", ".join(extra)]


def reference_rows(path):
    with open(path) as f:
        data = json.load(f)
    le = data["link_establishment_ms"]
    yield [f"Reference {data['reference_version']}/LinkEstablishment/TwoProcess",
           f"{fmt(le['p50'])} / {fmt(le['p99'])}", "", "", "", f"n={le['n']}"]
    for key, value in data.items():
        if key.startswith("stream0_"):
            note = f"{value['bytes'] >> 10} KiB"
            if not value["complete"]:
                note += f", stalled: {value['received']} bytes in {value['seconds']:.0f} s"
            yield [f"Reference {data['reference_version']}/{key}", "", fmt(value["MiB_per_s"], 3),
                   "", "", note]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    rows = []
    for path in sorted(glob.glob(os.path.join(folder, "*_bench.json"))):
        rows.extend(rows_of(path))
    reference = os.path.join(folder, "reference_stack.json")
    if os.path.exists(reference):
        rows.extend(reference_rows(reference))
    header = ["benchmark", "median / p99 ms", "MiB/s", "req/s", "CPU ms/MiB", "notes"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
