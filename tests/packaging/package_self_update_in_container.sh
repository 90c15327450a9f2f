#!/usr/bin/env bash
# The installed package updates itself inside a Debian 12 system booted with
# systemd as PID 1 (the same throw-away container as package_in_container),
# from the broker stand-in listening on the container's own loopback:
#   - 0.1.0 from the package, enrolled with the stand-in;
#   - `quillmarsh-agent update --apply 0.2.0`: the service downloads, verifies
#     and stages the signed release and hands off to the updater, which runs
#     as an instance of the packaged unit quillmarsh-agent-update@.service
#     (install:VERSION) and replaces the tree with
#     systemctl stop/start; 0.2.0 writes its start beacon, commits on its
#     first broker exchange, and the kept 0.1.0 tree is removed;
#   - `update --apply 0.3.0`, a build whose service runs but never writes its
#     beacon where the updater waits: after the beacon wait it is rolled back,
#     0.2.0 runs again and 0.3.0 is quarantined for good.
#
#   package_self_update_in_container.sh BUILD_DIR SOURCE_DIR
#
# Releases are signed with the development key the build pins, found in
# BUILD_DIR/release-dev (QM_RELEASE_DEV_KEYS names another folder); without
# one the test is skipped (77), as it is without root or the container tools.
# Its longest wait is the updater's beacon wait (90 s) for 0.3.0.
set -euo pipefail

BUILD=$(realpath "$1")
SOURCE=$(realpath "$2")
. "$SOURCE/tests/packaging/container_lib.sh"

KEYS=${QM_RELEASE_DEV_KEYS:-$BUILD/release-dev}
if [ ! -f "$KEYS/release.key" ]; then
    echo "SKIP: this build pins no development release key ($KEYS/release.key is missing)"
    exit $SKIP
fi
STANDIN="$BUILD/tools/broker_standin/quillmarsh-broker-standin"
[ -x "$STANDIN" ] || { echo "no stand-in at $STANDIN: build target quillmarsh-broker-standin"; exit 1; }

standin_pid=""
container_on_exit() {
    if [ -n "$standin_pid" ]; then
        stop_process "$standin_pid" 5
    fi
    if [ -n "$leader" ] && [ $failures -ne 0 ]; then
        echo "--- updater units' journal ---"
        inside journalctl --no-pager -u 'quillmarsh-agent-update@*' 2>/dev/null | tail -n 60 || true
    fi
}

# The version is compiled into the programs. A second build of the whole tree
# only to change that text would double the longest CI stage, so a newer
# release here is this build with the version text replaced in place: the
# same length, found exactly once in the service (whose start beacon names
# it) and the command line, and at most once in the updater. Copies the
# compiler built inline (the status answer's Version line; in some builds
# every use in the updater, which takes its versions from its arguments)
# keep 0.1.0.
set_version() {
    local tree=$1 version=$2 program least
    [ ${#version} -eq 5 ] || { echo "set_version: $version is not five characters" >&2; return 1; }
    for program in quillmarsh-agent quillmarsh-agent-svc quillmarsh-agent-updater; do
        least=1
        [ "$program" = quillmarsh-agent-updater ] && least=0
        FROM=0.1.0 TO=$version LEAST=$least perl -0777 -i -pe \
            '$n = s/\x00\Q$ENV{FROM}\E\x00/\x00$ENV{TO}\x00/g;
             $n = 0 if $n eq "";
             die "the version text is in $ARGV $n times, not once\n"
                 if $n > 1 || $n < $ENV{LEAST}' \
            "$tree/bin/$program"
    done
}

# Waits up to $1 seconds for a command to succeed.
await() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    while [ $SECONDS -lt $deadline ]; do
        "$@" && return 0
        sleep 1
    done
    return 1
}

# The version in the start beacon, when the unit's main process wrote it:
# what the updater itself takes as proof of which build runs. (The status
# line is not used: the replaced version text is not every copy the
# compiler made of it.)
running_version() {
    local pid beacon
    pid=$(inside systemctl show --property=MainPID --value quillmarsh-agent.service)
    beacon=$(inside cat /var/lib/quillmarsh-agent/updates/started.json 2>/dev/null | tr -d ' \n') ||
        return 0
    grep -q "\"pid\":$pid[,}]" <<<"$beacon" || return 0
    sed -n 's/.*"version":"\([^"]*\)".*/\1/p' <<<"$beacon"
}
service_runs() { test "$(running_version)" = "$1"; }
unit_gone() {
    case $(inside systemctl show --property=ActiveState --value "$1" 2>/dev/null) in
    active | activating | deactivating) return 1 ;;
    *) return 0 ;;
    esac
}
# The updater unit's end as systemd logged it ("Deactivated successfully", or
# the exit status of a failure).
unit_end() {
    inside journalctl --no-pager -o cat -u "$1" 2>/dev/null |
        grep -E 'Deactivated successfully|Main process exited' | tail -n 1
}

