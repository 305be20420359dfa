#!/usr/bin/env bash
# Cost of one server connection on the client side: CPU per 100 MB received
# and threads added, for CivetWeb's own client straight to the server (ws) and
# for the source's client through its tunnel (ws and wss). Each road runs
# RUNS times (3) in a fresh process, against a server in a child process; the
# program comes from BUILD_DIR (build/ by default).
#
# Usage: wsrelay.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-3}
prog=$build/bench/oxu-wsrelay
[ -x "$prog" ] || { echo "wsrelay: $prog is not built (ninja -C $build bench/oxu-wsrelay)" >&2; exit 1; }
for road in "--road direct" "--road tunnel" "--road tunnel --tls"; do
  for _ in $(seq "$runs"); do
    # shellcheck disable=SC2086
    "$prog" $road
  done
done
