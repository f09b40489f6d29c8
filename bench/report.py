#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's JSON output into the README's tables and the plot's data.

The systems, counts and patterns are read from the results, so the benchmark
alone says what was measured.

usage: report.py RESULTS.json [MORE.json ...] TABLES.md PLOT.dat
"""
import datetime
import json
import os
import platform
import subprocess
import sys

OPS = [("set_delete", "set+delete"), ("set", "set"), ("delete", "delete")]
US = "wakeq"
SPACED = {"wakeq": "dense", "wakeq_every_2nd": "every 2nd", "wakeq_every_1024th": "every 1,024th"}
OURS = set(SPACED) | {"wakeq_cancel"}


def load(paths):
    """{(op, pattern, n, system[, threads]): result} from Google Benchmark's JSON files."""
    results = {}
    for b in (b for path in paths for b in json.load(open(path))["benchmarks"]):
        if b.get("error_occurred"):
            continue
        parts = b["name"].split("/")
        key = (parts[0], parts[1], int(parts[2]), parts[3])
        if parts[0] == "contention":
            key += (int(parts[4]),)
        results[key] = b
    return results


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def ordered(values, first=()):
    """Distinct values in first-seen order, those named in `first` ahead."""
    seen = [v for v in first if v in values]
    return seen + [v for v in dict.fromkeys(values) if v not in seen]


def keys(r, op):
    return [k for k in r if k[0] == op]


def ratio_tables(r):
    peers = ordered([k[3] for k in r if k[0] in dict(OPS) and k[3] not in OURS],
                    ["libevent_heap", "libevent_prealloc", "libuv", "floor"])
    out = ["| operation | delays | pending | wakeq ns | " + " | ".join(f"÷ {p}" for p in peers) + " |",
           "|---|---|---:|---:|" + "---:|" * len(peers)]
    for op, label in OPS:
        patterns = ordered([k[1] for k in keys(r, op)])
        for pattern in patterns:
            for n in sorted({k[2] for k in keys(r, op) if k[1] == pattern}):
                ours = r.get((op, pattern, n, US))
                if not ours:
                    continue
                cells = [f"{ns(ours) / ns(r[(op, pattern, n, p)]):.2f}" if (op, pattern, n, p) in r else "–"
                         for p in peers]
                out.append(f"| {label} | {pattern} | {n:,} | {ns(ours):.0f} | " + " | ".join(cells) + " |")
    return out


def delete_by_numbering(r):
    out = ["| pending | numbers | wakeq ns | ÷ libevent_heap |", "|---:|---|---:|---:|"]
    for n in sorted({k[2] for k in keys(r, "delete") if k[3] in SPACED and k[3] != US}):
        peer = r.get(("delete", "random", n, "libevent_heap"))
        for system, label in SPACED.items():
            b = r.get(("delete", "random", n, system))
            if b:
                ratio = f"{ns(b) / ns(peer):.2f}" if peer else "–"
                out.append(f"| {n:,} | {label} | {ns(b):.0f} | {ratio} |")
    return out


def cancel_against_delete(r):
    out = ["| operation | pending | delete ns | cancel ns | ÷ |", "|---|---:|---:|---:|---:|"]
    for op, label in OPS:
        for n in sorted({k[2] for k in keys(r, op) if k[3] == "wakeq_cancel"}):
            d, c = r.get((op, "random", n, US)), r.get((op, "random", n, "wakeq_cancel"))
            if d and c:
                out.append(f"| {label} | {n:,} | {ns(d):.0f} | {ns(c):.0f} | {ns(c) / ns(d):.2f} |")
    return out


def counter_table(r, op, first_column, counters):
    """One row per (count, system) of an op, a column per (counter, label, format)."""
    out = [f"| {first_column} | system | " + " | ".join(c[1] for c in counters) + " |",
           "|---:|---|" + "---:|" * len(counters)]
    for k in sorted(keys(r, op), key=lambda k: (k[2], k[4:] if len(k) > 4 else ())):
        b = r[k]
        first = f"{k[4]}" if len(k) > 4 else f"{k[2]:,}"
        out.append(f"| {first} | {k[3]} | " + " | ".join(fmt(b[c]) for c, _, fmt in counters) + " |")
    return out


