#!/usr/bin/env bash
# Installs what is needed, builds, and runs the driver: the library check, a
# sample smoke-and-fire cache, what its last frame holds, two slices of it, and
# a picture of its last frame rendered through the library and the renderer.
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
"$emberon" render "$sample/plume_####.qer" --time 9
