#!/usr/bin/env bash
# The installed package connected for real, as a person sets it up: a booted
# Debian 12 (systemd-nspawn, its own network namespace) installs the built
# package with `apt-get install ./…deb` from a local archive of what it
# depends on and recommends, enrols with the broker stand-in (run in the
# container's network namespace), signs in (approved through the stand-in's
# admin API) and connects to a wireguard-go appliance in a namespace this
# test makes, across a veth: the appliance's LAN side is the container's
# gateway, and behind it sit an app address and the organisation's resolver
# (dnsmasq). Checked:
#   - the self-check finds nothing missing on the installed system;
#   - connect exits 0; a datagram and a TCP connection to the app address
#     arrive; a name only the organisation's resolver knows resolves, through
#     openresolv and then through systemd-resolved;
#   - `activity` names the program of a connection held by another user;
#   - with the appliance silent, connect exits 1 and names the site;
#   - apt remove then purge (and autoremove of what came with it): file tree
#     (/opt included), nftables ruleset, ip rules, links and users as before.
# The kill switch's leak checks (tunnel up, disconnect, a connect that fails;
# and after the interface is deleted) write their verdict to
# BUILD/Testing/package_connected_kill_switch.result, which the test
# package_connected_kill_switch reads: one container boot serves both.
#
#   package_connected_in_container.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (skipped) without root, systemd-nspawn, debootstrap, wireguard-go,
# dnsmasq or python3.
set -euo pipefail

BUILD=$(realpath "$1")
SOURCE=$(realpath "$2")
KS_RESULT="$BUILD/Testing/package_connected_kill_switch.result"
rm -f "$KS_RESULT"
. "$SOURCE/tests/packaging/container_lib.sh"

STANDIN="$BUILD/tools/broker_standin/quillmarsh-broker-standin"
[ -x "$STANDIN" ] || { echo "no stand-in at $STANDIN: build target quillmarsh-broker-standin"; exit 1; }
for tool in wireguard-go wg dnsmasq python3 ip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit $SKIP; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit $SKIP; }

mkdir -p "$BUILD/Testing"

# The appliance's side, on the host: its namespace, the veth's far end, the
# app address and the resolver behind it.
app_ns="qmapp$tag"
lan_app=qmla${tag: -6}
lan_dev=qmld${tag: -6}
app_wg=qmaw${tag: -6}
LAN_APPLIANCE=192.168.77.1
LAN_DEVICE=192.168.77.2
APP_ADDRESS=10.78.0.10
ORG_RESOLVER=10.78.0.53
CLIENT_ADDRESS=10.77.0.2
APP_NAME=intranet.quillmarsh.test
WG_PORT=51820
standin_pid=""
helpers=()

container_on_exit() {
    local pid
    [ -z "$standin_pid" ] || stop_process "$standin_pid" 5
    for pid in "${helpers[@]}"; do stop_process "$pid" 2; done
    # wireguard-go serves its interface until the interface goes.
    ip netns exec "$app_ns" ip link del "$app_wg" 2>/dev/null || true
    ip netns del "$app_ns" 2>/dev/null || true
    ip link del "$lan_app" 2>/dev/null || true
}

trap 'echo "stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
deb=$(newest_package)
echo "package: $deb"
container_prepare() {
    local archive
    # Everything apt will want for the package (Recommends included, with
    # openresolv as the resolver manager), and systemd-resolved for the
    # second round.
    archive=$("$SOURCE/scripts/nspawn-archive.sh" "$1" "openresolv $deb" systemd-resolved)
    mkdir -p "$work/root/srv"
    cp -a "$archive" "$work/root/srv/qm-archive"
    # No network in here: the local archive is the only source.
    rm -f "$work/root/etc/apt/sources.list" "$work/root/etc/apt/sources.list.d/"*
    echo "deb [trusted=yes] file:/srv/qm-archive ./" >"$work/root/etc/apt/sources.list.d/qm-local.list"
    # The LAN's resolver, which does not know the organisation's names.
    echo "nameserver $LAN_APPLIANCE" >"$work/root/etc/resolv.conf"
    cp "$deb" "$work/root/root/"
}
NSPAWN_EXTRA=(--bind=/dev/net/tun)
container_boot $(package_depends "$deb") iproute2 procps nftables wireguard-tools
deb_inside=/root/$(basename "$deb")

