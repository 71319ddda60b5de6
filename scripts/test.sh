#!/usr/bin/env bash
# Builds and runs every test in three configurations: release, debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, and 32-bit (-m32). Any failure or sanitizer report fails the run.
# Usage: scripts/test.sh [release|asan|m32]...   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(release asan m32)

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
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DMD_SANITIZE=ON) ;;
    m32) flags=(-DCMAKE_BUILD_TYPE=Release -DMD_M32=ON) ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "== $config =="
  cmake -S . -B "$dir" -DMD_WERROR=ON "${flags[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
