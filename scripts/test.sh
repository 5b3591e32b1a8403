#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the dev build, then the same tests
# under the address and undefined-behaviour sanitizers, then Clang's check of the lock
# annotations, then a short fuzzing run of the request path. Exits non-zero on any failure.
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
