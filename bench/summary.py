#!/usr/bin/env python3
"""Prints the figures in the JSON files scripts/bench leaves in its build folder (Google
Benchmark's --benchmark_out files and reference_stack.json): one Markdown table of every
benchmark, then one table of the goals' figures with the reference's beside ours.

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
                           ("with_connect_p50_ms", "with connect p50"), ("first_connect_p50_ms", "first connect p50"),
                           ("server_cpu_ms_per_request", "server CPU ms/request"),
                           ("window_end", "window"), ("rss_KiB_per_request", "RSS KiB/request"), ("runq_wait_per_cpu", "runq wait/CPU")):
            if key in bench:
                extra.append(f"{label} {fmt(bench[key])}")
        if p50 is None and "MiB/s" not in bench and bench.get("time_unit"):
            extra.insert(0, f"time {fmt(bench['real_time'])} {bench['time_unit']}")
        rate = bench.get("items_per_second")
        yield [short_name(bench["name"]), latency, fmt(bench.get("MiB/s")),
               fmt(rate, 0) if rate is not None and ("SmallGet" in bench["name"] or "Load" in bench["name"]) else "",
               fmt(bench.get("cpu_ms_per_MiB"), 1), ", ".join(extra)]


def reference_rows(path):
    with open(path) as f:
        data = json.load(f)
    le = data["link_establishment_ms"]
    yield [f"Reference {data['reference_version']}/LinkEstablishment/TwoProcess",
           f"{fmt(le['p50'])} / {fmt(le['p99'])}", "", "", "", f"n={le['n']}"]
    for key in ("small_get", "load"):
        if key in data:
            total = data[key]["total_ms"]
            note = f"n={total['n']}"
            if key == "load":
                note += (f", {data[key]['requests_per_s']:.0f} requests/s, server CPU "
                         f"{data[key]['server_cpu_ms_per_request']:.2f} ms per request")
            yield [f"Reference {data['reference_version']}/{key}", f"{fmt(total['p50'])} / {fmt(total['p99'])}",
                   "", "", "", note]
    for key, value in data.items():
        if key.startswith("stream0_"):
            note = f"{value['bytes'] >> 10} KiB"
            if not value["complete"]:
                note += f", stalled: {value['received']} bytes in {value['seconds']:.0f} s"
            yield [f"Reference {data['reference_version']}/{key}", "", fmt(value["MiB_per_s"], 3),
                   "", "", note]


def load_benchmarks(folder):
    """{short name: benchmark} of every *_bench.json, errors left out."""
    found = {}
    for path in sorted(glob.glob(os.path.join(folder, "*_bench.json"))):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for bench in data.get("benchmarks", []):
            if not bench.get("error_occurred"):
                found[short_name(bench["name"])] = bench
    return found


def mb_per_s(mib_per_s):
    return None if mib_per_s is None else mib_per_s * (1 << 20) / 1e6


def times(ours, theirs, higher_is_better):
    """How many times better ours is than theirs, as text."""
    if not ours or not theirs:
        return ""
    return f"{(ours / theirs if higher_is_better else theirs / ours):.1f}x"


def goal_rows(benches, reference):
    """Rows of the goals table: what, ours, the reference's, ours against it, the goal."""
    ref = reference or {}
    na = "n/a (see bench/README.md)"

    def counter(name, key):
        return benches.get(name, {}).get(key)

    def pair(a, b, unit="ms", digits=2):
        return f"{fmt(a, digits)} / {fmt(b, digits)} {unit}" if a is not None and b is not None else ""

    get = "Programs/SmallGet"
    whole, connect, request = (counter(get, k) for k in ("p50_ms", "connect_p50_ms", "request_p50_ms"))
    ref_get = ref.get("small_get")
    ref_whole = ref_get["total_ms"]["p50"] if ref_get else None
    ours = f"{fmt(whole)} ms (connect {fmt(connect)} + request {fmt(request)})" if whole else ""
    theirs = (f"{fmt(ref_whole)} ms (connect {fmt(ref_get['connect_ms']['p50'])} + request "
              f"{fmt(ref_get['request_ms']['p50'])})") if ref_get else ""
    yield ["small GET, fresh link, warm process, p50", ours, theirs, times(whole, ref_whole, False),
           "10x the reference; about 1.2 ms"]

    first = counter(get, "first_connect_p50_ms")
    ratio = counter(get, "first_to_later_connect")
    ours = f"{fmt(first)} vs {fmt(connect)} ms ({fmt(ratio, 1)}x)" if first else ""
    theirs = ""
    if ref_get:
        ref_first, ref_later = ref_get["first_connect_ms"]["p50"], ref_get["connect_ms"]["p50"]
        theirs = f"{fmt(ref_first)} vs {fmt(ref_later)} ms ({fmt(ref_first / ref_later, 1)}x)"
    yield ["a process's first connect vs a later one, p50", ours, theirs,
           times(first, ref_get and ref_get["first_connect_ms"]["p50"], False), "first within 2x of later"]

    for kib in (1024, 8192):
        up = mb_per_s(counter(f"Stream0/TwoProcess/KiB:{kib}/text:0/download:0", "MiB/s"))
        down = mb_per_s(counter(f"Stream0/TwoProcess/KiB:{kib}/text:0/download:1", "MiB/s"))
        ref_up, ref_down = (ref.get(f"stream0_{d}_nocomp_{kib}KiB") for d in ("upload", "download"))

        def ref_rate(value):
            if not value:
                return None
            return mb_per_s(value["MiB_per_s"])

        theirs = pair(ref_rate(ref_up), ref_rate(ref_down), "MB/s", 3)
        if theirs:
            theirs += " (compression tries off)"
            if not (ref_up["complete"] and ref_down["complete"]):
                theirs += ", stalled"
        ratio = ""
        if theirs and up and down:
            ratio = f"{times(up, ref_rate(ref_up), True)} / {times(down, ref_rate(ref_down), True)}"
        yield [f"stream, {kib >> 10} MiB random, two processes, up / down", pair(up, down, "MB/s", 1),
               theirs, ratio, "70 MB/s"]
    default = ref.get("stream0_download_random_256KiB")
    if default:
        yield ["stream, 256 KiB random, down, reference's default writer", "", f"{fmt(mb_per_s(default['MiB_per_s']), 3)} MB/s", "", ""]

    load = "Programs/Load/clients:50"
    ref_load = ref.get("load")
    rate = counter(load, "items_per_second")
    yield ["50 clients at once, fresh links: requests/s", fmt(rate, 0),
           fmt(ref_load["requests_per_s"], 0) if ref_load else "", times(rate, ref_load and ref_load["requests_per_s"], True),
           "2,500 requests/s"]
    yield ["50 clients at once: latency p50 / p99", pair(counter(load, "p50_ms"), counter(load, "p99_ms"), "ms", 1),
           pair(ref_load["total_ms"]["p50"], ref_load["total_ms"]["p99"], "ms", 1) if ref_load else "", "", ""]
    cpu = counter(load, "server_cpu_ms_per_request")
    busy = counter(load, "server_cpus_busy")
    yield ["50 clients at once: server CPU per request", f"{fmt(cpu)} ms ({fmt(busy)} CPUs busy)" if cpu else "",
           f"{fmt(ref_load['server_cpu_ms_per_request'])} ms ({fmt(ref_load['server_cpus_busy'])} CPUs busy)" if ref_load else "",
           times(cpu, ref_load and ref_load["server_cpu_ms_per_request"], False), "1 ms"]

    memory = [counter(f"Server/SmallGet/Memory/requests:{n}", "rss_KiB_per_request") for n in (10, 1000, 10000)]
    yield ["resident memory kept per request after 10 / 1,000 / 10,000 requests",
           " / ".join(fmt(m) for m in memory) + " KiB" if all(m is not None for m in memory) else "", na, "", "flat"]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    rows = []
    for path in sorted(glob.glob(os.path.join(folder, "*_bench.json"))):
        rows.extend(rows_of(path))
    reference = os.path.join(folder, "reference_stack.json")
    if os.path.exists(reference):
        rows.extend(reference_rows(reference))
    print_table(["benchmark", "median / p99 ms", "MiB/s", "req/s", "CPU ms/MiB", "notes"], rows)
    reference_data = None
    if os.path.exists(reference):
        with open(reference) as f:
            reference_data = json.load(f)
    version = reference_data.get("reference_version", "?") if reference_data else "not run"
    print()
    print(f"Goals, medians (MB/s: 10^6 bytes per second; reference: {version}):")
    print()
    print_table(["figure", "plovix", "reference", "plovix against reference", "goal"],
                goal_rows(load_benchmarks(folder), reference_data))


def print_table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
