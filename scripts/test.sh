#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the dev build, then the same tests
# under the address and undefined-behaviour sanitizers, then Clang's check of the lock
# annotations, then the concurrency tests under the thread sanitizer, then a short fuzzing run of
# the request path. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
source scripts/compiler_cache.sh

jobs="${ZORV_BUILD_JOBS:-2}"

echo "== layout: dependency rules"
./scripts/check_layout.sh
for preset in dev asan-ubsan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

# The lock annotations (base/thread_annotations.h), checked by Clang's thread-safety analysis over
# the libraries. Diagnostics only: nothing is compiled to code.
echo "== clang-thread-safety: check"
cmake --preset clang-thread-safety >/dev/null
cmake --build --preset clang-thread-safety -j "$jobs"

# The tests that run threads against each other (index scans, table store, collection, embedding
# cache, logger, connections, the end-to-end concurrency test), built with the thread sanitizer
# like the programs that the end-to-end test starts. Every report, of a test or of a program it
# starts, goes to a file under build/tsan/reports; any report fails the run.
echo "== tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== tsan: test"
reports="$PWD/build/tsan/reports"
rm -rf "$reports"
mkdir -p "$reports"
tsan_status=0
TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --preset tsan -j "$jobs" || tsan_status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.* >&2
  echo "== the thread sanitizer reported the above" >&2
  exit 1
fi
if [ "$tsan_status" -ne 0 ]; then
  exit "$tsan_status"
fi

# A short fuzzing run of the request path. A crash it finds fails the run; fuzzing tools that are
# missing or fail on their own only give a warning.
echo "== fuzz: ${ZORV_FUZZ_SECONDS:-60} s"
fuzz_status=0
./scripts/fuzz.sh "${ZORV_FUZZ_SECONDS:-60}" || fuzz_status=$?
if [ "$fuzz_status" -eq 1 ]; then
  echo "== fuzzing found a crash" >&2
  exit 1
elif [ "$fuzz_status" -ne 0 ]; then
  echo "== warning: fuzzing skipped (tools unavailable)" >&2
fi
echo "== all tests passed"
