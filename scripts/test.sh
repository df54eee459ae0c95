#!/usr/bin/env bash
# Builds and runs every test: the plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer for the concurrency tests.
# A failing test or any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
jobs=$(nproc)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== plain build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DEMBERON_SANITIZE=address -DEMBERON_BUILD_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== ThreadSanitizer (concurrency tests)"
scripts/build.sh build-tsan -DEMBERON_SANITIZE=thread -DEMBERON_BUILD_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L concurrency

if command -v clang++ >/dev/null 2>&1 && \
   echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, long) { return 0; }' | \
   clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  echo "== libFuzzer (.qer reader, one minute)"
  fuzz/run.sh 60
else
  echo "== libFuzzer skipped: no clang with libFuzzer"
fi

echo "== all tests passed"
