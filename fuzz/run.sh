#!/usr/bin/env bash
# run.sh [seconds]: builds the libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, writes the seed corpus with
# the test writer and fuzzes the .qer reader for about a minute. A crash,
# a sanitizer report, a leak or an input slower than 10 s fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir="$root/build-fuzz"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DEMBERON_SANITIZE=address -DEMBERON_BUILD_BENCH=OFF -DEMBERON_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
fi
cmake --build "$dir" --parallel "$(nproc)" --target qer_fuzz qer_fuzz_seeds
corpus="$dir/qer_corpus"
seeds="$dir/qer_seeds"
mkdir -p "$corpus" "$seeds"
"$dir/bin/qer_fuzz_seeds" "$seeds"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$dir"
"$dir/bin/qer_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$corpus" "$seeds"
