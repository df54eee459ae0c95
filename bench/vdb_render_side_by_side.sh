#!/bin/sh
# The smoke of the plume at 256^3 and 512^3 cells as .vdb caches (grid
# "density", voxel size 2/SIDE, filling -1..1, rising along y), rendered at
# 1280x720 by OpenVDB's vdb_render and by `emberon render` (with shadow rays,
# then with the light cache) as whole processes: start, .vdb read,
# preparation, render, PNG written. Each is run three times, interleaved, and
# the best wall time is kept. Prints the machine's load, the wall times and
# peak memories (maximum resident set), the PSNR of our pictures against the
# peer's and our brightness on its lit parts, and per size the line
#   size=N shadow-ratio=R1 cache-ratio=R2 memory-ratio=M
# (R: vdb_render's time / ours; M: our larger peak memory / vdb_render's).
# Writes the pictures side by side (vdb_render left, ours right, both linear
# over black as vdb_render writes them) into OUT_DIR.
# Run by hand, never in CI:
#   bench/vdb_render_side_by_side.sh [BUILD_DIR] [OUT_DIR] [SIZES]   (SIZES "256 512")
#
# The same scene on both sides:
#   camera   -translate 0,0,4.8 -lookat 0,0,0 -up 0,1,0, 44.8 degrees across
#            (vdb_render's default field of view) = --camera 0,0,4.8,0,0,0,44.8
#   light    -light 0.3,0.3,0,1,1,1 (direction towards the light, white) =
#            --light 0.3,0.3,0,1; the driver tints its lights (1, 0.95, 0.9),
#            which the smoke colour below divides out
#   medium   -absorb 0.1 -scatter 1.5 (the defaults): extinction 1.6 per unit
#            density and voxel = smoketransp exp(-1.6) = 0.2019 (what one cell
#            of density 1 lets through; the cell scale is 1), no opacity curve;
#            albedo 1.5 / 1.6 = 0.9375 = a constant smoke colour (darg=5,
#            simple_color) of 0.9375 / tint, lit with the phase function's
#            full strength (brdfscatternogi=1, the default 0.25 would darken
#            it four times); no fire (earg=0)
#   -gain 0  no scattering along shadow rays = noscatter=1: shadow rays only
#            multiply the transmittance of their steps
#   -step 1  one voxel along the ray = rendstep=100: one cell along the ray's
#            dominant axis (1 to 1.16 voxels of length over this picture)
#   -shadowstep 3  three voxels along the ray = rendshadstep 300 x the largest
#            component of the unit light direction (212 here: 3.0 voxels along
#            the shadow ray)
#   -cutoff 0.005  rays stop below that transmittance = stoptransp=0.005; the
#            density below which samples are skipped = skiptransp 1 - 0.005 x 1.6
#   sampling  vdb_render interpolates trilinearly = sampler=1: camera rays take
#            the setting, shadow rays at most trilinear
# -v keeps vdb_render fast (without it, and with long paths, it runs far
# slower), and so do short relative paths: with the .vdb file and picture
# named by an absolute path under /tmp/sbs.XXXXXX it took twice as long
# (7.2 s against 3.3 s at 256^3). So every tool runs inside the work folder on
# bare file names.
set -eu
build=${1:-build}
out=${2:-.}
sizes=${3:-"256 512"}
mkdir -p "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)
emberon="$build/bin/emberon"
helper="$build/bin/render_compare_grid"
for tool in "$emberon" "$helper"; do
    [ -x "$tool" ] || { echo "vdb_render_side_by_side: no $tool (build first)" >&2; exit 1; }
