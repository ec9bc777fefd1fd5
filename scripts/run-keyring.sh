#!/usr/bin/env bash
# The run's own keyring, for `make run` where no desktop keyring is unlocked (see scripts/run.sh).
# Runs inside the run's own session bus (`dbus-run-session -- bash run-keyring.sh …`), never the
# desktop's: starts gnome-keyring-daemon there with the keyring kept in <folder>/keyrings,
# unlocked with the password in <folder>/password (made at the first run, readable by the user
# alone), then runs the program. The daemon ends with the bus, when the program has ended.
#
#   run-keyring.sh <folder> <program> [args…]
#
# When fd 3 is open, it is the program's standard error (and this script's), and fd 2 a log for
# the bus and the daemon.
set -euo pipefail
if { true >&3; } 2>/dev/null; then out=3; else out=2; fi
dir="$1"
shift
mkdir -p "$dir"
chmod 700 "$dir"
if [ ! -s "$dir/password" ]; then
  (umask 077 && head -c 24 /dev/urandom | base64 -w0 >"$dir/password.new" && mv "$dir/password.new" "$dir/password")
fi
# The daemon's control socket goes into a runtime folder of its own (without one it asks for the
# password through a graphical prompt); its keyrings into <folder>. The password must not be
# empty: with an empty one the daemon makes no login keyring and prompts instead.
runtime="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-run-keyring.XXXXXX")"
trap 'rm -rf "$runtime"' EXIT
if ! XDG_RUNTIME_DIR="$runtime" XDG_DATA_HOME="$dir" gnome-keyring-daemon --unlock --components=secrets \
    <"$dir/password" >/dev/null 3>&-; then
  echo "run: the run's keyring did not start; signing in will not be kept" >&"$out"
fi
status=0
if [ "$out" = 3 ]; then
  "$@" 2>&3 3>&- || status=$?
else
  "$@" || status=$?
fi
exit $status
