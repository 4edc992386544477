# Shared by package_test.sh and win32_package_test.sh (sourced): the scratch
# folder, failing, quiet commands, the files every package holds, the path
# check and the example host's run. The caller sets cmake_cmd, prefix,
# scratch and docdir (where the documents lie in the prefix).

fail() {
  echo "package test: $*" >&2
  exit 1
}

# Runs a command with its output in a log that is shown only on failure.
quiet() {
  log=$scratch/log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# The documents and the example host, with the notices naming each
# component given.
check_documents() {
  for f in "$docdir/README.txt" "$docdir/CHANGELOG.txt" "$docdir/THIRD-PARTY-NOTICES.txt" \
           "$docdir/HOST_MAKERS.md" "$docdir/example/host.c" "$docdir/example/CMakeLists.txt"; do
    [ -s "$prefix/$f" ] || fail "$f is not installed"
  done
  grep -q "^Velinor $version " "$prefix/$docdir/README.txt" || fail "README.txt does not name version $version"
  grep -q "^$version\$" "$prefix/$docdir/CHANGELOG.txt" || fail "CHANGELOG.txt has no entry for $version"
  for component in "$@"; do
    grep -q "^$component" "$prefix/$docdir/THIRD-PARTY-NOTICES.txt" ||
      fail "THIRD-PARTY-NOTICES.txt has no section for $component"
  done
  grep -q '^log4j.appender.file=org.apache.log4j.RollingFileAppender$' "$prefix/share/velinor/config" ||
    fail "the example configuration does not log to a rolling file"
}

# A release build holds no absolute path of the source or the build tree
# (build type, source dir, build dir, files).
check_no_source_path() {
  build_type=$1
  source_dir=$2
  build_dir=$3
  shift 3
  case $build_type in
    Release | RelWithDebInfo | MinSizeRel) ;;
    *) echo "-- $build_type build: source paths are not mapped, not checked"; return 0 ;;
  esac
  for f in "$@"; do
    for tree in "$source_dir" "$build_dir"; do
      if grep -q -a -F "$tree/" "$f"; then
        fail "$f holds the path $tree/"
      fi
    done
  done
}

# Starts the echo server; sets echo_pid and echo_port.
start_echo_server() {
  command -v python3 >/dev/null 2>&1 || return 1
  python3 "$(dirname "$0")/echo_server.py" >"$scratch/echo.port" &
  echo_pid=$!
  echo_port=""
  tries=0
  while [ -z "$echo_port" ] && [ $tries -lt 50 ]; do
    echo_port=$(head -n 1 "$scratch/echo.port")
    [ -n "$echo_port" ] || sleep 0.1
    tries=$((tries + 1))
  done
  [ -n "$echo_port" ] || fail "the echo server did not start"
}

stop_echo_server() {
  if [ -n "${echo_pid:-}" ]; then
    kill "$echo_pid" 2>/dev/null || true
    wait "$echo_pid" 2>/dev/null || true
    echo_pid=""
  fi
}

# Runs the built example host in its build folder (RUNNER, PROGRAM): with
# the echo server, through the proxy and back; the log file must then hold
# the proxy's start line.
run_example() {
  runner=$1
  program=$2
  dir=$(dirname "$program")
  if start_echo_server; then
    (cd "$dir" && $runner "./$(basename "$program")" "127.0.0.1:$echo_port" "ping through the proxy") \
      >"$scratch/example.out" 2>&1 || { cat "$scratch/example.out" >&2; fail "the example host failed"; }
    stop_echo_server
    grep -q 'received "ping through the proxy"' "$scratch/example.out" ||
      { cat "$scratch/example.out" >&2; fail "the example host's line did not come back"; }
  else
    echo "python3 is not installed: the example host runs without a destination"
    (cd "$dir" && $runner "./$(basename "$program")") >"$scratch/example.out" 2>&1 ||
      { cat "$scratch/example.out" >&2; fail "the example host failed"; }
  fi
  grep -q 'ProxyService::start' "$dir/velinor.log" 2>/dev/null ||
    fail "the example host's velinor.log has no start line of the proxy"
  tab=$(printf '\t')
  grep -q "P2PController::start${tab}Velinor $version started" "$dir/velinor.log" ||
    fail "the example host's velinor.log has no start line naming version $version"
  if grep 'parseConfigLine' "$dir/velinor.log"; then
    fail "the example configuration gets warnings of its own"
  fi
  echo "example host: $(tr -d '\r' <"$scratch/example.out" | tr '\n' ' ')"
}
