# Shared by the benchmark scripts (sourced): the 1080p25 clip, a work
# directory removed at exit and a private dbus-daemon.

# bench_clip DIR: prints the path of one minute of 1920x1080 25 fps H.264 in
# an MP4 file under DIR, encoding it on first use.
bench_clip() {
  local clip=$1/mp4road-1080p25.mp4
  if [ ! -s "$clip" ]; then
    echo "bench: encoding the one-minute 1080p clip (once per build directory)" >&2
    gst-launch-1.0 -q videotestsrc num-buffers=1500 pattern=smpte horizontal-speed=4 \
      ! video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 \
      ! x264enc speed-preset=veryfast bitrate=4000 key-int-max=50 \
      ! h264parse ! video/x-h264,stream-format=avc ! mp4mux ! filesink location="$clip.part" >&2
    mv "$clip.part" "$clip"
  fi
  echo "$clip"
}

# bench_bus DIR: starts a private dbus-daemon listening in DIR, sets
# bench_busaddr to its address and bench_bus_pid to its process.
bench_bus() {
  local dir=$1
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2> "$dir/bus.log" &
  bench_bus_pid=$!
  for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  [ -S "$dir/bus" ] || { echo "bench: no private dbus-daemon" >&2; return 1; }
  bench_busaddr="unix:path=$dir/bus"
}

# bench_workdir NAME: makes a temporary directory, sets work to it, and at exit
# stops the private dbus-daemon (if bench_bus started one) and removes it.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  bench_bus_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "$bench_bus_pid" ] && kill "$bench_bus_pid" 2>/dev/null && wait "$bench_bus_pid" 2>/dev/null
  rm -rf "$work"
}