await() {
    local seconds=$1
    shift
    for _ in $(seq 1 $((seconds * 4))); do
        "$@" && return 0
        sleep 0.25
    done
    return 1
}
agent() { inside timeout 120 quillmarsh-agent "$@"; }

echo "== the appliance"
ip netns add "$app_ns"
ip link add "$lan_app" type veth peer name "$lan_dev"
ip link set "$lan_app" netns "$app_ns"
ip link set "$lan_dev" netns "$leader"
in_app() { ip netns exec "$app_ns" "$@"; }
in_app ip link set lo up
in_app ip addr add "$LAN_APPLIANCE/24" dev "$lan_app"
in_app ip link set "$lan_app" up
# Behind the appliance: addresses of its own (on its loopback; not every
# kernel has dummy links).
in_app ip addr add "$APP_ADDRESS/32" dev lo
in_app ip addr add "$ORG_RESOLVER/32" dev lo
inside ip addr add "$LAN_DEVICE/24" dev "$lan_dev"
inside ip link set "$lan_dev" up
inside ip route add default via "$LAN_APPLIANCE"

appliance_key=$(wg genkey)
appliance_pub=$(wg pubkey <<<"$appliance_key")
appliance_up() {
    in_app wireguard-go "$app_wg" >/dev/null 2>&1
    in_app wg set "$app_wg" private-key <(echo "$appliance_key") listen-port "$WG_PORT"
    in_app ip addr add 10.77.0.1/24 dev "$app_wg"
    in_app ip link set "$app_wg" up
}
appliance_down() { in_app ip link del "$app_wg" 2>/dev/null || true; }
appliance_up

# Listeners behind the appliance: each writes what it received to a file.
cat >"$work/listen.py" <<'EOF'
import socket, sys
kind, address, port, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((address, port))
if kind == "tcp":
    s.listen(8)
while True:
    if kind == "udp":
        data, peer = s.recvfrom(2048)
    else:
        c, peer = s.accept()
        c.settimeout(5)
        try:
            data = c.recv(2048)
        except OSError:
            data = b""
    with open(out, "ab") as f:
        f.write(("%s %s\n" % (peer[0], data.decode(errors="replace").strip())).encode())
EOF
# Background helpers start through `ip netns exec` itself, never the in_app
# function: a function sent to the background is a subshell, whose pid is not
# the helper's, so stopping it would leave the helper running.
listen() {
    ip netns exec "$app_ns" python3 "$work/listen.py" "$@" >/dev/null 2>&1 &
    helpers+=($!)
}
listen udp "$APP_ADDRESS" 7001 "$work/udp.got"
listen tcp "$APP_ADDRESS" 7000 "$work/tcp.got"
listen udp "$APP_ADDRESS" 7002 "$work/leak.got"
ip netns exec "$app_ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --listen-address="$ORG_RESOLVER" --bind-interfaces --user=root --pid-file= \
    --address="/$APP_NAME/$APP_ADDRESS" >"$work/dnsmasq.log" 2>&1 &
helpers+=($!)

echo "== the stand-in on the container's loopback"
# The grant for the lab site: the appliance's key, and its address (or a
# name no resolver knows).
grant_json() {
    cat <<EOF
{"connectable": true, "blocked_reason": null, "home_site_id": "lab",
 "assigned_client_ip": "$CLIENT_ADDRESS/32",
 "sites": [{"site_id": "lab", "name": "Lab appliance", "region": "local",
            "target_host": "${2:-$LAN_APPLIANCE}", "target_port": $WG_PORT,
            "server_public_key": "$1", "connectable": true, "persistent_keepalive": 5}],
 "allowed_apps": [{"app_id": "lab", "name": "Lab", "host": "10.78.0.0/24"}]}
EOF
}
cat >"$work/standin.json" <<EOF
{"provisioning_keys": [{"key": "pk-lab-$tag", "uses": 5}],
 "posture": {"required_signals": [], "verdict": "pass"},
 "agent_policy": {"dns_servers": ["$ORG_RESOLVER"]},
 "grant": $(grant_json "$appliance_pub")}
EOF
nsenter -t "$leader" -n "$STANDIN" --state "$work/standin.json" \
    >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
