#!/usr/bin/env bash
# Capacity benchmark. N cameras of the benchmark's one-minute 1920x1080 25 fps
# H.264 clip in one shared process, one pipeline each:
#   oxu:   oxuveskmp4src ! oxuvqdwrapsink (on a private dbus-daemon)
#   plain: filesrc ! qtdemux ! h264parse ! avdec_h264 ! videorate !
#          video/x-raw,framerate=1/1 ! fakesink sync=true
# with the plain road's decoder set as the engine decoders are (one thread,
# slice threading; --decoder-threads to match another build). For every N the
# oxu road runs first, then the plain road, each for a 15 s warm-up and a 40 s
# window, about two minutes per N; the default list takes about seven.
# Prints, per camera: CPU (percent of one core), resident memory, threads and
# wake-ups (times a thread went to sleep, per second), and whether every
# camera held real time (one "vqd" document a second and every "status"
# online; one buffer a second at the plain road's sink), with the load average
# before each run. The program comes from this tree's build/ (scripts/bench
# builds it); the plug-in from BUILD_DIR, so that an older build can be
# measured with it.
#
# Usage: capacity.sh [--decoder-threads T] BUILD_DIR [N ...]   (N: 8 32 96)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
threads=1
if [ "${1:-}" = "--decoder-threads" ]; then
  threads=$2
  shift 2
fi
[ $# -ge 1 ] || { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(8 32 96)
prog=$top/build/bench/oxu-capacity
[ -x "$prog" ] || { echo "capacity: $prog is not built (ninja -C $top/build bench/oxu-capacity)" >&2; exit 1; }

. "$top/bench/benchlib.sh"
clip=$(bench_clip "$top/build/bench")
export GST_PLUGIN_PATH_1_0="$build/src"
export GST_REGISTRY_1_0="$build/bench/capacity-registry.bin"

bench_workdir capacity
bench_bus "$work"

# run ROAD N: one result line in $work/ROAD-N.txt
run() {
  local road=$1 n=$2
  if ! "$prog" --road "$road" --cameras "$n" --clip "$clip" --busaddr "$bench_busaddr" \
      --decoder-threads "$threads" > "$work/$road-$n.out" 2> "$work/$road-$n.log"; then
    echo "capacity: the $road road with $n cameras failed:" >&2
    tail -n 5 "$work/$road-$n.log" >&2
    return 1
  fi
  grep -h "^road=" "$work/$road-$n.out" > "$work/$road-$n.txt"
}

# report ROAD N UNIT: the per-camera figures of one run
report() {
  awk -v unit="$3" '
    {
      for (f = 1; f <= NF; f++) { split($f, kv, "="); v[kv[1]] = kv[2] }
      n = v["cameras"]
      printf "%-6s cpu %5.1f %% of a core   rss %6.1f MiB   threads %5.2f   wake-ups %5.1f/s   held real time: %s (%d of %d; %.2f-%.2f %s/s",
        v["road"], v["cpu_pct"] / n, (v["rss_mib"] - v["base_rss_mib"]) / n, (v["threads"] - v["base_threads"]) / n,
        v["wakeups"] / n, v["held"] == n ? "yes" : "NO", v["held"], n, v["min_rate"], v["max_rate"], unit
      if (v["road"] == "oxu") printf ", %d status offline", v["offline"]
      printf ")\n"
    }' "$work/$1-$2.txt"
}

field() { awk -v k="$1" '{ for (f = 1; f <= NF; f++) { split($f, kv, "="); if (kv[1] == k) print kv[2] } }' "$2"; }

echo "capacity: $build, cameras of 1920x1080 25 fps H.264 in one process, figures per camera"
for n in "${counts[@]}"; do
  echo "-- $n cameras"
  echo "load average before the oxu road:   $(cut -d' ' -f1-3 /proc/loadavg)"
  run oxu "$n"
  echo "load average before the plain road: $(cut -d' ' -f1-3 /proc/loadavg)"
  run plain "$n"
  report oxu "$n" vqd
  report plain "$n" buffers
  awk -v o="$(field cpu_pct "$work/oxu-$n.txt")" -v p="$(field cpu_pct "$work/plain-$n.txt")" \
    -v t="$(field threads "$work/oxu-$n.txt")" -v b="$(field base_threads "$work/oxu-$n.txt")" -v n="$n" \
    'BEGIN { printf "ratio  oxu / plain CPU %.3f (goal: at most 1.03); oxu threads per camera %.2f (goal: at most 12)\n", o / p, (t - b) / n }'
done
