#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The table of bench/mechanisms.sh: each row's best and median of the
rounds with their range, for the lock as it stands, for each build without
one mechanism, for each earlier commit's library, and for libevent and the
plain mutex's floor beside them; the lock as it stands against libevent
(median rounds) and the floor (best rounds, or for a latency the median);
and the most that dropping each mechanism costs on any row.

    mechanisms.py OUT as-is VARIANT...
"""
import glob
import json
import os
import statistics
import sys

out, names = sys.argv[1], sys.argv[2:]
# The earlier commits' libraries, beside the variants of this one.
commits = {n for n in names if os.path.isdir(f"{out}/{n}/src")}


def runs(path_glob):
    """Each benchmark's runs across the rounds: name -> [run, ...]."""
    found = {}
    for path in sorted(glob.glob(path_glob)):
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                found.setdefault(b["name"], []).append(b)
    return found


def values(found, name, key):
    return [b[key] for b in found.get(name, []) if key in b]


# row label, file kind, benchmark name, counter, better ("high" or "low"), unit
rows = []
for kind, where in (("all", "all processors"), ("pinned", "pinned to 8")):
    for t in (1, 2, 4, 8, 16):
        rows.append((f"pairs/s, {t} threads, {where}", kind,
                     f"contention/random/100000/{{}}/{t}/iterations:1/manual_time", "pairs_per_s", "high", "M"))
    for t in (2, 4, 8, 16):
        rows.append((f"fewest/most, {t} threads, {where}", kind,
                     f"contention/random/100000/{{}}/{t}/iterations:1/manual_time", "min_over_max", "high", ""))
for load in ("2x40us", "4x40us", "8x40us", "4x4us"):
    for key, what in (("p50_us", "p50"), ("p99_us", "p99"), ("p999_us", "p99.9"), ("p9999_us", "p99.99"), ("max_us", "max")):
        rows.append((f"open loop {load}: {what} us", "all",
                     f"open_loop/random/100000/{{}}/{load}/iterations:1/manual_time", key, "low", ""))
crowd = "crowd/random/100000/{}/64/iterations:1/manual_time"
rows += [
    ("64 setters: pairs/s", "crowd", crowd, "pairs_per_s", "high", "M"),
    ("64 setters: fewest/most", "crowd", crowd, "min_over_max", "high", ""),
    ("64 setters: timer late, median ms", "crowd", crowd, "timer_median_ms", "low", ""),
    ("64 setters: timer late, max ms", "crowd", crowd, "timer_max_ms", "low", ""),
    ("64 setters: sleep late, median ms", "crowd", crowd, "sleep_median_ms", "low", ""),
    ("64 setters: sleep late, max ms", "crowd", crowd, "sleep_max_ms", "low", ""),
    ("64 setters: time() turns, median ms", "crowd", crowd, "turn_median_ms", "low", ""),
    ("pair at 100 pending, ns", "pair", "set_delete/random/100/{}/iterations:200000/real_time", "real_time", "low", ""),
    ("pair at 10^6 pending, ns", "pair", "set_delete/random/1000000/{}/iterations:200000/real_time", "real_time", "low", ""),
    ("dispatch of 10^6, M callbacks/s", "dispatch", "dispatch/shared/1000000/{}/iterations:1/manual_time", "callbacks_per_s", "high", "M"),
]


def show(v, unit):
    if unit == "M":
        return f"{v / 1e6:.2f}"
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def cell(vals, better, unit):
    """The best, the median, and the text: best / median (lowest-highest)."""
    if not vals:
        return None, None, "-"
    best = max(vals) if better == "high" else min(vals)
    median = statistics.median(vals)
    lo, hi = min(vals), max(vals)
    return best, median, f"{show(best, unit)} / {show(median, unit)} ({show(lo, unit)}-{show(hi, unit)})"


data = {n: {k: runs(f"{out}/{n}.{k}.*.json") for k in ("all", "pinned", "crowd", "pair", "dispatch")} for n in names}
peer = {k: runs(f"{out}/peers.{k}.*.json") for k in ("all", "pinned")}
rounds = len(glob.glob(f"{out}/{names[0]}.all.*.json"))

print(f"Best / median of {rounds} interleaved rounds (lowest-highest); pairs and callbacks in millions a second.")
print(f"{names[0]} / libevent: the median rounds; {names[0]} / floor: the best rounds (latencies: the median rounds).")
print()
print("| row | libevent | floor | " + " | ".join(names) + f" | {names[0]} / libevent | {names[0]} / floor |")
print("|---|---|---|" + "---|" * len(names) + "---|---|")
cost = {n: (0.0, "") for n in names[1:]}
for label, kind, name, key, better, unit in rows:
    line = [label]
    ev = fl = (None, None, "")
    if kind in peer:
        ev = cell(values(peer[kind], name.format("libevent_heap"), key), better, unit)
        fl = cell(values(peer[kind], name.format("floor"), key), better, unit)
    line += [ev[2], fl[2]]
    base, base_median, text = cell(values(data[names[0]][kind], name.format("wakeq"), key), better, unit)
    if base is None:  # a row this run left out
        continue
    line.append(text)
    ratios = ["", ""]
    if key == "pairs_per_s" and base and ev[1] and fl[0]:
        ratios = [f"{base_median / ev[1]:.2f}", f"{base / fl[0]:.2f}"]
    elif label.startswith("open loop") and base_median and ev[1] and fl[1]:
        ratios = [f"{base_median / ev[1]:.2f}", f"{base_median / fl[1]:.2f}"]
    for n in names[1:]:
        best, _, text = cell(values(data[n][kind], name.format("wakeq"), key), better, unit)
        line.append(text)
        # The time() turn is the machine's, not the lock's: not a cost.
        if best is None or not base or key == "turn_median_ms":
            continue
        worse = (base - best) / base if better == "high" else (best - base) / base
        if n in commits:  # how much worse the lock as it stands is than there
            worse = (best - base) / best if better == "high" else (base - best) / best
        if worse > cost[n][0]:
            cost[n] = (worse, label)
    print("| " + " | ".join(line + ratios) + " |")
print()
print("Dropping each costs at most (the row where it costs most):")
for n in names[1:]:
    c, label = cost[n]
    what = f"the lock as it stands is worse than at {n} by at most" if n in commits else f"{n}:"
    print(f"- {what} {c * 100:.0f}%" + (f" ({label})" if label else ""))
