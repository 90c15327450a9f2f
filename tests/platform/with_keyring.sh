#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with GNOME Keyring
# serving the Secret Service, then ends every process that session started.
#   with_keyring.sh encrypted|plaintext PROGRAM [ARGS...]
# encrypted: a login keyring protected by a password (stored encrypted).
# plaintext: a login keyring seeded in GNOME Keyring's clear-text format.
# Everything lives in a fresh temporary folder; the real user's keyrings are
# never touched.
set -uo pipefail

mode=$1
shift

if [ -z "${QM_KEYRING_WORK:-}" ]; then
    for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
        command -v "$tool" >/dev/null || { echo "with_keyring: $tool is not installed" >&2; exit 1; }
    done
    work=$(mktemp -d /tmp/qm-keyring-XXXXXX)
    # Every process of the session inherits this marker (D-Bus-activated
    # services too, through the bus daemon), so none can outlive the test.
    reap() {
        local pid
        for signal in TERM KILL; do
            for pid in $(grep -lsz "^QM_KEYRING_WORK=$work\$" /proc/[0-9]*/environ |
                         sed 's|/proc/\([0-9]*\)/environ|\1|'); do
                [ "$pid" = "$$" ] || kill -"$signal" "$pid" 2>/dev/null
            done
            sleep 0.2
        done
        rm -rf "$work"
    }
    trap reap EXIT
    export QM_KEYRING_WORK=$work
    dbus-run-session -- bash "$0" "$mode" "$@"
    exit $?
fi

work=$QM_KEYRING_WORK
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
    XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_DATA_HOME/keyrings" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/keyrings"

case $mode in
    encrypted) password=keyring-test-password ;;
    plaintext)
        password=
        printf '[keyring]\ndisplay-name=Login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
            >"$XDG_DATA_HOME/keyrings/login.keyring"
        printf 'login' >"$XDG_DATA_HOME/keyrings/default"
        chmod 600 "$XDG_DATA_HOME/keyrings/login.keyring" "$XDG_DATA_HOME/keyrings/default"
        ;;
    *) echo "with_keyring: unknown mode $mode" >&2; exit 2 ;;
esac

printf '%s' "$password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
keyring=$!

has_owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'
}
for _ in $(seq 100); do
    has_owner && break
    kill -0 "$keyring" 2>/dev/null || break
    sleep 0.1
done
if ! has_owner; then
    echo "with_keyring: the Secret Service did not come up" >&2
    cat "$work/keyring.log" >&2
    kill "$keyring" 2>/dev/null
    exit 1
fi

QM_TEST_KEYRING_MODE=$mode "$@"
rc=$?
kill "$keyring" 2>/dev/null
wait "$keyring" 2>/dev/null
exit $rc
