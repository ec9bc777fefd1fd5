#!/usr/bin/env bash
# Starts the program the README's way (`make run` calls it after the build): the backend emulator
# with its demo seed on 127.0.0.1 unless something already listens on its port, a small demo
# library that matches the seed, then the window.
set -euo pipefail
ready="$(date +%s.%N)"
build="${1:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
case "$build" in /*) ;; *) build="$here/$build" ;; esac

app="$build/app/shell/tarsk-orvel"
backend="$build/devbackend/tarsk-devbackend"
seed="$here/devbackend/seed/demo.json"
library="$build/demo-library"
port=54321

if [ ! -x "$app" ]; then
  echo "run: $app is not built (run 'make build')" >&2
  exit 1
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

backend_pid=""
cleanup() { if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT INT TERM

if listening; then
  echo "run: a backend already listens on 127.0.0.1:$port; using it"
elif [ -x "$backend" ]; then
  seed_args=()
  [ -f "$seed" ] && seed_args=(--seed "$seed")
  "$backend" --port "$port" "${seed_args[@]}" --quiet &
  backend_pid=$!
  for _ in $(seq 1 100); do listening && break; sleep 0.1; done
  if listening; then
    echo "run: tarsk-devbackend started on http://127.0.0.1:$port (sign-in approves as the demo user)"
  else
    echo "run: tarsk-devbackend did not start; signing in and the cloud will not work" >&2
  fi
else
  echo "run: $backend is not built; signing in and the cloud will not work" >&2
fi

python3 "$here/tools/make_demo_library.py" "$seed" "$library"
cat <<MSG

  In the window, press "Choose folder…" and choose this folder (Ctrl+L lets you type it):

      $library

MSG
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY/WAYLAND_DISPLAY unset); start it from a desktop session" >&2
fi
# Passes the program's log through and, at its "window open" line, says how long this start took
# (TARSK_RUN_STARTED: when `make run` began, so installing and building count too).
report_first_window() {
  local line shown=""
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    if [ -z "$shown" ] && [[ "$line" == *"window open"* ]]; then
      shown=1
      awk -v a="$TARSK_RUN_STARTED" -v r="$ready" -v b="$(date +%s.%N)" 'BEGIN {
        printf "run: the window opened %.1f s after `make run` started (installing and building: %.1f s)\n", b - a, r - a }' >&2
    fi
  done
}

# Signing in as root: no browser should run as root with its sandbox turned off, and Debian's
# Chromium will not start as root with it on. For the demo as root, the run's own opener takes the
# program's web links (scripts/run-sign-in-opener.py): it asks the emulator for the sign-in page
# and follows the redirect to the program's listener, as a browser would. It is made the default
# for http and https links the desktop's way, through folders put first in XDG_DATA_DIRS and
# XDG_CONFIG_DIRS for the program alone; the program itself is unchanged. TARSK_RUN_OPENER=1 uses
# it for any user, TARSK_RUN_OPENER=0 never.
run_opener="${TARSK_RUN_OPENER:-}"
if [ -z "$run_opener" ]; then
  if [ "$(id -u)" = 0 ]; then run_opener=1; else run_opener=0; fi
fi
if [ "$run_opener" = 1 ]; then
  opener_dir="$build/run-opener"
  mkdir -p "$opener_dir/applications"
  # A desktop entry's quoted argument: \ " $ ` escaped, and the backslashes once more.
  desktop_quote() { local s="$1"; s="${s//\\/\\\\\\\\}"; s="${s//\"/\\\\\"}"; s="${s//\$/\\\\\$}"; s="${s//\`/\\\\\`}"; printf '"%s"' "$s"; }
  cat >"$opener_dir/applications/tarsk-run-opener.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tarsk Orvel demo sign-in
NoDisplay=true
Exec=$(desktop_quote "$(command -v python3)") $(desktop_quote "$here/scripts/run-sign-in-opener.py") %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
  printf '[Default Applications]\nx-scheme-handler/http=tarsk-run-opener.desktop\nx-scheme-handler/https=tarsk-run-opener.desktop\n' \
    >"$opener_dir/mimeapps.list"
  export XDG_DATA_DIRS="$opener_dir:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  export XDG_CONFIG_DIRS="$opener_dir:${XDG_CONFIG_DIRS:-/etc/xdg}"
  echo "run: sign-in goes through the run's own opener, not a browser (TARSK_RUN_OPENER=0 turns this off)"
fi

# The sign-in is kept in the Secret Service. Where no desktop keyring is unlocked (no session bus,
# as for root in a container, or a bus whose keyring service has no unlocked default keyring),
# storing it would meet the keyring's "Choose password for new keyring" prompt, and every later
# start one to unlock it: the run then gets a keyring of its own instead, inside a session bus of
# its own (scripts/run-keyring.sh), kept in $build/run-keyring and unlocked with the password in
# $build/run-keyring/password. A desktop's keyring is only asked whether it is unlocked, never
# opened or changed. TARSK_RUN_KEYRING=1 uses the run's keyring always, TARSK_RUN_KEYRING=0 never.
desktop_keyring_unlocked() {
  local bus="${DBUS_SESSION_BUS_ADDRESS:-}" reply
  # Only a bus that exists: asked without an address, D-Bus would start one for the display.
  if [ -z "$bus" ] && [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    bus="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
  [ -n "$bus" ] || return 1
  reply="$(DBUS_SESSION_BUS_ADDRESS="$bus" timeout 10 dbus-send --session --print-reply \
    --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null)" ||
    return 1
  [[ "$reply" == *"boolean false"* ]]
}
run_keyring="${TARSK_RUN_KEYRING:-}"
if [ -z "$run_keyring" ]; then
  if desktop_keyring_unlocked; then run_keyring=0; else run_keyring=1; fi
fi
if [ "$run_keyring" = 1 ]; then
  mkdir -p "$build/run-keyring"
  echo "run: the sign-in is kept in the run's own keyring, not a desktop one," \
    "$build/run-keyring (its password: $build/run-keyring/password; TARSK_RUN_KEYRING=0 turns this off)"
  # The program's standard error goes on as fd 3; the bus's and the daemon's own messages go to
  # a log beside the keyring.
  start_app() {
    dbus-run-session -- bash "$here/scripts/run-keyring.sh" "$build/run-keyring" "$@" 3>&2 2>"$build/run-keyring/bus.log"
  }
else
  start_app() { "$@"; }
fi

status=0
if [ -n "${TARSK_RUN_STARTED:-}" ]; then
  if [ -t 2 ]; then export TARSK_LOG_STYLE="${TARSK_LOG_STYLE:-always}"; fi
  start_app "$app" 2> >(report_first_window) || status=$?
else
  start_app "$app" || status=$?
fi
exit $status
