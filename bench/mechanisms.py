#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The table of bench/mechanisms.sh: each row's best of the rounds with
their range, for the lock as it stands and for each build without one
mechanism, and the most that dropping it costs on any row.

    mechanisms.py OUT as-is VARIANT...
"""
import glob
import json
import sys

out, names = sys.argv[1], sys.argv[2:]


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
    rows.append((f"fewest/most, 16 threads, {where}", kind,
                 "contention/random/100000/{}/16/iterations:1/manual_time", "min_over_max", "high", ""))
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
    if not vals:
        return None, "-"
    best = max(vals) if better == "high" else min(vals)
    lo, hi = min(vals), max(vals)
    return best, f"{show(best, unit)} ({show(lo, unit)}-{show(hi, unit)})"


data = {n: {k: runs(f"{out}/{n}.{k}.*.json") for k in ("all", "pinned", "crowd", "pair", "dispatch")} for n in names}
peer = {k: runs(f"{out}/libevent.{k}.*.json") for k in ("all", "pinned")}
rounds = len(glob.glob(f"{out}/{names[0]}.pair.*.json"))

print(f"Best of {rounds} interleaved rounds (lowest-highest); pairs and callbacks in millions a second.")
print()
print("| row | libevent | " + " | ".join(names) + " |")
print("|---|---|" + "---|" * len(names))
cost = {n: (0.0, "") for n in names[1:]}
for label, kind, name, key, better, unit in rows:
    line = [label]
    if kind in peer:
        line.append(cell(values(peer[kind], name.format("libevent_heap"), key), better, unit)[1])
    else:
        line.append("")
    base, text = cell(values(data[names[0]][kind], name.format("wakeq"), key), better, unit)
    line.append(text)
    for n in names[1:]:
        best, text = cell(values(data[n][kind], name.format("wakeq"), key), better, unit)
        line.append(text)
        # The time() turn is the machine's, not the lock's: not a cost.
        if best is None or not base or key == "turn_median_ms":
            continue
        worse = (base - best) / base if better == "high" else (best - base) / base
        if n == "start":  # how much worse the lock as it stands is than at the start
            worse = (best - base) / best if better == "high" else (base - best) / best
        if worse > cost[n][0]:
            cost[n] = (worse, label)
    print("| " + " | ".join(line) + " |")
print()
print("Dropping each costs at most (the row where it costs most):")
for n in names[1:]:
    c, label = cost[n]
    what = "the lock as it stands is worse than at the start by at most" if n == "start" else f"{n}:"
    print(f"- {what} {c * 100:.0f}%" + (f" ({label})" if label else ""))
