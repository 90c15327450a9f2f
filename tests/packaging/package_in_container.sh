#!/usr/bin/env bash
# Installs the built Debian package into a Debian 12 system booted with
# systemd as PID 1 (systemd-nspawn, its own network namespace with only a
# loopback), and checks what a user and an administrator would meet:
#   - the service is enabled and active after `dpkg -i`, its folders private;
#   - `quillmarsh-agent status` answers a member of the IPC group and refuses
#     a user outside it;
#   - an upgrade keeps base.local.json and restarts the service;
#   - `systemctl stop` leaves no socket, no WireGuard interface, no nftables
#     table and no process of ours, and the sandboxed service can remove a
#     kill-switch table with nft (at stop and at start);
#   - `dpkg -r` then `dpkg -P` leave no unit, no file outside what purge
#     keeps, and the group with its members as they were.
#
#   package_in_container.sh BUILD_DIR SOURCE_DIR
#
# The package is the newest build/packages/quillmarsh-agent_*.deb; ctest
# builds it first (test package_build). The booted system is a copy
# of the cached root from scripts/nspawn-root.sh; the container is stopped
# and the copy removed on every exit. Exits 77 (skipped) without root,
# systemd-nspawn or debootstrap.
set -euo pipefail

BUILD=$(realpath "$1")
SOURCE=$(realpath "$2")
SKIP=77

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit $SKIP; }
for tool in systemd-nspawn debootstrap nsenter dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit $SKIP; }
done

tag="qmpkg$$$RANDOM"
work=""
nspawn_pid=""
leader=""
failures=0

cleanup() {
    local status=$?
    if [ -n "$leader" ] && [ $failures -ne 0 -o $status -ne 0 ]; then
        echo "--- service journal ---"
        inside journalctl --no-pager -u quillmarsh-agent.service 2>/dev/null | tail -n 40 || true
    fi
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # systemd-nspawn turns SIGTERM into an orderly shutdown of the
        # container; one that hangs is killed.
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 1 60); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.5
        done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    if [ -n "$work" ]; then
        rm -rf --one-file-system "$work"
    fi
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
as_user() {
    local user=$1
    shift
    inside setpriv --reuid="$user" --regid="$user" --init-groups \
        env HOME="/home/$user" USER="$user" "$@"
}
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
# A list of the files a package could leave behind, without those the system
# itself changes as it runs (its package database, journal, random seeds).
snapshot() {
    local dirs=() dir
    for dir in /etc /opt /usr /lib /var/lib /var/log /run; do
        inside test -d "$dir" && dirs+=("$dir")
    done
    inside find "${dirs[@]}" -xdev \
        -path /var/lib/dpkg -prune -o -path /var/lib/systemd -prune -o \
        -path /var/log/journal -prune -o -path /run/systemd -prune -o \
        -path /run/user -prune -o -path /var/lib/apt -prune -o -path /run/log -prune -o \
        -path /run/udev -prune -o -path /run/dbus -prune -o -path /var/log/dpkg.log -prune -o \
        -path /var/log/alternatives.log -prune -o -path /run/utmp -prune -o \
        -path /run/agetty.reload -prune -o \
        -path /var/log/wtmp -prune -o -path /var/log/btmp -prune -o -path /var/log/lastlog -prune -o \
        -print | sort
}

deb=$(ls -t "$BUILD"/packages/quillmarsh-agent_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no package in $BUILD/packages: build target qm_package"; exit 1; }
echo "package: $deb"

# The runtime libraries the package depends on, plus what the checks use.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' |
    grep -v '^$')
root=$("$SOURCE/scripts/nspawn-root.sh" $depends nftables wireguard-tools iproute2)

work=$(mktemp -d /var/tmp/qm-pkgtest.XXXXXX)
cp -a "$root" "$work/root"
cp "$deb" "$work/root/root/quillmarsh-agent.deb"

echo "== booting the container $tag"
systemd-nspawn --quiet --boot --directory="$work/root" --register=no --keep-unit --private-network \
    --machine="$tag" --console=passive >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1 is the child of systemd-nspawn that is PID 1 in its
# own PID namespace.
for _ in $(seq 1 100); do
    for child in $(pgrep -P "$nspawn_pid" 2>/dev/null || true); do
        if grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$child/status" 2>/dev/null; then
            leader=$child
        fi
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
done
if [ -z "$leader" ]; then
    echo "the container did not start:"
    cat "$work/nspawn.log"
    exit 1
fi
# Until its manager listens, systemctl in the container cannot connect.
for _ in $(seq 1 300); do
    inside systemctl is-system-running >/dev/null 2>&1 && break
    case $(inside systemctl is-system-running 2>&1 || true) in
    *"Failed to connect"* | "") sleep 0.2 ;;
    *) break ;;
    esac
