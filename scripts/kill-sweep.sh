#!/usr/bin/env bash
# The synchronisation stopped at many of its changes: the kill test of the
# synchroniser with a large spread of points, for each of its set-ups (as
# the demo makes it; with review on and scripted answers; with "Save Network
# Messages" and "Save Remote Messages" No).
#
#   scripts/kill-sweep.sh [BUILD_DIR] [POINTS] [JOBS]
#
# BUILD_DIR (default build) must hold the built programs and the test
# program vavuzo_kill_test. POINTS (default all) is how many changes of a run
# are stopped at, in each set-up: "all" stops at every change of a run of up
# to 2,000 changes, else at every change near a phase boundary and an even
# spread of the rest, 2,000 in all. The set-ups run side by side, up to JOBS
# (default 3) at a time, each set-up's points shared among JOBS processes.
# Failed points keep their folders ($OMAIL_KILL_KEEP); the output goes to
# BUILD_DIR/kill-sweep/SETUP-SHARD.log.
set -euo pipefail
build="${1:-build}"
points="${2:-all}"
jobs="${3:-3}"
here="$(cd "$(dirname "$0")" && pwd -P)"
test="$build/tests/vavuzo_kill_test"
[ -x "$test" ] || { echo "kill-sweep: $test is not built (cmake --build $build --target vavuzo_kill_test)" >&2; exit 2; }
test="$(cd "$(dirname "$test")" && pwd -P)/vavuzo_kill_test"
out="$build/kill-sweep"
mkdir -p "$out"
out="$(cd "$out" && pwd -P)"
rm -f "$out"/*.log
start=$(date +%s)
pids=()
names=()
for setup in plain review moving; do
  for ((shard = 0; shard < jobs; ++shard)); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    (cd "$here/../dev/wprog/test" &&
       OMAIL_KILL_POINTS="$points" OMAIL_KILL_SHARD="$shard/$jobs" OMAIL_KILL_KEEP=1 \
         "$test" --gtest_filter="*/$setup" > "$out/$setup-$shard.log" 2>&1) &
    pids+=($!)
    names+=("$setup-$shard")
  done
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then result=passed; else result=FAILED; status=1; fi
  line=$(grep -m1 '^\[ kill     \]' "$out/${names[$i]}.log" || echo "[ kill     ] ${names[$i]}: no points ran")
  echo "${names[$i]}: ${line#\[ kill     \] }: $result"
done
echo "kill-sweep: $(( $(date +%s) - start )) s in all; logs in $out"
exit "$status"
