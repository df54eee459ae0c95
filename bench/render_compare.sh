#!/bin/sh
# The 256^3 smoke of vdb_render_bench as a .vdb cache, rendered at 1280x720
# with the same camera (eye 0,0,4.8 looking at the origin, y up, 44.8 degrees
# across), steps (1 voxel, shadows 3 voxels) and light (towards 0.3,0.3,0)
# by `emberon render` and by OpenVDB's vdb_render, each as a whole process
# (start, cache read, preparation, render, PNG). Prints both wall times and
# their ratio and writes both pictures side by side (vdb_render left).
# Run by hand, never in CI:  bench/render_compare.sh [BUILD_DIR] [OUT_DIR]
set -eu
build=${1:-build}
out=${2:-.}
emberon="$build/bin/emberon"
helper="$build/bin/render_compare_grid"
for tool in "$emberon" "$helper"; do
    [ -x "$tool" ] || { echo "render_compare: no $tool (build first)" >&2; exit 1; }
done
command -v vdb_render > /dev/null || { echo "render_compare: no vdb_render on the PATH" >&2; exit 1; }
mkdir -p "$out"
# Short paths: vdb_render runs far slower on long ones unless -v is given
# (it gets both).
work=$(mktemp -d /tmp/rc.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$helper" "$work/smoke.vdb"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

start=$(now)
"$emberon" render "$work/smoke.vdb" -o "$work/emberon.png" --res 1280x720 --camera 0,0,4.8,0,0,0,44.8 \
    --light 0.3,0.3,0 --param "usrchmap=2,density;" --param earg=0 --param rendstep=100 \
    --param rendshadstep=300 > /dev/null
ours=$(seconds "$start" "$(now)")

start=$(now)
vdb_render "$work/smoke.vdb" "$work/vdb_render.png" -res 1280x720 -name density -translate 0,0,4.8 \
    -lookat 0,0,0 -up 0,1,0 -light 0.3,0.3,0,1,1,1 -gain 0 -cutoff 0.005 -step 1 -shadowstep 3 -v > /dev/null
theirs=$(seconds "$start" "$(now)")

"$helper" --side-by-side "$work/vdb_render.png" "$work/emberon.png" "$out/render_compare.png"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "both figures: whole processes (start, .vdb read, preparation, render, PNG written)"
printf 'emberon render: %.2f s\nvdb_render:     %.2f s\nratio (emberon / vdb_render): %.2f\n' \
    "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
echo "pictures: $out/render_compare.png (vdb_render left, emberon right)"
