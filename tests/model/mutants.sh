#!/bin/bash
# SPDX-License-Identifier: MIT
# Each mutant below breaks the lock's model in one place, as the code
# could be broken; spin must find every one (an assertion, or a thread
# left waiting at the end).  A mutant that passes means the model no
# longer checks what it claims.  About a minute.
set -euo pipefail
model=$(cd "$(dirname "$0")" && pwd)/queue_lock.pml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# name | spin's settings | a sed expression on the model
mutants=(
  "no second look after the first try||s/:: ok \&\& alarm_up -> unlock(me); ok = false/:: false -> skip/"
  "no second look after a turn's mutex||s/^\( *\):: alarm_up -> unlock(me)\$/\1:: false -> unlock(me)/"
  "no wake of the alarm flag's sleepers||s/atomic { for (i : 0 .. HOSTS - 1) { asleep_on_modes\[i\] = false } }/skip/"
  "arrivals that try the mutex while the lock is fair||s/:: !alarm_up \&\& !fair -> ok = true/:: !alarm_up -> ok = true/"
  "a pass that wakes the wrong slot||s/wake_slot((from + 1) % SLOTS)/wake_slot(from % SLOTS)/"
  "a pass that wakes no slot||s/:: ok \&\& sleepers\[(from + 1) % SLOTS\] != 0 -> wake_slot((from + 1) % SLOTS)/:: false -> skip/"
  "an unlock that sets the turn, not moves it on from its own|-DSKIPS=1|s/:: gate_serving == from -> gate_serving++; ok = true/:: true -> gate_serving = from + 1; ok = true/"
  "a skip that wakes no one|-DSKIPS=1|s/:: sleepers\[(seen + 1) % SLOTS\] != 0 -> wake_slot((seen + 1) % SLOTS)/:: false -> skip/"
  "an end of the watch that wakes no one||s/^            :: (was \& WATCH_SLEEPERS) != 0 ->\$/            :: false ->/"
  "a hand-off of the watch that wakes no sleeper||s/asleep_on_watch\[i\] = false; was = 1/was = 1/"
  "a sleeper of the watch that does not say so||s/:: watch == seen -> watch = seen | WATCH_SLEEPERS; ok = true/:: watch == seen -> ok = true/;s/:: watch == (seen | WATCH_SLEEPERS) -> asleep_on_watch\[me\] = true/:: watch == seen -> asleep_on_watch[me] = true/"
)

status=0
for m in "${mutants[@]}"; do
  IFS='|' read -r name settings expr <<<"$m"
  sed -e "$expr" "$model" > mutant.pml
  if cmp -s "$model" mutant.pml; then
    echo "mutants: '$name' changes nothing in the model" >&2
    status=1
    continue
  fi
  # shellcheck disable=SC2086
  spin $settings -a mutant.pml > /dev/null
  cc -O2 -w -DSAFETY -DCOLLAPSE -o pan pan.c
  ./pan -m1000000 -w27 > report 2>&1 || true
  if grep -q 'errors: [1-9]' report; then
    echo "mutants: '$name' found: $(grep -m1 -o 'pan:[0-9]*: .*' report || grep -m1 'error' report)"
  else
    echo "mutants: '$name' was not found" >&2
    status=1
  fi
done
exit $status