def millions(v):
    return f"{v / 1e6:.2f} M/s"


def targets(r):
    def t(op, pattern, n, s):
        b = r.get((op, pattern, n, s))
        return ns(b) if b else float("nan")
    out = []
    for n in (1000000, 10000000):
        for system, label in SPACED.items():
            if ("delete", "random", n, system) in r:
                ratio = t("delete", "random", n, system) / t("delete", "random", n, "libevent_heap")
                out.append(f"- delete alone, random order, {n:,} pending, {label} numbers: "
                           f"{ratio:.2f}× libevent's delete (target ≤ 0.5)")
    def verdict(ok):
        return "met" if ok else "missed"
    for n, most in ((100, 1.5), (1000000, 1.0), (10000000, 1.0)):
        ratio = t("set_delete", "random", n, US) / t("set_delete", "random", n, "libevent_heap")
        uv = t("set_delete", "random", n, US) / t("set_delete", "random", n, "libuv")
        out.append(f"- set+delete, random delays, {n:,} pending: {ratio:.2f}× libevent's "
                   f"event_new+add+del+free (target ≤ {most}) — {verdict(ratio <= most)}; "
                   f"{uv:.2f}× libuv's start+stop" + (f" (target ≤ 1.5) — {verdict(uv <= 1.5)}" if n > 100 else ""))
    far = t("set_delete", "far", 1000000, US) / t("set_delete", "random", 1000000, US)
    out.append(f"- set+delete, far delays against near, 1,000,000 pending: {far:.2f}× (target ≤ 1.2) — {verdict(far <= 1.2)}")
    for k in keys(r, "crowd"):
        b = r[k]
        out.append(f"- 64 threads on 2 processors: one setting's wait {b['wait_p99_ms'] * 1e3:.2f} µs at the 99th percentile "
                   f"(target ≤ 20 ms) — {verdict(b['wait_p99_ms'] <= 20)}; a sleep and a 1-s timer at most "
                   f"{b['sleep_late_max_ms']:.0f} and {b['timer_late_max_ms']:.0f} ms after the start of their second "
                   f"(target ≤ 100) — {verdict(max(b['sleep_late_max_ms'], b['timer_late_max_ms']) <= 100)}; "
                   f"{b['pairs_per_s'] / 1e6:.2f} M pairs/s")
    lateness = {k[3]: r[k] for k in keys(r, "lateness")}
    if US in lateness and "time_lag" in lateness:
        ours, lag = lateness[US]["median_ms"], lateness["time_lag"]["median_ms"]
        out.append(f"- one timer's lateness, median: {ours:.2f} ms from the start of its second by CLOCK_REALTIME "
                   f"(target ≤ 2) — {'met' if ours <= 2 else 'missed'}; time(NULL) turns {lag:.2f} ms after it "
                   f"here, so {ours - lag:.2f} ms from the instant time(NULL) shows the second")
    threads = max((k[4] for k in keys(r, "contention")), default=None)
    if threads:
        ours = r[("contention", "random", 100000, US, threads)]["pairs_per_s"]
        peer = r[("contention", "random", 100000, "libevent_heap", threads)]["pairs_per_s"]
        out.append(f"- {threads} threads doing set+delete at 100,000 pending: {ours / peer:.2f}× the throughput "
                   f"of libevent on one locked base (target ≥ 1.0) — {verdict(ours / peer >= 1.0)}")
    for k in keys(r, "fill"):
        out.append(f"- slowest single setting during a fill to {k[2]:,}: "
                   f"{r[k]['slowest_setting_ms']:.2f} ms (target < 5)")
    b = r.get(("memory", "random", 1000000, US))
    if b:
        out.append(f"- heap per pending timer at 1,000,000: {b['heap_bytes_per_timer']:.0f} bytes (target ≤ 104), "
                   f"{b['peak_heap_bytes_per_timer']:.0f} at the peak of a resize (target ≤ 120)")
    b = r.get(("dispatch", "shared", 1000000, US))
    if b:
        out.append(f"- dispatch of 1,000,000 timers due together: {b['callbacks_per_s'] / 1e6:.1f} million "
                   "callbacks per second from the due instant (target ≥ 15)")
    return out