await 30 grep -qx ready "$work/standin.out" || {
    echo "the stand-in did not start:"
    cat "$work/standin.err"
    exit 1
}
standin_value() { sed -n "s/^$1=//p" "$work/standin.out"; }
admin_port=$(standin_value admin_url)
admin_port=${admin_port##*:}
admin_post() {
    nsenter -t "$leader" -n bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Admin-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s" \
            "$2" "$3" "${#4}" "$4" >&3
        timeout 30 head -n 1 <&3' _ "$admin_port" "$1" "$(standin_value admin_token)" "$2"
}

# The device's WireGuard key as it enrolled with the stand-in: what the
# organisation would give its appliance.
device_wg_key() {
    local device=$1
    nsenter -t "$leader" -n bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf "GET /admin/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Admin-Token: %s\r\nConnection: close\r\n\r\n" "$2" >&3
        timeout 30 cat <&3' _ "$admin_port" "$(standin_value admin_token)" |
        sed '1,/^\r\?$/d' |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["devices"][sys.argv[1]]["wg_public_key"])' "$device"
}

# What the system is made of, for the before-and-after comparison.
snapshot_files() {
    inside find /etc /opt /usr /lib /var/lib /var/log /var/cache /run -xdev \
        -path /var/lib/dpkg -prune -o -path /var/lib/systemd -prune -o \
        -path /var/log/journal -prune -o -path /run/systemd -prune -o \
        -path /run/user -prune -o -path /var/lib/apt -prune -o -path /var/cache/apt -prune -o \
        -path /var/cache/debconf -prune -o -path /var/cache/ldconfig -prune -o \
        -path /run/log -prune -o -path /run/udev -prune -o -path /run/dbus -prune -o \
        -path /var/log/apt -prune -o -path /var/log/dpkg.log -prune -o \
        -path /var/log/alternatives.log -prune -o -path /run/utmp -prune -o \
        -path /run/agetty.reload -prune -o -path /var/log/wtmp -prune -o \
        -path /var/log/btmp -prune -o -path /var/log/lastlog -prune -o \
        -path /var/cache/man -prune -o -print | sort
}
# The host's nft and ip in the container's network namespace: they answer
# whatever the container has installed at the moment.
snapshot_net() {
    nsenter -t "$leader" -n nft list ruleset
    nsenter -t "$leader" -n ip rule
    nsenter -t "$leader" -n ip -6 rule
    nsenter -t "$leader" -n ip -o link show | sed -E 's/^[0-9]+: //; s/ qdisc.*//'
}
snapshot_users() { inside getent passwd; inside getent group; }

echo "== install from the local archive"
inside useradd --create-home member
inside apt-get update -qq
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq openresolv >/dev/null
files_before=$(snapshot_files)
net_before=$(snapshot_net)
users_before=$(snapshot_users)
install_out=$(inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb_inside" 2>&1) &&
    install_rc=0 || install_rc=$?
check "apt-get install ./…deb installs it from the local archive" test "$install_rc" -eq 0
[ "$install_rc" -eq 0 ] || echo "$install_out" | tail -n 20 | sed 's/^/    apt: /'
check "wireguard-go came with it (Recommends)" inside test -x /usr/bin/wireguard-go
check "the service is active" test "$(inside systemctl is-active quillmarsh-agent.service)" = active
check "src_valid_mark is on" test "$(inside cat /proc/sys/net/ipv4/conf/all/src_valid_mark)" = 1
diag=$(agent diagnostics 2>&1 || true)
echo "$diag" | sed -n '/^This device:/,$p' | sed 's/^/    /'
check "the self-check finds nothing missing on this device" \
    test -n "$(grep '^This device:' <<<"$diag")" -a -z "$(sed -n '/^This device:/,$p' <<<"$diag" | grep '^FAIL' || true)"

echo "== point it at the broker, enrol, sign in"
configure_broker() {
    printf '{"broker_url": "%s", "pinned_broker_spki": "%s", "verify_tls": false}\n' \
        "$(standin_value url)" "$(standin_value pin | sed 's|^sha256//||')" |
        inside tee /etc/quillmarsh-agent/base.local.json >/dev/null
    inside systemctl restart quillmarsh-agent.service
}
enrol_and_sign_in() {
    local out rc code
    out=$(echo "pk-lab-$tag" | inside quillmarsh-agent enroll --principal ana@standin.test 2>&1) &&
        rc=0 || rc=$?
    check "the device enrols" test "$rc" -eq 0
    [ "$rc" -eq 0 ] || echo "$out" | sed 's/^/    enrol: /'
    out=$(agent sign-in --no-wait 2>&1 || true)
    code=$(sed -n 's/.*enter the code \([^ ]*\).*/\1/p' <<<"$out")
    admin_post /admin/sign-in/approve "{\"user_code\": \"$code\"}" >/dev/null || true
    check "the sign-in is approved" await 30 bash -c \
        "nsenter -t $leader -a quillmarsh-agent status 2>/dev/null | grep -q '^Signed in: *signed_in'"
    device=$(agent status | sed -n 's/^Device: *//p')
    device_key=$(device_wg_key "$device" || true)
    check "the stand-in holds the device's WireGuard key" test -n "$device_key"
    in_app wg set "$app_wg" peer "$device_key" allowed-ips "$CLIENT_ADDRESS/32"
}
configure_broker
enrol_and_sign_in

echo "== connect (openresolv)"
connected_checks() {
    local resolver=$1 out rc
    out=$(agent connect 2>&1) && rc=0 || rc=$?
    echo "$out" | sed 's/^/    connect: /'
    check "connect exits 0 ($resolver)" test "$rc" -eq 0
    check "the site is connected ($resolver)" grep -q 'Lab appliance (connected)' <<<"$out"
    : >"$work/udp.got"
    : >"$work/tcp.got"
    inside bash -c "echo datagram-$resolver >/dev/udp/$APP_ADDRESS/7001" || true
    inside timeout 10 bash -c "exec 3<>/dev/tcp/$APP_ADDRESS/7000 && echo stream-$resolver >&3" ||
        true
    check "a datagram arrives behind the appliance, from the tunnel's address ($resolver)" \
        await 10 grep -q "^$CLIENT_ADDRESS datagram-$resolver" "$work/udp.got"
    check "a TCP connection arrives behind the appliance ($resolver)" \
        await 10 grep -q "^$CLIENT_ADDRESS stream-$resolver" "$work/tcp.got"
    check "$APP_NAME resolves through the tunnel's resolver ($resolver)" \
        test "$(inside timeout 15 getent ahostsv4 "$APP_NAME" | awk 'NR==1{print $1}')" = "$APP_ADDRESS"
}
connected_checks openresolv
check "/etc/resolv.conf names the organisation's resolver" \
    inside grep -q "^nameserver $ORG_RESOLVER" /etc/resolv.conf

agent disconnect >/dev/null 2>&1 || true
check "after a disconnect /etc/resolv.conf names the LAN's resolver again" \
    inside grep -q "^nameserver $LAN_APPLIANCE" /etc/resolv.conf
agent connect >/dev/null 2>&1 || true

echo "== activity names another user's program"
# $! must be nsenter itself, not a subshell around it: nsenter mirrors a stop
# of its child and, left behind by a killed subshell, would hold the
# container's shutdown (and the test's output) until killed by hand.
(exec nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    setpriv --reuid=member --regid=member --init-groups bash -c \
    "exec 3<>/dev/tcp/$APP_ADDRESS/7000; exec sleep 60") </dev/null &
holder=$!
helpers+=($holder)
sleep 1
activity=$(agent activity 2>&1 || true)
echo "$activity" | sed 's/^/    activity: /'
check "activity names the program of member's connection" \
    grep -q "$APP_ADDRESS:7000  sleep (pid" <<<"$activity"
check "activity does not say programs could not be looked at" \
    test -z "$(grep 'could not be looked at' <<<"$activity" || true)"
stop_process "$holder" 2

echo "== the kill switch with the appliance gone (verdict for package_connected_kill_switch)"
leaks=()
leak_probe() {
    local label=$1
    : >"$work/leak.got"
    inside bash -c "for i in 1 2 3; do echo leak-$label >/dev/udp/$APP_ADDRESS/7002; sleep 0.2; done" \
        2>/dev/null || true
    sleep 1
    if grep -q "leak-$label" "$work/leak.got"; then
        leaks+=("$label: $(head -n 1 "$work/leak.got")")
    fi
}
ks_out=$(agent kill-switch on 2>&1) || true
echo "$ks_out" | sed 's/^/    kill-switch: /'
agent disconnect >/dev/null 2>&1 || true
appliance_down
# A disconnect drops the grant, and with it the peers a block must let
# through: what passes then is by design, shown but not judged.
: >"$work/leak.got"
inside bash -c "echo leak-after-disconnect >/dev/udp/$APP_ADDRESS/7002" 2>/dev/null || true
sleep 1
[ ! -s "$work/leak.got" ] || echo "    after a disconnect (by design, not judged): $(cat "$work/leak.got")"
out=$(agent connect 2>&1) && rc=0 || rc=$?
echo "$out" | sed 's/^/    connect: /'
check "connect with the appliance down exits 1" test "$rc" -eq 1
check "connect with the appliance down names the site" grep -q 'Not reached: Lab appliance' <<<"$out"
leak_probe "after a connect to a silent appliance"
# A connect whose site fails outright: the grant names an appliance whose
# address cannot be found.
admin_post /admin/config \
    "{\"grant\": $(grant_json "$appliance_pub" appliance.invalid | tr -d '\n')}" >/dev/null || true
out=$(agent connect 2>&1) && rc=0 || rc=$?
echo "$out" | grep -E 'Sites|Not|Kill switch|[.]$' | sed 's/^/    connect: /' || true
check "a connect whose site fails exits 1" test "$rc" -eq 1
leak_probe "after a connect whose site failed"
admin_post /admin/config "{\"grant\": $(grant_json "$appliance_pub" | tr -d '\n')}" >/dev/null || true
agent connect >/dev/null 2>&1 || true
for interface in $(inside ip -o link show | grep -o 'qmwg[0-9a-z]*' | sort -u); do
    inside ip link del "$interface" 2>/dev/null || true
done
leak_probe "after the interface was deleted"
sleep 5
leak_probe "five seconds after the interface was deleted"
protection=$(agent protection 2>&1 || true)
if [ ${#leaks[@]} -eq 0 ]; then
    echo "ok" >"$KS_RESULT"
    echo "ok   kill switch: nothing reached the app address in the clear"
else
    { echo "LEAK"; printf '%s\n' "${leaks[@]}"; echo "--- protection ---"; echo "$protection"; } >"$KS_RESULT"
    echo "LEAK kill switch (checked by package_connected_kill_switch):"
    printf '    %s\n' "${leaks[@]}"
fi
agent kill-switch off >/dev/null 2>&1 || true
agent disconnect >/dev/null 2>&1 || true
appliance_up

echo "== remove, purge"
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quillmarsh-agent >/dev/null
check "remove keeps /opt" inside test -d /opt
check "remove takes the program tree" inside test ! -e /opt/quillmarsh-agent
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillmarsh-agent >/dev/null
inside env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq >/dev/null
compare() {
    local what=$1 before=$2 after=$3 diff
    diff=$(diff <(echo "$before") <(echo "$after") || true)
    check "after purge, $what as before" test -z "$diff"
    [ -z "$diff" ] || echo "$diff" | head -n 30 | sed 's/^/    /'
}
# openresolv keeps its state folder and its subscribers' output once the
# agent has handed it a tunnel's resolvers: openresolv's, in /run, gone at
# the next boot (docs/packaging.md lists them).
compare "the file tree (/opt included)" "$files_before" \
    "$(snapshot_files | grep -vE '^/run/(resolvconf|dnsmasq)(/|$)')"
compare "nftables, ip rules and links" "$net_before" "$(snapshot_net)"
# The group stays on purge (docs/packaging.md says why); nothing else.
compare "users and groups (but the quillmarsh-agent group)" "$users_before" \
    "$(snapshot_users | grep -v '^quillmarsh-agent:')"

echo "== again with systemd-resolved"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd-resolved >/dev/null 2>&1
# In a minimal root the message bus read resolved's policy before its user
# existed, and would not let resolved take its name until it reads it again.
inside systemctl reload dbus.service
inside systemctl restart systemd-resolved.service
check "systemd-resolved runs" test "$(inside systemctl is-active systemd-resolved.service)" = active
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb_inside" >/dev/null
configure_broker
enrol_and_sign_in
connected_checks systemd-resolved
check "systemd-resolved holds the resolver for the tunnel's link" \
    grep -q "$ORG_RESOLVER" <<<"$(inside resolvectl dns 2>/dev/null | grep qmwg || true)"
agent disconnect >/dev/null 2>&1 || true

echo "== $failures failure(s)"
[ $failures -eq 0 ]
