#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a bounded time,
# starting from its seed corpus. Fails on any crash, leak, sanitizer report,
# time-out or out-of-memory. Inputs that show a fault are left in
# build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh                 every target, 15 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh json_records
# The short default is the test command's smoke run: every seed replayed
# under the sanitizers, and a short search beyond them.
# Searching deeper takes minutes per target; give FUZZ_SECONDS for that.
# FUZZ_JOBS targets run at once (default: one per core we may use).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"

out="$root/build/fuzz/runs"
mkdir -p "$out"

run_target() {
  local name=$1
  local work="$out/$name" artifacts="$root/build/fuzz/artifacts/$name"
  # The run's own corpus grows from the seeds; the committed seeds stay as
  # they are.
  mkdir -p "$work" "$artifacts"
  local status=0
  "$root/build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/tests/fuzz/protocol.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$work" "$root/tests/fuzz/corpus/$name" >"$out/$name.log" 2>&1 || status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$name.log")
  if [ $status -ne 0 ]; then
    echo "fuzz: $name FAILED (exit $status); log: $out/$name.log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|.*runtime error)' "$out/$name.log" | head -5 >&2 || true
    ls "$artifacts" >&2 || true
    return 1
  fi
  echo "fuzz: $name ok: ${runs:-?} runs, ${rate:-?} exec/s in ${seconds} s"
}

rm -f "$out"/*.failed
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (run_target "$name" || touch "$out/$name.failed") &
done
wait

failed=$(find "$out" -name '*.failed' | wc -l)
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
