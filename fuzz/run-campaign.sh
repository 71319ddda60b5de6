#!/usr/bin/env bash
# Runs the libFuzzer targets of a build made with -DMD_FUZZ=ON, each for a given time, starting from
# the seed corpus of fuzz/corpus/<target> and growing a scratch corpus outside the repository.
# Every crash, leak, timeout or out-of-memory input is copied into fuzz/regressions/<target>/
# (named by kind and content hash) and makes the script fail.
#
# Usage: fuzz/run-campaign.sh [SECONDS [TARGET...]]
#   SECONDS   run time per target (default 60)
#   TARGET    api boxes index esparse conversions (default: all)
# Environment:
#   MD_FUZZ_BUILD    the build folder (default: build-fuzz next to this folder)
#   MD_FUZZ_SCRATCH  scratch folder for corpora, logs and artifacts (default /tmp/mp4demux-fuzz)
#   MD_FUZZ_JOBS     parallel fuzzing processes per target (-jobs=N -workers=N; default 1)
#   MD_FUZZ_FORK     1: run the N processes in libFuzzer's fork mode instead (-fork=N), which goes on
#                    after a finding (-ignore_crashes, -ignore_timeouts, -ignore_ooms) until the time
#                    is up; use it for long runs while known findings are still open
set -uo pipefail

# Everything runs inside main, so that the whole script is read before it starts: editing this file
# while a campaign runs does not change the running one.
main() {
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MD_FUZZ_BUILD:-$root/build-fuzz}
scratch=${MD_FUZZ_SCRATCH:-/tmp/mp4demux-fuzz}
jobs=${MD_FUZZ_JOBS:-1}
fork=${MD_FUZZ_FORK:-0}
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(api boxes index esparse conversions configs fragments)

# Largest input per target: whole files for the targets that open files, box trees and codec
# headers for the others.
max_len() {
  case $1 in
    api | conversions) echo 65536 ;;
    boxes | index) echo 16384 ;;
    esparse) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

failed=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  if [[ ! -x $bin ]]; then
    echo "run-campaign: $bin is missing (configure with -DMD_FUZZ=ON, build md_fuzz_all)" >&2
    failed=1
    continue
  fi
  work=$scratch/$t
  mkdir -p "$work/corpus" "$work/artifacts" "$root/fuzz/regressions/$t"
  rm -f "$work"/fuzz-*.log
  args=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -rss_limit_mb=2048 -timeout=10
        -artifact_prefix="$work/artifacts/" -dict="$root/fuzz/mp4.dict" -print_final_stats=1)
  if [[ $fork == 1 ]]; then
    args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  elif (( jobs > 1 )); then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  before=$(ls "$work/artifacts" | wc -l)
  # A private copy of the executable, so that rebuilding during a run changes nothing. Renamed into
  # place: a copy still running from an earlier campaign keeps its own file.
  if ! cp "$bin" "$work/fuzz_$t.new" || ! mv -f "$work/fuzz_$t.new" "$work/fuzz_$t"; then
    echo "run-campaign: cannot copy $bin" >&2
    failed=1
    continue
  fi
  # The job logs (fuzz-N.log) land in the working folder.
  (cd "$work" && /usr/bin/time -f "%U %S" -o "$work/time" \
     "$work/fuzz_$t" "${args[@]}" "$work/corpus" "$root/fuzz/corpus/$t" > "$work/log" 2>&1)
  rc=$?
  # The last line holds the times (a first line notes a non-zero exit status).
  read -r user sys < <(tail -n 1 "$work/time" 2> /dev/null) || { user=0; sys=0; }
  if [[ $fork == 1 ]]; then
    # The fork-mode parent reports the executions of all its jobs as "#N: cov: ...".
    execs=$(awk '/^#[0-9]+: cov:/ { n = substr($1, 2) + 0 } END { print n + 0 }' "$work/log")
  else
    execs=$(cat "$work/log" "$work"/fuzz-*.log 2> /dev/null |
            awk '/stat::number_of_executed_units/ { n += $2 } END { print n + 0 }')
  fi
  new=0
  for a in "$work"/artifacts/*; do
    [[ -f $a ]] || continue
    kind=$(basename "$a" | cut -d- -f1)
    dest=$root/fuzz/regressions/$t/$kind-$(sha1sum "$a" | cut -c1-12)
    if [[ ! -e $dest ]]; then
      cp "$a" "$dest"
      echo "run-campaign: $t: new finding $dest"
      new=$((new + 1))
    fi
  done
  after=$(ls "$work/artifacts" | wc -l)
  printf 'run-campaign: %-12s %8s s CPU  %12s executions  corpus %s  rc %s  findings %s\n' \
    "$t" "$(echo "$user + $sys" | bc)" "$execs" "$(ls "$work/corpus" | wc -l)" "$rc" \
    "$((after - before))"
  if (( rc != 0 || after > before )); then
    failed=1
  fi
done
return $failed
}

main "$@"
exit $?
