#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's JSON output into docs/benchmark.md's tables and the plot's data.

The systems, counts and patterns are read from the results, so the benchmark
alone says what was measured.  Each file is one round of the benchmark, all
systems side by side; a figure is the best and the median of its rounds,
with their range beside them, and a ratio is taken within each round before
the best and the median are chosen.  A target is judged on the median round.
A file whose name begins with "crowd-" holds the crowd run on the processors
its name gives after the dash (crowd-all.1.json, crowd-two.1.json).

usage: report.py RESULTS.json [MORE.json ...] TABLES.md PLOT.dat
"""
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

OPS = [("set_delete", "set+delete"), ("set", "set"), ("delete", "delete")]
US = "wakeq"
SPACED = {"wakeq": "dense", "wakeq_every_2nd": "every 2nd", "wakeq_every_1024th": "every 1,024th"}
OURS = set(SPACED) | {"wakeq_cancel"}


def load(paths):
    """{(op, pattern, n, system[, threads[, processors]]): [result of each round]} from
    Google Benchmark's JSON files."""
    results = {}
    for path in paths:
        name = os.path.basename(path)
        cpus = name[len("crowd-"):].split(".")[0] if name.startswith("crowd-") else None
        for b in json.load(open(path))["benchmarks"]:
            if b.get("error_occurred") or b.get("run_type") == "aggregate":
                continue
            parts = b["name"].split("/")
            key = (parts[0], parts[1], int(parts[2]), parts[3])
            if parts[0] in ("contention", "crowd"):
                key += (int(parts[4]),)
            elif parts[0] == "open_loop":
                key += (parts[4],)
            if cpus:
                key += (cpus,)
            results.setdefault(key, []).append(b)
    return results


