#!/bin/sh
# Runs a Windows program under wine for ctest: wine-run.sh program.exe args...
#
# On a program's first use of them wine starts long-lived helper processes
# (the desktop, services) that inherit the program's output. ctest would wait
# for them to close it, so the output goes through a file that is copied out
# once the program has ended.
out=$(mktemp "${TMPDIR:-/tmp}/velinor-wine-out.XXXXXX") || exit 1
"${VELINOR_WINE:-wine}" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
