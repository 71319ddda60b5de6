#!/usr/bin/env bash
# Builds and runs every test in three configurations: release, debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, and 32-bit (-m32); and the api tests under ThreadSanitizer. Any
# failure or sanitizer report fails the run.
# Usage: scripts/test.sh [release|asan|m32|tsan|fuzz]...   (default: release asan m32 tsan)
#   release also builds the benchmark and runs it once on a small file (no timing is asserted),
#   then runs the Python package's tests (python/tests) and its benchmark once on that file;
#   tsan builds the api tests (two instances opening files on two threads among them) with
#   ThreadSanitizer and runs them: any data race report fails the run;
#   fuzz builds the libFuzzer targets with clang and runs each for MD_FUZZ_SECONDS (default 60):
#   any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(release asan m32 tsan)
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
    tsan)
      echo "== tsan =="
      cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMD_WERROR=ON -DMD_BUILD_TESTS=ON -DMD_BUILD_TOOLS=OFF \
        -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > build/tsan.configure.log 2>&1 \
        || { cat build/tsan.configure.log; exit 1; }
      cmake --build build/tsan --target test_api -j "$jobs"
      TSAN_OPTIONS=halt_on_error=1 MD_TEST_DATA_DIR=$PWD/tests/data build/tsan/tests/test_api
      continue ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "== $config =="
  cmake -S . -B "$dir" -DMD_WERROR=ON -DMD_BUILD_TESTS=ON "${flags[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  if [ "$config" = release ]; then
    # The Python package against this build's library, with Debian's interpreter (the one with
    # python3-pytest); pytest's status 5 (no test collected) fails the run like any other.
    echo "== python =="
    status=0
    MP4DEMUX_LIBRARY=$PWD/$dir/libmp4demux.so /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=$?
    [ $status -eq 5 ] && echo "pytest collected no tests in python/tests" >&2
    [ $status -eq 0 ] || exit $status
    MP4DEMUX_LIBRARY=$PWD/$dir/libmp4demux.so /usr/bin/python3 bench/python_bench.py --quick tests/data/h264_aac.mp4
  fi
done
