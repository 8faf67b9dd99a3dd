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

run_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

for stage in "${stages[@]}"; do
  started=$SECONDS
  echo "test.sh: stage $stage" >&2
  case $stage in
    default)
      check_format
      run_preset "$stage"
      ;;
    asan) run_preset "$stage" ;;
    fuzz) "$root/scripts/fuzz.sh" ;;
    soak)
      cmake --preset default >/dev/null
      cmake --build --preset default
      ctest --preset soak
      ;;
  esac
  echo "test.sh: stage $stage took $((SECONDS - started)) s" >&2
done
