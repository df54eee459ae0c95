#!/usr/bin/env bash
# Installs what is needed, builds, and runs the driver: the library check, then
# a sample smoke-and-fire cache, what its last frame holds and two slices of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
emberon="$root/build/bin/emberon"
sample="$root/build/sample"
"$emberon" check
"$emberon" sample "$sample" --frames 10 --colour
"$emberon" info "$sample/plume_####.qer" --time 9
"$emberon" slice "$sample/plume_####.qer" --time 9 --channel smoke -o "$sample/smoke_0009.png"
"$emberon" slice "$sample/plume_####.qer" --time 9 --channel temperature -o "$sample/temperature_0009.png"
