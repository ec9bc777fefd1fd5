# The private environment the tests run in, shared by scripts/run-tests.sh and
# scripts/run-tests-sanitized.sh (sourced, not run): a session D-Bus of its own with a freshly
# unlocked gnome-keyring (the credential store), a virtual X display (the window), and a home,
# runtime and data folder of its own under a scratch folder that is removed at the end.

# tarsk_enter_test_env SCRIPT ARGS...
# Outside the environment: runs `bash SCRIPT ARGS...` inside it and exits with that status.
# Inside (the second pass): unlocks the keyring and returns, with $scratch set to the scratch folder.
tarsk_enter_test_env() {
  local script="$1"; shift
  if [ "${TARSK_TESTS_INNER:-}" != 1 ]; then
    scratch="$(mktemp -d /tmp/tarsk-tests.XXXXXX)"
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/runtime" "$scratch/home" "$scratch/data"
    chmod 700 "$scratch/runtime"
    local rc=0
    # As root, the tests get a network namespace of their own (only a loopback device) in which the
    # fixed ports they use (the sign-in callback 53682, the device service 27015, the emulator's
    # 54321) are kept out of the range the kernel picks a connection's local port from: otherwise
    # one of the many connections the tests make can take the sign-in port for a moment and a
    # sign-in test fails with "port 53682 is in use". Elsewhere the tests run as before.
    local netns=()
    if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null \
        && unshare --net true 2>/dev/null; then
      netns=(unshare --net bash -c 'ip link set lo up && { sysctl -qw net.ipv4.ip_local_reserved_ports=27015,53682,54321 || true; } && exec "$@"' net-setup)
    fi
    TARSK_TESTS_INNER=1 XDG_RUNTIME_DIR="$scratch/runtime" HOME="$scratch/home" \
      XDG_DATA_HOME="$scratch/data" TARSK_TEST_SCRATCH="$scratch" NO_AT_BRIDGE=1 \
      "${netns[@]}" dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$script" "$@" || rc=$?
    exit $rc
  fi
  scratch="$TARSK_TEST_SCRATCH"
  # The daemon creates the login collection only for a non-empty password; with an empty one it
  # asks a graphical prompter, which fails here.
  echo -n "tarsk-tests" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
}

# tarsk_ctest_counts LOG: prints "passed failed" from a ctest log's summary line; fails when the
# log has none (ctest did not get as far as running the tests).
tarsk_ctest_counts() {
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n1 || true)
  [ -n "$line" ] || return 1
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  echo "$((total - nfail)) $nfail"
}

# tarsk_report_counts PASSED FAILED: the closing line, or, when TARSK_TESTS_COUNTS_FILE is set,
# "PASSED FAILED" in that file for a caller adding up several stages (scripts/run-all-tests.sh).
tarsk_report_counts() {
  if [ -n "${TARSK_TESTS_COUNTS_FILE:-}" ]; then
    echo "$1 $2" >"$TARSK_TESTS_COUNTS_FILE"
  else
    echo "tests: $1 passed, $2 failed"
  fi
}
