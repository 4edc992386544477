#!/usr/bin/env bash
# The note's figures from the mesh demo's reports: delays at 200 and 500
# packets a second with 8 clients (the direct path and through one peer,
# beside the loopback TCP round trip of the same run), the saving rate and
# the server's upload with 8 and 32 clients at fan-out 2, without loss and
# with 5% of the peer datagrams dropped, and the clients' memory.
#
#   tools/demo/figures.sh [--build DIR] [--duration S]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
duration=10
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--duration S]" >&2; exit 2 ;;
  esac
done
run() {
  echo "== clients $1, $2 packets/s, fan-out $3, drop $4%"
  "$build/tools/velinor_meshdemo" --clients "$1" --rate "$2" --fanout "$3" --drop "$4" --duration "$duration" \
    --port 0 --no-table | sed -n '/^== report/,$p' | grep -E '^(delay|loopback|saving|server|hosts|peer datagrams|memory|result|duplicates)'
}
run 8 200 2 0
run 8 500 2 0
run 8 200 2 5
run 32 200 2 0
run 32 200 2 5
