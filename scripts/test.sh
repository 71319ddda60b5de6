#!/usr/bin/env bash
# Builds and runs every test in three configurations: release, debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, and 32-bit (-m32). Any failure or sanitizer report fails the run.
# Usage: scripts/test.sh [release|asan|m32|fuzz]...   (default: release asan m32)
#   release also builds the benchmark and runs it once on a small file (no timing is asserted);
#   fuzz builds the libFuzzer targets with clang and runs each for MD_FUZZ_SECONDS (default 60):
#   any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(release asan m32)
mkdir -p build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The public header on its own: C99 and C++20, g++ and clang, 64- and 32-bit (layout assertions).
echo "== header =="
for cc in gcc clang; do
  command -v $cc > /dev/null || continue
  for bits in 64 32; do
    $cc -m$bits -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -Iinclude tests/header/header_c99.c
    $cc -m$bits -x c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -Iinclude tests/header/header_c99.c
  done
done

for config in "${configs[@]}"; do
  dir=build/$config
  case $config in
    release) flags=(-DCMAKE_BUILD_TYPE=Release -DMD_BUILD_BENCH=ON) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DMD_SANITIZE=ON) ;;
    m32) flags=(-DCMAKE_BUILD_TYPE=Release -DMD_M32=ON) ;;
    fuzz)
      echo "== fuzz =="
      cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMD_FUZZ=ON -DMD_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DMD_BUILD_TESTS=OFF -DMD_BUILD_TOOLS=OFF > build/fuzz.configure.log 2>&1 \
        || { cat build/fuzz.configure.log; exit 1; }
      cmake --build build/fuzz --target md_fuzz_all -j "$jobs"
      MD_FUZZ_BUILD=$PWD/build/fuzz MD_FUZZ_SCRATCH=$(mktemp -d) fuzz/run-campaign.sh "${MD_FUZZ_SECONDS:-60}"
      continue ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "== $config =="
  cmake -S . -B "$dir" -DMD_WERROR=ON -DMD_BUILD_TESTS=ON "${flags[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
