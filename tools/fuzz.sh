#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them.
#   tools/fuzz.sh short            every target ~20 s, in parallel; fails on any finding
#   tools/fuzz.sh long [seconds] [workers]
#                                  a campaign: each target in turn (all at once
#                                  with FUZZ_PARALLEL=1) for `seconds`
#                                  (default 480) with `workers` processes (default 8)
# Findings are written to build-fuzz/findings/<target>/; the short run also
# replays fuzz/regressions/<target>/ (inputs of past findings).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
build=build-fuzz
if ! command -v clang++ >/dev/null; then
  echo "tools/fuzz.sh needs clang with libFuzzer (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELV_WERROR="${KELV_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j"${KELV_JOBS:-$(nproc)}" >/dev/null
targets=$(ls fuzz/*_fuzz.cpp | sed 's#fuzz/\(.*\)_fuzz.cpp#\1#')
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}

# Flags every run shares: the dictionary when there is one, and a cap on the
# input size that keeps an execution in the milliseconds.
flags_for() {
  local t=$1
  local f=(-max_len=16384 -timeout=25 -rss_limit_mb=4096 -print_final_stats=1)
  [ -f "fuzz/$t.dict" ] && f+=(-dict="fuzz/$t.dict")
  echo "${f[@]}"
}

corpus_dirs() {
  local t=$1 d=()
  for c in "fuzz/corpus/$t" "fuzz/regressions/$t"; do [ -d "$c" ] && d+=("$c"); done
  echo "${d[@]}"
}

run_short() {
  local secs=${FUZZ_SECONDS:-20} pids=() failed=0
  for t in $targets; do
    local work="$build/work/$t" out="$build/findings/$t"
    rm -rf "$work"
    mkdir -p "$work" "$out"
    # shellcheck disable=SC2046
    "$build/fuzz_$t" $(flags_for "$t") -max_total_time="$secs" -artifact_prefix="$out/" \
      "$work" $(corpus_dirs "$t") >"$build/fuzz-$t.log" 2>&1 &
    pids+=("$!:$t")
  done
  for p in "${pids[@]}"; do
    if wait "${p%%:*}"; then
      echo "fuzz ${p#*:}: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz-${p#*:}.log" | grep -o '[0-9]*$') runs)"
    else
      echo "fuzz ${p#*:}: FINDING, see $build/fuzz-${p#*:}.log and $build/findings/${p#*:}/"
      tail -n 40 "$build/fuzz-${p#*:}.log"
      failed=1
    fi
  done
  return $failed
}

campaign_one() {
  local t=$1 secs=$2 workers=$3
  local work="$build/campaign/$t" out="$build/findings/$t"
  mkdir -p "$work" "$out"
  # shellcheck disable=SC2046
  "$build/fuzz_$t" $(flags_for "$t") -fork="$workers" -ignore_crashes=1 \
    -max_total_time="$secs" -artifact_prefix="$out/" "$work" $(corpus_dirs "$t") \
    >"$build/campaign-$t.log" 2>&1
}

campaign_report() {
  local t=$1 out="$build/findings/$1"
  echo "== $t"
  # The last status line carries executions and coverage.
  grep -E '^#[0-9]+' "$build/campaign-$t.log" | tail -n 1 || true
  ls "$out" | sed "s#^#  finding: $out/#" || true
  [ -z "$(ls "$out")" ]
}

# FUZZ_PARALLEL=1 runs the targets at the same time rather than in turn.
run_long() {
  local secs=${1:-480} workers=${2:-8} failed=0 pids=()
  echo "campaign: every target ${secs}s x $workers workers"
  for t in $targets; do
    if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
      campaign_one "$t" "$secs" "$workers" &
      pids+=("$!")
    else
      campaign_one "$t" "$secs" "$workers" || failed=1
    fi
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  for t in $targets; do campaign_report "$t" || failed=1; done
  return $failed
}

case "$mode" in
  short) run_short ;;
  long) shift; run_long "$@" ;;
  *) echo "usage: $0 short | long [seconds] [workers]" >&2; exit 2 ;;
esac