def ns_of(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def ns(rounds):
    """The best time of the rounds."""
    return min(ns_of(b) for b in rounds)


def best(values, higher=False):
    return max(values) if higher else min(values)


def median(values):
    return statistics.median(list(values))


def figure(values, fmt, higher=False):
    """The best and the median of the rounds, and their range, when there are several."""
    values = list(values)
    if not values:
        return "–"
    shown = [fmt(v) for v in (best(values, higher), median(values), min(values), max(values))]
    if len(values) == 1:
        return shown[0]
    numbers = [t.split(" ", 1)[0] for t in shown]
    units = {t.split(" ", 1)[1] if " " in t else "" for t in shown}
    if len(units) != 1:
        return f"{shown[0]} / {shown[1]} ({shown[2]}–{shown[3]})"
    unit = units.pop()
    unit = f" {unit}" if unit else ""
    return f"{numbers[0]} / {numbers[1]} ({numbers[2]}–{numbers[3]}){unit}"


def counter(rounds, name):
    return [b[name] for b in rounds if name in b]


def ratios(a, b, of=ns_of):
    """a ÷ b within each round."""
    return [of(x) / of(y) for x, y in zip(a, b)]


def ordered(values, first=()):
    """Distinct values in first-seen order, those named in `first` ahead."""
    seen = [v for v in first if v in values]
    return seen + [v for v in dict.fromkeys(values) if v not in seen]


def keys(r, op):
    return [k for k in r if k[0] == op]


def f0(v):
    return f"{v:.0f}"


def f2(v):
    return f"{v:.2f}"


def ratio_tables(r):
    peers = ordered([k[3] for k in r if k[0] in dict(OPS) and k[3] not in OURS],
                    ["libevent_heap", "libevent_prealloc", "libuv", "floor"])
    out = ["| operation | delays | pending | wakeq ns | " + " | ".join(f"÷ {p}" for p in peers) + " |",
           "|---|---|---:|---:|" + "---:|" * len(peers)]
    for op, label in OPS:
        for pattern in ordered([k[1] for k in keys(r, op)]):
            for n in sorted({k[2] for k in keys(r, op) if k[1] == pattern}):
                ours = r.get((op, pattern, n, US))
                if not ours:
                    continue
                cells = [figure(ratios(ours, r[(op, pattern, n, p)]), f2) if (op, pattern, n, p) in r else "–"
                         for p in peers]
                out.append(f"| {label} | {pattern} | {n:,} | {figure(map(ns_of, ours), f0)} | " + " | ".join(cells) + " |")
    return out


def delete_by_numbering(r):
    out = ["| pending | numbers | wakeq ns | ÷ libevent_heap |", "|---:|---|---:|---:|"]
    for n in sorted({k[2] for k in keys(r, "delete") if k[3] in SPACED and k[3] != US}):
        peer = r.get(("delete", "random", n, "libevent_heap"))
        for system, label in SPACED.items():
            b = r.get(("delete", "random", n, system))
            if b:
                ratio = figure(ratios(b, peer), f2) if peer else "–"
                out.append(f"| {n:,} | {label} | {figure(map(ns_of, b), f0)} | {ratio} |")
    return out


def cancel_against_delete(r):
    out = ["| operation | pending | delete ns | cancel ns | ÷ |", "|---|---:|---:|---:|---:|"]
    for op, label in OPS:
        for n in sorted({k[2] for k in keys(r, op) if k[3] == "wakeq_cancel"}):
            d, c = r.get((op, "random", n, US)), r.get((op, "random", n, "wakeq_cancel"))
            if d and c:
                out.append(f"| {label} | {n:,} | {figure(map(ns_of, d), f0)} | {figure(map(ns_of, c), f0)} | "
                           f"{figure(ratios(c, d), f2)} |")
    return out


def reset_table(r):
    out = ["| pending | system | ns per reset |", "|---:|---|---:|"]
    for k in sorted(keys(r, "reset"), key=lambda k: k[2]):
        out.append(f"| {k[2]:,} | {k[3]} | {figure(map(ns_of, r[k]), f0)} |")
    return out


def counter_table(r, op, first_column, counters):
    """One row per (count, system[, processors]) of an op, a column per (counter, label, format, higher is
    better)."""
    tagged = any(len(k) > 5 for k in keys(r, op))
    out = [f"| {first_column} | " + ("processors | " if tagged else "") + "system | " +
           " | ".join(c[1] for c in counters) + " |",
           "|---:|" + ("---|" if tagged else "") + "---|" + "---:|" * len(counters)]
    for k in sorted(keys(r, op), key=lambda k: (k[5:], k[4] if len(k) > 4 else k[2], k[2])):
        rounds = r[k]
        first = f"{k[4]}" if len(k) > 4 else f"{k[2]:,}"
        cells = [figure(counter(rounds, c), fmt, higher) if counter(rounds, c) else "–"
                 for c, _, fmt, higher in counters]
        out.append(f"| {first} | " + (f"{k[5]} | " if tagged else "") + f"{k[3]} | " + " | ".join(cells) + " |")
    return out


def millions(v):
    return f"{v / 1e6:.2f} M/s"


def ms(v):
    return f"{v:.1f} ms"


def verdict(ok):
    return "met" if ok else "missed"


def one_thread_targets(r):
    out = []
    for n in (1000000, 10000000):
        for system, label in SPACED.items():
            if ("delete", "random", n, system) in r:
                q = ratios(r[("delete", "random", n, system)], r[("delete", "random", n, "libevent_heap")])
                out.append(f"- delete alone, random order, {n:,} pending, {label} numbers: "
                           f"{figure(q, f2)}× libevent's delete (target ≤ 0.5)")
    for n, most in ((100, 1.0), (1000000, 0.85), (10000000, 0.85)):
        ours = r.get(("set_delete", "random", n, US))
        if not ours:
            continue
        q = ratios(ours, r[("set_delete", "random", n, "libevent_heap")])
        uv = ratios(ours, r[("set_delete", "random", n, "libuv")])
        out.append(f"- set+delete, random delays, {n:,} pending: {figure(q, f2)}× libevent's "
                   f"event_new+add+del+free (target ≤ {most}) — {verdict(median(q) <= most)}; "
                   f"{figure(uv, f2)}× libuv's start+stop")
    far, near = r.get(("set_delete", "far", 1000000, US)), r.get(("set_delete", "random", 1000000, US))
    if far and near:
        q = ratios(far, near)
        out.append(f"- set+delete, far delays against near, 1,000,000 pending: {figure(q, f2)}× "
                   f"(target ≤ 1.2) — {verdict(median(q) <= 1.2)}")
    return out


def many_thread_targets(r):
    out = []
    for threads in sorted({k[4] for k in keys(r, "contention")}):
        ours = r.get(("contention", "random", 100000, US, threads))
        peer = r.get(("contention", "random", 100000, "libevent_heap", threads))
        if not (ours and peer):
            continue
        q = ratios(ours, peer, of=lambda b: b["pairs_per_s"])
        spread = counter(ours, "min_over_max")
        line = (f"- {threads} thread{'s' if threads > 1 else ''} doing set+delete at 100,000 pending: {figure(q, f2, True)}× the pairs "
                f"of libevent on one locked base (target ≥ 1.0) — {verdict(median(q) >= 1.0)}")
        if threads > 1:
            line += f"; fewest ÷ most pairs of a thread {figure(spread, f2, True)}"
        if threads == 16:
            line += f" (target ≥ 0.5) — {verdict(median(spread) >= 0.5)}"
        out.append(line)
    for cpus in ("all", "two"):
        ours = r.get(("crowd", "random", 100000, US, 64, cpus))
        peer = r.get(("crowd", "random", 100000, "libevent_heap", 64, cpus))
        if not (ours and peer):
            continue
        peer_late = median(counter(peer, "timer_max_ms"))
        timers, sleeps = counter(ours, "timer_max_ms"), counter(ours, "sleep_max_ms")
        q = ratios(ours, peer, of=lambda b: b["pairs_per_s"])
        turn = counter(ours, "turn_max_ms")
        out.append(f"- 64 setters on {cpus} processors: a 1-s timer at most {figure(timers, ms)} and a sleep at most "
                   f"{figure(sleeps, ms)} after its second begins, against libevent's timers' "
                   f"{figure(counter(peer, 'timer_max_ms'), ms)} (target: no later) — "
                   f"{verdict(max(median(timers), median(sleeps)) <= peer_late)}; time(NULL), libwakeq's clock, showed "
                   f"the second at most {figure(turn, ms)} after it began; {figure(q, f2, True)}× libevent's "
                   f"pairs (target ≥ 2) — {verdict(median(q) >= 2)}")
    return out


def other_targets(r):
    out = []
    lateness = {k[3]: r[k] for k in keys(r, "lateness")}
    if US in lateness and "time_lag" in lateness:
        ours, lag = counter(lateness[US], "median_ms"), counter(lateness["time_lag"], "median_ms")
        out.append(f"- one timer's lateness, median: {figure(ours, f2)} ms from the start of its second by "
                   f"CLOCK_REALTIME; time(NULL) turns {figure(lag, f2)} ms after it here")
    for k in keys(r, "fill"):
        out.append(f"- slowest single setting during a fill to {k[2]:,}: "
                   f"{figure(counter(r[k], 'slowest_setting_ms'), f2)} ms (target < 5)")
    b = r.get(("memory", "random", 1000000, US))
    if b:
        out.append(f"- heap per pending timer at 1,000,000: {figure(counter(b, 'heap_bytes_per_timer'), f0)} bytes "
                   f"(target ≤ 104), {figure(counter(b, 'peak_heap_bytes_per_timer'), f0)} at the peak of a resize "
                   "(target ≤ 120)")
    b = r.get(("dispatch", "shared", 1000000, US))
    if b:
        out.append(f"- dispatch of 1,000,000 timers due together: "
                   f"{figure(counter(b, 'callbacks_per_s'), lambda v: f'{v / 1e6:.1f}', True)} million "
                   "callbacks per second from the due instant (target ≥ 15)")
    return out


def plot_data(r):
    """One block per delay pattern: a header row, then pending count and the best ns per set+delete pair."""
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


def header(results, rounds):
    """What was measured where: the title, the date, the commit, the machine and the rounds."""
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
            f"Measured {date} on commit {commit}, by `bench/run.sh`: "
            f"{context.get('num_cpus', os.cpu_count())} × {cpu}, Linux {platform.release()}. "
            f"Each figure is the best / the median of {rounds} rounds, with the range of the rounds in brackets; "
            "in each round every system ran the same pattern one after another, in one process, and a ratio is "
            "taken within a round; a target is judged on the median round. The machine is shared; compare ratios, "
            "not times across runs.", "",
            "![set+delete cost against pending timers](benchmark.png)", ""]


