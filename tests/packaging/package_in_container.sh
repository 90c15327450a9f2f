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
. "$SOURCE/tests/packaging/container_lib.sh"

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

deb=$(newest_package)
echo "package: $deb"
# The runtime libraries the package depends on, plus what the checks use.
container_boot $(package_depends "$deb") nftables wireguard-tools iproute2
cp "$deb" "$work/root/root/quillmarsh-agent.deb"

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

backend_test="$BUILD/tests/platform/platform_test"
if [ -x "$backend_test" ]; then
    cp "$backend_test" "$work/root/root/platform_test"
    check "the service backend drives the real unit" \
        inside env QM_REAL_SYSTEMD_UNIT=1 /root/platform_test \
        --gtest_filter='SystemdServiceOnHost.*' --gtest_brief=1
    rm -f "$work/root/root/platform_test"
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
check "remove keeps /opt, which the system made" inside test -d /opt
check "remove keeps the settings" inside test -e /etc/quillmarsh-agent/base.json
check "remove keeps the state" inside test -d /var/lib/quillmarsh-agent
inside dpkg -P quillmarsh-agent
check "purge leaves no unit known to systemd" \
    test -z "$(inside systemctl list-unit-files --no-legend 'quillmarsh*' 2>/dev/null)"
after=$(snapshot)
leftover=$(comm -13 <(echo "$before") <(echo "$after"))
check "purge leaves no file that was not there before" test -z "$leftover"
[ -z "$leftover" ] || echo "$leftover" | sed 's/^/    left: /'
# A folder the system had (/opt) must not go with the package's tree.
removed=$(comm -23 <(echo "$before") <(echo "$after"))
check "remove and purge take no file or folder that was there before" test -z "$removed"
[ -z "$removed" ] || echo "$removed" | sed 's/^/    removed: /'
check "purge keeps the group and its members as they were" \
    test "$(inside getent group)" = "$groups_after_install"

echo "== $failures failure(s)"
[ $failures -eq 0 ]