done
state=$(timeout 180 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
echo "system state: $state"
if [ "$state" != "running" ]; then
    inside systemctl --no-pager --failed || true
fi

echo "== install"
inside useradd --create-home member
inside useradd --create-home outsider
before=$(snapshot)
inside dpkg -i /root/quillmarsh-agent.deb
inside usermod -aG quillmarsh-agent member
groups_after_install=$(inside getent group)

check "the unit is enabled" test "$(inside systemctl is-enabled quillmarsh-agent.service)" = enabled
check "the unit is active" test "$(inside systemctl is-active quillmarsh-agent.service)" = active
# The manual pages are checked by package_unit_checks; this system has no man.
check "systemd-analyze verify passes inside" \
    inside systemd-analyze verify --man=no quillmarsh-agent.service
check "the command line is on the PATH" \
    test "$(inside readlink /usr/bin/quillmarsh-agent)" = /opt/quillmarsh-agent/bin/quillmarsh-agent
check "the socket is root:quillmarsh-agent 0660" \
    test "$(inside stat -c '%U:%G %a %F' /run/quillmarsh-agent/agent.sock)" = \
    "root:quillmarsh-agent 660 socket"
check "state and logs are root's alone" \
    test "$(inside stat -c '%U %a' /var/lib/quillmarsh-agent /var/log/quillmarsh-agent)" = \
    "$(printf 'root 700\nroot 700')"
check "systemd-creds has its host key" inside test -s /var/lib/systemd/credential.secret
check "the manual page is installed" inside test -s /usr/share/man/man1/quillmarsh-agent.1.gz

status_out=$(as_user member quillmarsh-agent status 2>&1) && status_rc=0 || status_rc=$?
echo "$status_out" | sed 's/^/    member: /'
check "a group member gets the status" test "$status_rc" -eq 0
check "the status shows the state" grep -q '^State:' <<<"$status_out"
settings_out=$(as_user member quillmarsh-agent settings notification_level=quiet 2>&1) &&
    settings_rc=0 || settings_rc=$?
check "a group member changes a setting (written to base.local.json)" \
    test "$settings_rc" -eq 0 -a -n "$(inside ls /etc/quillmarsh-agent/base.local.json 2>/dev/null)"
[ "$settings_rc" -eq 0 ] || echo "$settings_out" | sed 's/^/    settings: /'
outsider_out=$(as_user outsider quillmarsh-agent status 2>&1) && outsider_rc=0 || outsider_rc=$?
echo "$outsider_out" | sed 's/^/    outsider: /'
check "a user outside the group is refused (exit 4)" test "$outsider_rc" -eq 4

echo "== upgrade (the same package again)"
local_before=$(inside cat /etc/quillmarsh-agent/base.local.json 2>/dev/null || true)
pid_before=$(inside systemctl show --property=MainPID --value quillmarsh-agent.service)
inside dpkg -i /root/quillmarsh-agent.deb >/dev/null
check "an upgrade keeps the settings the agent wrote" \
    test -n "$local_before" -a "$(inside cat /etc/quillmarsh-agent/base.local.json)" = "$local_before"
check "an upgrade restarts the service" \
    test "$(inside systemctl is-active quillmarsh-agent.service)" = active -a \
    "$(inside systemctl show --property=MainPID --value quillmarsh-agent.service)" != "$pid_before"

backend_test="$BUILD/tests/os_specific/os_specific_test"
if [ -x "$backend_test" ]; then
    cp "$backend_test" "$work/root/root/os_specific_test"
    check "the service backend drives the real unit" \
        inside env QM_REAL_SYSTEMD_UNIT=1 /root/os_specific_test \
        --gtest_filter='SystemdServiceOnHost.*' --gtest_brief=1
    rm -f "$work/root/root/os_specific_test"
fi

echo "== stop"
# No broker answers in here, so the agent arms nothing itself. A kill-switch
# table put in its place stands for one a running agent would hold: the
# stop's teardown removes it by name, through nft run inside the sandbox.
ks_tables() { inside nft list tables 2>&1 | grep -E 'qm_killswitch|qm_agent' || true; }
inside nft add table inet qm_killswitch
check "a kill-switch table is there before the stop" test -n "$(ks_tables)"
inside systemctl stop quillmarsh-agent.service
check "the unit is inactive" test "$(inside systemctl is-active quillmarsh-agent.service)" = inactive
check "no socket is left" inside test ! -e /run/quillmarsh-agent/agent.sock
check "no WireGuard interface of ours is left" \
    test -z "$(inside ip -o link show | grep -o 'qmwg[0-9a-f]*' || true)"
check "no nftables table of ours is left" test -z "$(ks_tables)"
check "no process of ours is left" \
    test -z "$(inside ps -e -o comm= 2>/dev/null | grep -E 'quillmarsh|wireguard-go' || true)"

echo "== start, remove, purge"
inside nft add table inet qm_killswitch
inside systemctl start quillmarsh-agent.service
check "the unit starts again" test "$(inside systemctl is-active quillmarsh-agent.service)" = active
check "start clears a kill-switch table a dead run left" test -z "$(ks_tables)"
inside dpkg -r quillmarsh-agent
check "remove stops the service" \
    test "$(inside systemctl is-active quillmarsh-agent.service)" != active
check "remove takes the unit file" inside test ! -e /lib/systemd/system/quillmarsh-agent.service
check "remove takes the program tree" inside test ! -e /opt/quillmarsh-agent
check "remove keeps the settings" inside test -e /etc/quillmarsh-agent/base.json
check "remove keeps the state" inside test -d /var/lib/quillmarsh-agent
inside dpkg -P quillmarsh-agent
check "purge leaves no unit known to systemd" \
    test -z "$(inside systemctl list-unit-files --no-legend 'quillmarsh*' 2>/dev/null)"
after=$(snapshot)
leftover=$(comm -13 <(echo "$before") <(echo "$after"))
check "purge leaves no file that was not there before" test -z "$leftover"
[ -z "$leftover" ] || echo "$leftover" | sed 's/^/    left: /'
check "purge keeps the group and its members as they were" \
    test "$(inside getent group)" = "$groups_after_install"

echo "== $failures failure(s)"
[ $failures -eq 0 ]
