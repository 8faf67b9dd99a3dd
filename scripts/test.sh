#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
#   scripts/test.sh            all stages: default, asan, fuzz, soak
#   scripts/test.sh default    the format check, then the suite with the default preset
#   scripts/test.sh asan       the same suite under Address+UB sanitizers
#   scripts/test.sh fuzz       every fuzz target for a bounded time (scripts/fuzz.sh)
#   scripts/test.sh soak       the long tests (a one-hour meeting), default preset
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  stages=("$@")
else
  stages=(default asan fuzz soak)
fi
for stage in "${stages[@]}"; do
  case $stage in
    default | asan | fuzz | soak) ;;
    *) echo "test.sh: unknown stage '$stage' (default, asan, fuzz or soak)" >&2; exit 2 ;;
  esac
done
"$root/scripts/setup.sh" --deps
cd "$root"

# Every C++ file of ours as clang-format (.clang-format at the root) writes it.
check_format() {
  git -C "$root" ls-files -z -- 'native/*.cpp' 'native/*.h' 'tests/*.cpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h' |
    (cd "$root" && xargs -0 -r clang-format --dry-run -Werror)
}

# CTest runs as many tests at once as this machine has cores for us
# (affinity included); each test counts the processors its label gives it
# (cmake/quorvel_targets.cmake), so a slow recognition test does not share
# two cores with three others.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# Each preset is configured and built once per run, whichever stages use it.
built=" "
build_preset() {
  local preset=$1
  [[ $built == *" $preset "* ]] && return
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  built+="$preset "
}

for stage in "${stages[@]}"; do
  started=$SECONDS
  echo "test.sh: stage $stage" >&2
  case $stage in
    default)
      check_format
      build_preset default
      ctest --preset default
      ;;
    asan)
      build_preset asan
      ctest --preset asan
      ;;
    fuzz) "$root/scripts/fuzz.sh" ;;
    soak)
      build_preset default
      ctest --preset soak
      ;;
  esac
  echo "test.sh: stage $stage took $((SECONDS - started)) s" >&2
done