done
command -v vdb_render > /dev/null || { echo "vdb_render_side_by_side: no vdb_render on the PATH" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "vdb_render_side_by_side: no /usr/bin/time (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d /tmp/sbs.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# emberon's own drive C (its log among others): the lines that other
# processes on the machine log do not show up as this render's messages.
export WINSTUB_DRIVE_C="$work/drive-c"
mkdir -p "$WINSTUB_DRIVE_C"

res=1280x720
light=0.3,0.3,0
shadstep=$(echo "$light" | awk -F, '{ l = sqrt($1*$1 + $2*$2 + $3*$3); m = 0;
    for (i = 1; i <= 3; ++i) { a = ($i < 0 ? -$i : $i) / l; if (a > m) m = a }
    printf "%d", 300 * m + 0.5 }')
load() { cut -d' ' -f1-3 /proc/loadavg; }

# run NAME COMMAND...: runs it under /usr/bin/time; leaves "seconds kilobytes"
# in $work/NAME.t. emberon's check of the renderer heap after shutdown is
# reported and tolerated when it is the only complaint and the picture exists.
run() {
    name=$1
    shift
    if ! /usr/bin/time -f "%e %M" -o "$work/$name.t" "$@" > "$work/$name.out" 2> "$work/$name.err"; then
        complaint='after shutdown .* heap blocks'
        if ! grep -q '^wrote ' "$work/$name.out" || ! grep -q "$complaint" "$work/$name.err" ||
            grep -v "$complaint" "$work/$name.err" | grep -q .; then
            echo "vdb_render_side_by_side: $name failed:" >&2
            cat "$work/$name.err" >&2
            exit 1
        fi
        echo "  ($name: $(grep 'after shutdown' "$work/$name.err"))"
    fi
    tail -n 1 "$work/$name.t" > "$work/$name.t1"
    mv "$work/$name.t1" "$work/$name.t"
}

peer() {
    run "$1" vdb_render "$2" "$3" -res "$res" -name density -translate 0,0,4.8 -lookat 0,0,0 -up 0,1,0 \
        -light "$light",1,1,1 -gain 0 -cutoff 0.005 -step 1 -shadowstep 3 -v
}

ours() {
    name=$1
    vdb=$2
    png=$3
    shift 3
    run "$name" "$emberon" render "$vdb" -o "$png" --res "$res" --camera 0,0,4.8,0,0,0,44.8 --light "$light",1 \
        --param "usrchmap=2,density;" --param earg=0 --param darg=5 --param simple_color=0.9375,0.98684,1.04167 \
        --param brdfscatternogi=1 --param smoketransp=0.2019 --param noscatter=1 --param sampler=1 \
        --param rendstep=100 --param rendshadstep="$shadstep" --param stoptransp=0.005 --param skiptransp=0.992 "$@"
}

# best NAME: the smallest time and the largest memory of NAME.1 .. NAME.3.
best() {
    cat "$work/$1".[123].t | awk 'NR == 1 || $1 < t { t = $1 } $2 > m { m = $2 } END { printf "%s %d\n", t, m }'
}

echo "load at start: $(load) on $(nproc) cores (other work on the machine counts in it)"
echo "each figure: a whole process (start, .vdb read, preparation, render, PNG written), $res, the best wall"
echo "time of 3 interleaved runs and the largest peak resident memory of the 3"
summary=""
for side in $sizes; do
    vdb="s$side.vdb"
    "$helper" "$vdb" "$side"
    echo "size $side^3: $(du -k "$vdb" | cut -f1) KB of .vdb, load $(load)"
    for round in 1 2 3; do
        peer "peer$side.$round" "$vdb" "p$side.png"
        ours "shadow$side.$round" "$vdb" "s$side.png"
        ours "cache$side.$round" "$vdb" "c$side.png" --lightcache
    done
    set -- $(best "peer$side")
    peer_t=$1 peer_m=$2
    set -- $(best "shadow$side")
    shadow_t=$1 shadow_m=$2
    set -- $(best "cache$side")
    cache_t=$1 cache_m=$2
    printf '  vdb_render                %7.2f s %7d MB\n' "$peer_t" $((peer_m / 1024))
    printf '  emberon, shadow rays      %7.2f s %7d MB\n' "$shadow_t" $((shadow_m / 1024))
    printf '  emberon, light cache      %7.2f s %7d MB\n' "$cache_t" $((cache_m / 1024))
    for kind in s c; do
        label=$([ $kind = s ] && echo "shadow rays" || echo "light cache")
        echo "  $label against vdb_render: $("$helper" --psnr "p$side.png" "$kind$side.png" | tr '\n' ' ')"
    done
    "$helper" --side-by-side "p$side.png" "s$side.png" "$out/vdb_render_side_by_side_$side.png"
    "$helper" --side-by-side "p$side.png" "c$side.png" "$out/vdb_render_side_by_side_${side}_cache.png"
    echo "  pictures: $out/vdb_render_side_by_side_$side.png, $out/vdb_render_side_by_side_${side}_cache.png"
    rm -f "$vdb"
    line=$(awk -v s="$side" -v p="$peer_t" -v a="$shadow_t" -v b="$cache_t" -v pm="$peer_m" -v am="$shadow_m" \
        -v bm="$cache_m" 'BEGIN { m = am > bm ? am : bm;
        printf "size=%s shadow-ratio=%.2f cache-ratio=%.2f memory-ratio=%.2f", s, p / a, p / b, m / pm }')
    summary="$summary$line
"
done
echo "load at end: $(load)"
printf '%s' "$summary"
