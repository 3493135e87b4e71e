#!/usr/bin/env bash
# Runs a test program against a throwaway secret service: a private session bus
# with an unlocked gnome-keyring, its keyring files in a scratch home that is
# removed afterwards. Without those tools the program runs without a bus and
# skips what needs the service. Usage: run_with_secret_service.sh PROGRAM [ARGS...]
set -u

program=$1
shift
export VY_TEST_SECRET_SERVICE=1

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "dbus-run-session or gnome-keyring-daemon not found; running without a secret service"
    exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY "$program" "$@"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY

dbus-run-session -- bash -c '
    echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    "$@"
' run-test "$program" "$@"