# The user's way: ask the channel, then install what it offers.
check_then_apply() {
    local version=$1 out
    out=$(timeout 60 nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        quillmarsh-agent update --check 2>&1) || true
    echo "$out" | sed 's/^/    check: /'
    check "the channel offers $version" grep -q "^Version $version is available" <<<"$out"
    out=$(timeout 120 nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        quillmarsh-agent update --apply "$version" 2>&1) || true
    echo "$out" | sed 's/^/    apply: /'
    check "the service hands the install off" grep -q "^Update $version: handed_off" <<<"$out"
}

# A POST to the stand-in's admin port, inside the container's network.
admin_post() {
    local path=$1 file=$2
    nsenter -t "$leader" -n bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Admin-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n" \
            "$2" "$3" "$(stat -c %s "$4")" >&3
        cat "$4" >&3
        timeout 30 head -n 1 <&3' _ "$admin_port" "$path" "$admin_token" "$file"
}

deb=$(newest_package)
echo "package: $deb"
container_boot $(package_depends "$deb")
cp "$deb" "$work/root/root/quillmarsh-agent.deb"

echo "== releases 0.2.0 and 0.3.0 from the package's tree"
dpkg-deb -x "$deb" "$work/deb"
cp -a "$work/deb/opt/quillmarsh-agent" "$work/tree-0.2.0"
set_version "$work/tree-0.2.0" 0.2.0
cp -a "$work/deb/opt/quillmarsh-agent" "$work/tree-0.3.0"
set_version "$work/tree-0.3.0" 0.3.0
# 0.3.0's service runs, but keeps its state, and with it its start beacon,
# in a folder of its own: the updater never hears from it.
mv "$work/tree-0.3.0/bin/quillmarsh-agent-svc" "$work/tree-0.3.0/bin/quillmarsh-agent-svc.real"
cat >"$work/tree-0.3.0/bin/quillmarsh-agent-svc" <<'EOF'
#!/bin/sh
QUILLMARSH_AGENT_STATE_DIR=/run/quillmarsh-agent/elsewhere
export QUILLMARSH_AGENT_STATE_DIR
exec /opt/quillmarsh-agent/bin/quillmarsh-agent-svc.real
EOF
chmod 0755 "$work/tree-0.3.0/bin/quillmarsh-agent-svc"
for version in 0.2.0 0.3.0; do
    sh "$SOURCE/tools/release/quillmarsh-release" --tree "$work/tree-$version" \
        --version "$version" --key "$KEYS/release.key" --out "$work/release-$version.json"
done

echo "== the stand-in on the container's loopback"
# The stand-in is the host's program, run in the container's network
# namespace only: it listens where the container's service can reach it.
nsenter -t "$leader" -n "$STANDIN" --state "$work/release-0.2.0.json" \
    >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