def plot_data(r):
    """One block per delay pattern: a header row, then pending count and ns per set+delete pair."""
    lines = []
    # The same columns in every block, so that each system keeps its colour.
    systems = ordered([k[3] for k in keys(r, "set_delete")], [US, "libevent_heap", "libevent_prealloc", "libuv", "floor"])
    for pattern in ordered([k[1] for k in keys(r, "set_delete")]):
        lines.append("pending " + " ".join(systems))
        for n in sorted({k[2] for k in keys(r, "set_delete") if k[1] == pattern}):
            row = [str(n)]
            for s in systems:
                b = r.get(("set_delete", pattern, n, s))
                row.append(f"{ns(b):.1f}" if b else "NaN")
            lines.append(" ".join(row))
        lines += ["", ""]
    return lines


def header(results):
    """What was measured where: the title, the date, the commit and the machine."""
    context = json.load(open(results)).get("context", {})
    commit = os.environ.get("WAKEQ_BENCH_COMMIT")  # what bench/run.sh built and measured
    if not commit:
        try:
            commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                    check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            commit = "unknown"
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    date = context.get("date", datetime.date.today().isoformat())[:10]
    return ["# libwakeq against its peers", "",
            f"Measured {date} on commit {commit}, by `bench/run.sh`, in one process: "
            f"{context.get('num_cpus', os.cpu_count())} × {cpu}, Linux {platform.release()}. "
            "The machine is shared; compare ratios within this run.", "",
            "![set+delete cost against pending timers](benchmark.png)", ""]


def main():
    results, tables, plot = sys.argv[1:-2], sys.argv[-2], sys.argv[-1]
    r = load(results)
    text = (header(results[0]) + ["### Targets", ""] + targets(r) +
            ["", "### Cost ratios: wakeq's time divided by each peer's", ""] + ratio_tables(r) +
            ["", "### Delete alone by numbering", ""] + delete_by_numbering(r) +
            ["", "### Cancel (thread_canceltimer64, by handle) against delete", ""] + cancel_against_delete(r) +
            ["", "### Dispatch, from the moment it begins to the last callback", ""] +
            counter_table(r, "dispatch", "timers due together", [("callbacks_per_s", "callbacks", millions)]) +
            ["", "### Lateness of one timer at a time, from the start of its second", ""] +
            counter_table(r, "lateness", "samples", [(c, c.replace("_ms", ""), lambda v: f"{v:.2f} ms")
                                                     for c in ("median_ms", "p99_ms", "max_ms")]) +
            ["", "### A crowd: 64 threads doing set+delete on 2 processors", ""] +
            counter_table(r, "crowd", "pending", [
                ("pairs_per_s", "pairs", millions),
                ("wait_p99_ms", "one setting's wait, p99", lambda v: f"{v * 1e3:.2f} µs"),
                ("wait_max_ms", "max", lambda v: f"{v:.1f} ms"),
                ("sleep_late_max_ms", "a sleep, latest", lambda v: f"{v:.1f} ms"),
                ("timer_late_max_ms", "a 1-s timer, latest", lambda v: f"{v:.1f} ms")]) +
            ["", "### Contention: set+delete pairs at 100,000 pending", ""] +
            counter_table(r, "contention", "threads", [("pairs_per_s", "pairs, all threads", millions)]) +
            ["", "### thread_settimer from another thread while 1,000,000 timers are dispatched", ""] +
            counter_table(r, "settime_during_dispatch", "timers due", [
                (c, c.replace("_us", ""), lambda v: f"{v:.1f} µs") for c in ("median_us", "p99_us", "p999_us", "max_us")]) +
            ["", "### Fill", ""] +
            counter_table(r, "fill", "pending", [("slowest_setting_ms", "slowest setting", lambda v: f"{v:.2f} ms")]) +
            ["", "### Heap per pending timer", ""] +
            counter_table(r, "memory", "pending", [("heap_bytes_per_timer", "steady", lambda v: f"{v:.0f} bytes"),
                                                   ("peak_heap_bytes_per_timer", "peak on the way",
                                                    lambda v: f"{v:.0f} bytes")]))
    open(tables, "w").write("\n".join(text) + "\n")
    open(plot, "w").write("\n".join(plot_data(r)) + "\n")


if __name__ == "__main__":
    main()
