#!/usr/bin/env bash
# run.sh [seconds]: builds the libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, writes the seed corpora and
# fuzzes, within about that many seconds in all (60 by default), the .qer
# reader (half), the .vdb import with its structure check (a third) and the
# Field3D stand-in reader (the rest). A crash, a sanitizer report, a leak or
# an input slower than 10 s fails the run.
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
cmake --build "$dir" --parallel "$(nproc)" --target qer_fuzz qer_fuzz_seeds vdb_fuzz f3d_fuzz import_fuzz_seeds
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/qer_corpus" "$dir/qer_seeds" "$dir/vdb_corpus" "$dir/vdb_seeds" "$dir/f3d_corpus" "$dir/f3d_seeds"
"$dir/bin/qer_fuzz_seeds" "$dir/qer_seeds"
"$dir/bin/import_fuzz_seeds" "$dir/vdb_seeds" "$dir/f3d_seeds"
cd "$dir"
# fuzz <target> <seconds> <longest input>: one target over its corpus and seeds.
fuzz() {
  echo "-- $1: $2 s"
  "$dir/bin/$1_fuzz" -max_total_time="$2" -timeout=10 -rss_limit_mb=2048 -max_len="$3" \
    -print_final_stats=1 "$dir/$1_corpus" "$dir/$1_seeds"
}
qer=$(( seconds / 2 ))
vdb=$(( seconds / 3 ))
f3d=$(( seconds - qer - vdb ))
# A .vdb file of one small grid takes some 100 kB (the tile tables of the
# inner nodes); the seeds stay whole.
fuzz qer $(( qer > 0 ? qer : 1 )) 65536
fuzz vdb $(( vdb > 0 ? vdb : 1 )) 1500000
fuzz f3d $(( f3d > 0 ? f3d : 1 )) 65536