await 30 grep -qx ready "$work/standin.out" || {
    echo "the stand-in did not start:"
    cat "$work/standin.err"
    exit 1
}
standin_value() { sed -n "s/^$1=//p" "$work/standin.out"; }
broker_url=$(standin_value url)
admin_url=$(standin_value admin_url)
admin_port=${admin_url##*:}
admin_token=$(standin_value admin_token)
echo "broker: $broker_url"

echo "== install 0.1.0 and enrol"
inside dpkg -i /root/quillmarsh-agent.deb >/dev/null
printf '{"broker_url": "%s", "pinned_broker_spki": "%s", "verify_tls": false}\n' \
    "$broker_url" "$(standin_value pin)" >"$work/root/etc/quillmarsh-agent/base.local.json"
inside systemctl restart quillmarsh-agent.service
check "the service runs 0.1.0" service_runs 0.1.0
enrol_out=$(standin_value provisioning_key |
    inside quillmarsh-agent enroll --principal ana@standin.test 2>&1) && enrol_rc=0 || enrol_rc=$?
check "the device enrols with the stand-in" test "$enrol_rc" -eq 0
[ "$enrol_rc" -eq 0 ] || echo "$enrol_out" | sed 's/^/    enrol: /'

echo "== update to 0.2.0"
pid_before=$(inside systemctl show --property=MainPID --value quillmarsh-agent.service)
check_then_apply 0.2.0
unit='quillmarsh-agent-update@install:0.2.0.service'
await 150 unit_gone "$unit" || true
check "the updater ran as an instance of the packaged unit and succeeded" \
    grep -q 'Deactivated successfully' <<<"$(unit_end "$unit")"
check "the unit is the packaged template, whose command line the service cannot choose" \
    grep -q 'quillmarsh-agent-update@.service$' \
    <<<"$(inside systemctl show --property=FragmentPath --value "$unit")"
check "the ended instance was collected" \
    test -z "$(inside systemctl list-units --all --no-legend "$unit" 2>/dev/null)"
check "systemd runs the service again, a new process" \
    test "$(inside systemctl is-active quillmarsh-agent.service)" = active -a \
    "$(inside systemctl show --property=MainPID --value quillmarsh-agent.service)" != "$pid_before"
check "the service runs 0.2.0" await 30 service_runs 0.2.0
check "its first broker exchange commits it (no pending marker)" \
    await 90 inside test ! -e /var/lib/quillmarsh-agent/updates/pending.json
check "the kept 0.1.0 tree is removed" \
    await 30 inside test ! -e /opt/quillmarsh-agent.previous-0.1.0
check "the command line on the PATH is 0.2.0's" \
    test "$(inside quillmarsh-agent version 2>/dev/null)" = "quillmarsh-agent 0.2.0"

echo "== update to 0.3.0, which never writes its start beacon"
admin_answer=$(admin_post /admin/config "$work/release-0.3.0.json" | tr -d '\r')
check "the stand-in now offers 0.3.0" grep -q ' 200' <<<"$admin_answer"
check_then_apply 0.3.0
unit='quillmarsh-agent-update@install:0.3.0.service'
echo "    (the updater waits for a beacon that never comes)"
await 240 unit_gone "$unit" || true
end=$(unit_end "$unit")
echo "    updater unit: $end"
check "the updater reports a rollback (exit status 1)" grep -q 'status=1/' <<<"$end"
check "0.3.0 was installed and set aside" \
    inside test -x /opt/quillmarsh-agent.failed-0.3.0/bin/quillmarsh-agent-svc.real
check "0.2.0 runs again" await 30 service_runs 0.2.0
check "the kept 0.2.0 tree is back in place (none left beside it)" \
    inside test ! -e /opt/quillmarsh-agent.previous-0.2.0
check "no pending marker is left" inside test ! -e /var/lib/quillmarsh-agent/updates/pending.json
quarantine=$(inside cat /var/lib/quillmarsh-agent/updates/quarantine.json 2>/dev/null || true)
check "0.3.0 is quarantined for good" \
    grep -q '"permanent": *true' <<<"$(grep -A12 '"0.3.0"' <<<"$quarantine")"
again=$(timeout 60 nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    quillmarsh-agent update --apply 0.3.0 2>&1) || true
echo "$again" | sed 's/^/    again: /'
check "asking for 0.3.0 again hands nothing off" \
    test -n "$again" -a -z "$(grep 'handed_off' <<<"$again")"

echo "== $failures failure(s)"
[ $failures -eq 0 ]
