#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job of the driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
"$root/build/bin/emberon" info
