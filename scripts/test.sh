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

# The fuzz step needs clang with the libFuzzer runtime (scripts/install-deps.sh
# installs both); without them it is skipped, and the run says why.
if ! command -v clang++ >/dev/null 2>&1; then
  echo "== libFuzzer SKIPPED: clang++ is not installed (packages clang, libclang-rt-dev)"
elif ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, long) { return 0; }' | \
     clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  echo "== libFuzzer SKIPPED: clang++ cannot link -fsanitize=fuzzer (package libclang-rt-dev)"
else
  echo "== libFuzzer (the .qer reader, the .vdb structure check and the Field3D reader, one minute)"
  fuzz/run.sh 60
fi

echo "== all tests passed"
