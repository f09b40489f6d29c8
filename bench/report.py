#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's JSON output into the README's tables and the plot's data.

usage: report.py RESULTS.json TABLES.md PLOT.dat
"""
import json
import sys

PEERS = ["floor", "libevent_heap", "libevent_common", "libuv", "posix_timer"]
COUNTS = [1, 100, 10000, 100000, 1000000]
OPS = [("set_delete", "set+delete"), ("set", "set"), ("delete", "delete")]


def load(path):
    """{(op, pattern, n, system): result} from Google Benchmark's JSON."""
    results = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        op, pattern, n, system = b["name"].split("/")[:4]
        results[(op, pattern, int(n), system)] = b
    return results


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def ratio_tables(r):
    out = ["| operation | delays | pending | wakeq ns | " +
           " | ".join(f"÷ {p}" for p in PEERS) + " |",
           "|---|---|---:|---:|" + "---:|" * len(PEERS)]
    for op, label in OPS:
        for pattern in ("random", "shared"):
            for n in COUNTS:
                ours = r.get((op, pattern, n, "wakeq"))
                if not ours:
                    continue
                cells = []
                for p in PEERS:
                    peer = r.get((op, pattern, n, p))
                    cells.append(f"{ns(ours) / ns(peer):.2f}" if peer else "–")
                out.append(f"| {label} | {pattern} | {n:,} | {ns(ours):.0f} | " + " | ".join(cells) + " |")
    return out


def counter_table(r, first_column, op, pattern, counts, counter, fmt):
    """Rows of a counter that wakeq, libevent's heap and libuv each report."""
    systems = ["wakeq", "libevent_heap", "libuv"]
    out = [f"| {first_column} | " + " | ".join(systems) + " |", "|---:|" + "---:|" * len(systems)]
    for n in counts:
        cells = []
        for s in systems:
            b = r.get((op, pattern, n, s))
            cells.append(fmt(b[counter]) if b else "–")
        out.append(f"| {n:,} | " + " | ".join(cells) + " |")
    return out


def dispatch_table(r):
    return counter_table(r, "timers due together", "dispatch", "shared", (10000, 1000000),
                         "callbacks_per_s", lambda v: f"{v / 1e6:.1f} M/s")


def memory_table(r):
    return counter_table(r, "pending timers", "memory", "random", (1000000,),
                         "heap_bytes_per_timer", lambda v: f"{v:.0f} bytes")


def targets(r):
    def t(op, pattern, n, s):
        b = r.get((op, pattern, n, s))
        return ns(b) if b else float("nan")
    out = []
    for pattern in ("random", "shared"):
        big, small, floor = (t("set_delete", pattern, 1000000, "wakeq"), t("set_delete", pattern, 100, "wakeq"),
                             t("set_delete", pattern, 1000000, "floor"))
        out.append(f"- set+delete, {pattern} delays, 1,000,000 pending: {big / small:.2f}× its cost at 100 "
                   f"(target ≤ 1.5), {big / floor:.2f}× the floor (target ≤ 1.3)")
        worst = max(t("delete", pattern, n, "wakeq") / t("delete", pattern, n, "libevent_heap") for n in COUNTS[1:])
        out.append(f"- delete alone, {pattern} delays: at worst {worst:.2f}× libevent's delete (target ≤ 1)")
    for n in (10000, 1000000):
        b = r.get(("dispatch", "shared", n, "wakeq"))
        if b:
            out.append(f"- dispatch of {n:,} timers due together: {b['callbacks_per_s'] / 1e6:.1f} million "
                       "callbacks per second (target ≥ 10)")
    return out


def plot_data(r):
    """One block per delay pattern; rows of pending count and ns per set+delete pair."""
    systems = ["wakeq", "floor", "libevent_heap", "libevent_common", "libuv", "posix_timer"]
    lines = []
    for pattern in ("random", "shared"):
        lines.append(f"# {pattern}: pending " + " ".join(systems))
        for n in COUNTS:
            row = [str(n)]
            for s in systems:
                b = r.get(("set_delete", pattern, n, s))
                row.append(f"{ns(b):.1f}" if b else "NaN")
            lines.append(" ".join(row))
        lines += ["", ""]
    return lines


def main():
    results, tables, plot = sys.argv[1:4]
    r = load(results)
    text = (["### Targets", ""] + targets(r) +
            ["", "### Cost ratios: wakeq's time divided by each peer's", ""] + ratio_tables(r) +
            ["", "### Dispatch", ""] + dispatch_table(r) +
            ["", "### Heap per pending timer", ""] + memory_table(r))
    open(tables, "w").write("\n".join(text) + "\n")
    open(plot, "w").write("\n".join(plot_data(r)) + "\n")


if __name__ == "__main__":
    main()
