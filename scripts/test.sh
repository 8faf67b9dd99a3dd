#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
#   scripts/test.sh            default preset
#   scripts/test.sh asan       the same suite under Address+UB sanitizers
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$root/scripts/setup.sh" --deps
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
