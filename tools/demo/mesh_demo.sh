#!/usr/bin/env bash
# The local mesh demo: the mesh server simulator plays the quote server's
# mesh server on 127.0.0.1, and a few host programs, each loading the
# library in its own process, connect to that quote endpoint through their
# local SOCKS4 proxies. Each host's channel logs in, learns the other hosts
# from the simulator's peer list, greets them over UDP, and writes the
# simulator's quote stream to its host, which prints the first messages and,
# once a second, its running-status record and the messages it has read.
#
#   tools/demo/mesh_demo.sh [--build DIR] [--hosts N] [--seconds N] [--port N]
#
# Runs until Ctrl-C, or for --seconds. Everything it starts it stops.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
hosts=3
seconds=0
port=6101
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --hosts) hosts="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--hosts N] [--seconds N] [--port N]" >&2; exit 2 ;;
  esac
done
case "$hosts$seconds$port" in *[!0-9]*) echo "$0: numbers only" >&2; exit 2 ;; esac

scratch="$(mktemp -d "${TMPDIR:-/tmp}/velinor-demo.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The library's properties: warnings on the console, the demo port inside
# the quote-server range.
cat > "$scratch/config" <<CONFIG
log4j.rootLogger=WARN, console
log4j.appender.console=org.apache.log4j.ConsoleAppender
log4j.appender.console.layout=org.apache.log4j.PatternLayout
log4j.appender.console.layout.ConversionPattern=%d{HH:mm:ss,SSS} %-5p %m%n
p2p.proxy.port=0
p2p.server.port=$port,$port
p2p.udp.enablemutlicast=true
CONFIG

# A quote every 200 ms: one host message (type 2, body "quote #") per
# unsequenced data packet; the hosts forward nothing yet.
"$build/tools/velinor_meshsim" --listen "127.0.0.1:$port" --no-stdin --record "$scratch/records" \
  --set "stream 100000 bytes 0200070000000000$(printf 'quote #' | od -An -tx1 | tr -d ' \n') every 200" \
  > "$scratch/meshsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  grep -q '^listening' "$scratch/meshsim.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q '^listening' "$scratch/meshsim.out"; then
  cat "$scratch/meshsim.out" >&2
  exit 1
fi
echo "mesh server simulator: $(head -1 "$scratch/meshsim.out")"

hostArgs=(--config "$scratch/config" --quote "127.0.0.1:$port")
[ "$seconds" -gt 0 ] && hostArgs+=(--seconds "$seconds")
for i in $(seq 1 "$hosts"); do
  "$build/tools/velinor_host" "${hostArgs[@]}" --name "host$i" &
  pids+=($!)
  sleep 0.3
done

# The hosts stop by themselves after --seconds; otherwise Ctrl-C ends all.
for pid in "${pids[@]:1}"; do wait "$pid" || true; done
echo "peer status reports the simulator received: $(grep -c ' recv 0x0002 ' "$scratch/records" || true)"
