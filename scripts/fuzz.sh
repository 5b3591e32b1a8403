#!/usr/bin/env bash
# Builds the request-path fuzz target (AFL++ run-time, address and undefined-behaviour sanitizers,
# in the sanitizer build's directory) and fuzzes it for the given number of seconds (default
# 3600), starting from the seed corpus in fuzz/request_path/seeds. Findings go to
# build/fuzz/findings.
#
# Exit status: 0 nothing found; 1 a crash was found (or a seed crashes); 2 the fuzzing tools are
# missing or failed on their own (no verdict about the code).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-3600}"
# The fuzz preset shares the sanitizer build's directory, so only the request path is compiled again.
build=build/asan-ubsan
target=$build/bin/request_path_fuzz
seeds=fuzz/request_path/seeds
findings=build/fuzz/findings

tooling_failed() {
  echo "fuzz: $*" >&2
  exit 2
}

command -v afl-fuzz >/dev/null 2>&1 || tooling_failed "afl-fuzz is not installed (scripts/setup.sh)"

cmake --preset fuzz >/dev/null || tooling_failed "configuring the fuzz preset failed"
cmake --build --preset fuzz -j "${ZORV_BUILD_JOBS:-2}" || tooling_failed "building the fuzz target failed"
[ -x "$target" ] || tooling_failed "no fuzz target was built (is AFL++ installed?)"
mkdir -p build/fuzz

export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"

# Every seed must pass before fuzzing starts; a seed that crashes is a finding, not a tool fault.
if ! "$target" "$seeds"/* >build/fuzz/seeds.log 2>&1; then
  echo "fuzz: a seed crashes the request path:" >&2
  tail -n 40 build/fuzz/seeds.log >&2
  exit 1
fi

rm -rf "$findings"
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SHUFFLE_QUEUE=1
echo "fuzz: $seconds s over the request path"
# The first input of every fork-server child builds the application state, which takes seconds
# under the sanitizers on a busy machine; later inputs take milliseconds.
afl-fuzz -V "$seconds" -m none -t 30000 -i "$seeds" -o "$findings" \
  -x fuzz/request_path/request_path.dict -- "$target" >build/fuzz/afl.log 2>&1
status=$?

crashes=$(find "$findings/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
if [ "$crashes" -gt 0 ]; then
  echo "fuzz: $crashes crashing inputs in $findings/default/crashes; reproduce with: $target FILE" >&2
  exit 1
fi
if [ ! -f "$findings/default/fuzzer_stats" ]; then
  tail -n 20 build/fuzz/afl.log >&2
  tooling_failed "afl-fuzz did not run (status $status)"
fi
grep -E '^(run_time|execs_done|execs_per_sec|corpus_count|saved_hangs|bitmap_cvg)' \
  "$findings/default/fuzzer_stats"
echo "fuzz: nothing found"