LATE = [("timer_median_ms", "1-s timer, median", ms, False), ("timer_max_ms", "latest", ms, False),
        ("sleep_median_ms", "thread_sleep(1), median", ms, False), ("sleep_max_ms", "latest", ms, False),
        ("kernel_median_ms", "clock_nanosleep, median", ms, False), ("kernel_max_ms", "latest", ms, False),
        ("turn_max_ms", "time() turned, latest", ms, False)]


def main():
    results, tables, plot = sys.argv[1:-2], sys.argv[-2], sys.argv[-1]
    r = load(results)
    rounds = len([p for p in results if not os.path.basename(p).startswith("crowd-")])
    text = (header(results[0], rounds) + ["### Targets", ""] + one_thread_targets(r) + many_thread_targets(r) +
            other_targets(r) +
            ["", "### Cost ratios: wakeq's time divided by each peer's", ""] + ratio_tables(r) +
            ["", "### Delete alone by numbering", ""] + delete_by_numbering(r) +
            ["", "### Cancel (thread_canceltimer64, by handle) against delete", ""] + cancel_against_delete(r) +
            ["", "### Reset: moving a pending timer", ""] + reset_table(r) +
            ["", "### Many threads: set+delete pairs at 100,000 pending", ""] +
            counter_table(r, "contention", "threads", [("pairs_per_s", "pairs, all threads", millions, True),
                                                       ("min_over_max", "fewest ÷ most of a thread", f2, True)]) +
            ["", "### Open loop: threads each starting a set+delete pair at planned instants, at 100,000 pending",
             "", "T threads × a mean interval between one thread's pairs; each pair timed from its planned start.", ""] +
            counter_table(r, "open_loop", "threads × interval", [
                (c, w, lambda v: f"{v:.1f} µs", False)
                for c, w in (("p50_us", "p50"), ("p99_us", "p99"), ("p999_us", "p99.9"), ("p9999_us", "p99.99"),
                             ("max_us", "max"))]) +
            ["", "### A crowd: setters at 100,000 pending while timers fall due, how late each ends after its "
                 "second begins", ""] +
            counter_table(r, "crowd", "setters", [("pairs_per_s", "pairs", millions, True),
                                                  ("min_over_max", "fewest ÷ most", f2, True)] + LATE) +
            ["", "### Dispatch, from the moment it begins to the last callback", ""] +
            counter_table(r, "dispatch", "timers due together", [("callbacks_per_s", "callbacks", millions, True)]) +
            ["", "### Lateness of one timer at a time, from the start of its second", ""] +
            counter_table(r, "lateness", "samples", [(c, c.replace("_ms", ""), lambda v: f"{v:.2f} ms", False)
                                                     for c in ("median_ms", "p99_ms", "max_ms")]) +
            ["", "### thread_settimer from another thread while 1,000,000 timers are dispatched", ""] +
            counter_table(r, "settime_during_dispatch", "timers due", [
                (c, c.replace("_us", ""), lambda v: f"{v:.1f} µs", False)
                for c in ("median_us", "p99_us", "p999_us", "max_us")]) +
            ["", "### Fill", ""] +
            counter_table(r, "fill", "pending", [("slowest_setting_ms", "slowest setting",
                                                  lambda v: f"{v:.2f} ms", False)]) +
            ["", "### Heap per pending timer", ""] +
            counter_table(r, "memory", "pending", [("heap_bytes_per_timer", "steady", lambda v: f"{v:.0f} bytes", False),
                                                   ("peak_heap_bytes_per_timer", "peak on the way",
                                                    lambda v: f"{v:.0f} bytes", False)]))
    open(tables, "w").write("\n".join(text) + "\n")
    open(plot, "w").write("\n".join(plot_data(r)) + "\n")


if __name__ == "__main__":
    main()
