#!/usr/bin/env bash
# MP4 road benchmark. Plays one minute of 1920x1080 25 fps H.264 from an MP4
# file through
#   oxu:      oxuveskmp4src ! oxuvqdwrapsink (on a private dbus-daemon)
#   baseline: filesrc ! qtdemux ! h264parse ! avdec_h264 ! videorate !
#             video/x-raw,framerate=1/1 ! fakesink sync=true
# (the decoder set as the engine decoders are: one thread)
# both in real time, one process per stream, the two roads side by side: first
# 1 stream of each, then 8 of each at once. Prints the CPU seconds each stream
# spent per minute of video, their ratio, and each road's resident memory per
# stream over the minute. Usage: mp4road.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
exe=$build/bench/oxu-mp4road
frames=1500
. "$(dirname "$0")/benchlib.sh"
clip=$(bench_clip "$build/bench")

bench_workdir mp4road
bench_bus "$work"
busaddr=$bench_busaddr

# Runs N streams of each road at once; one result line per stream.
run_set() {
  local n=$1 pids=() i
  for i in $(seq "$n"); do
    "$exe" --road oxu --clip "$clip" --frames $frames --busaddr "$busaddr" --token "bench$i" \
      > "$work/oxu-$n-$i.txt" 2> "$work/oxu-$n-$i.log" &
    pids+=($!)
    "$exe" --road baseline --clip "$clip" --frames $frames \
      > "$work/baseline-$n-$i.txt" 2> "$work/baseline-$n-$i.log" &
    pids+=($!)
  done
  local failed=0
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  if [ $failed -ne 0 ]; then
    tail -n 5 "$work"/*-"$n"-*.log >&2
    return 1
  fi
}

# Mean CPU seconds per minute of video, and memory over the minute, of one road
# (the result lines only: the plug-in prints lines of its own on standard output).
summary() {
  local road=$1 n=$2
  grep -h "^road=" "$work/$road-$n"-*.txt | awk -v frames=$frames -v road="$road" -v mean="$work/$road-$n.cpu" '
    {
      for (f = 1; f <= NF; f++) { split($f, kv, "="); v[kv[1]] = kv[2] }
      cpu += v["cpu_s"] * (60 * 25 / frames)
      k = split(v["rss_kb"], s, ",")
      first += s[k > 2 ? 3 : 1]; last += s[k]; for (j = 1; j <= k; j++) if (s[j] > max) max = s[j]
      count++
    }
    END {
      printf "%-9s cpu %7.2f s/min per stream   rss per stream %6.1f MiB at 10 s, %6.1f MiB at the end (max %6.1f)\n",
        road, cpu / count, first / count / 1024, last / count / 1024, max / 1024
      print cpu / count > mean
    }'
}

echo "mp4road: 1920x1080 25 fps H.264, $((frames / 25)) s of video, one process per stream"
for n in 1 8; do
  run_set "$n"
  echo "-- $n stream(s) of each road at once"
  summary oxu "$n"
  summary baseline "$n"
  awk -v o="$(cat "$work/oxu-$n.cpu")" -v b="$(cat "$work/baseline-$n.cpu")" \
    'BEGIN { printf "ratio     oxu / baseline CPU = %.3f (goal: at most 1.05)\n", o / b }'
done
