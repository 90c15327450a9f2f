#!/usr/bin/env bash
# The Windows programs as a person installs and drives them, under Wine:
# quillmarsh-agent-svc registered with the service manager and started by it,
# the command line talking to it over the named pipe, enrolment, sign-in
# (approved through the broker stand-in's admin API) and a connect in dry run
# against the stand-in over pinned TLS, the device credential sealed and read
# back after a service restart, and a clean stop.
#
#   tests/e2e/windows_under_wine.sh WINE WINDOWS-BUILD [STANDIN]
#
# WINEPREFIX must name a prefix of the caller's (scripts/mingw-test.sh makes a
# throw-away one). STANDIN is the Linux build's quillmarsh-broker-standin;
# without it only the service's life and `status` are checked. The stand-in
# listens on loopback, which Wine programs reach as they would any address.
set -euo pipefail

wine=$1
build=$2
standin=${3:-}
: "${WINEPREFIX:?set WINEPREFIX to a prefix of your own}"
export WINEDEBUG=-all

# Seconds the service may take to stop: what it tells the service manager
# with every stop-pending report.
stop_budget=30

work=$(mktemp -d)
standin_pid=""
cleanup() {
    "$wine" sc stop QuillmarshAgent >/dev/null 2>&1 || true
    "$wine" sc delete QuillmarshAgent >/dev/null 2>&1 || true
    if [[ -n "$standin_pid" ]]; then
        kill "$standin_pid" 2>/dev/null || true
        wait "$standin_pid" 2>/dev/null || true
    fi
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "wine-e2e: FAIL: $*" >&2
    local log
    for log in "$program_data"/Quillmarsh/logs/*.log; do
        [[ -f "$log" ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}
pass() { echo "wine-e2e: ok: $*"; }

drive_c="$WINEPREFIX/drive_c"
install_dir="$drive_c/Program Files/Quillmarsh Agent"
program_data="$drive_c/ProgramData"
mkdir -p "$install_dir" "$program_data/Quillmarsh/config"
cp "$build/service/quillmarsh-agent-svc.exe" "$build/cli/quillmarsh-agent.exe" \
    "$build/updater/quillmarsh-agent-updater.exe" "$install_dir/"
agent() { "$wine" "$install_dir/quillmarsh-agent.exe" "$@"; }

# The service reads the same configuration a Windows install has: base.json
# in its configuration folder, pointed here at the stand-in and pinned to its
# key. Host changes stay on the dry path: the service manager passes the
# machine's environment on to the service.
if [[ -n "$standin" ]]; then
    "$standin" >"$work/standin.out" 2>"$work/standin.err" &
    standin_pid=$!
    for _ in $(seq 150); do grep -q '^ready' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
    grep -q '^ready' "$work/standin.out" || fail "the stand-in did not start: $(cat "$work/standin.err")"
    url=$(sed -n 's/^url=//p' "$work/standin.out")
    pin=$(sed -n 's/^pin=sha256\/\///p' "$work/standin.out")
    key=$(sed -n 's/^provisioning_key=//p' "$work/standin.out")
    admin_url=$(sed -n 's/^admin_url=//p' "$work/standin.out")
    admin_token=$(sed -n 's/^admin_token=//p' "$work/standin.out")
    admin() {
        curl -fsS -X "$1" -H "X-Admin-Token: $admin_token" -H 'Content-Type: application/json' \
            ${3:+--data "$3"} "$admin_url$2"
    }
    python3 - "$(dirname "$0")/../../config/base.json" "$program_data/Quillmarsh/config/base.json" \
        "$url" "$pin" <<'PY'
import json, sys
src, dst, url, pin = sys.argv[1:]
cfg = json.load(open(src))
cfg.update({"broker_url": url, "pinned_broker_spki": pin, "verify_tls": False})
json.dump(cfg, open(dst, "w"), indent=2)
PY
fi
# Wine gives services C:\users\Public as ProgramData, unlike Windows and
# unlike its own console programs; the machine's environment puts it back.
machine_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
"$wine" reg add "$machine_env" /v QUILLMARSH_AGENT_DRYRUN /t REG_SZ /d 1 /f >/dev/null
"$wine" reg add "$machine_env" /v PROGRAMDATA /t REG_SZ /d 'C:\ProgramData' /f >/dev/null
# The machine's environment is read when Wine starts its first process.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
# Wine ends its service manager, and every service with it, a few seconds
# after the last ordinary program exits; a persistent server keeps the
# service running between the commands below, as Windows does.
wineserver -p

sc_state() { "$wine" sc query QuillmarshAgent 2>/dev/null | sed -n 's/^ *STATE *: *\([0-9]\).*/\1/p'; }
await_state() { # number, seconds
    local deadline=$((SECONDS + $2))
    while ((SECONDS < deadline)); do
        [[ "$(sc_state)" == "$1" ]] && return 0
        sleep 0.5
    done
    return 1
}
await_status() { # seconds
    local deadline=$((SECONDS + $1))
    while ((SECONDS < deadline)); do
        agent status --json >"$work/status.json" 2>"$work/status.err" && return 0
        sleep 0.5
    done
    return 1
}
# A member of the last status answer; a dotted name reaches into a map.
status_field() {
    python3 -c '
import json, sys
value = json.load(open(sys.argv[1]))
for part in sys.argv[2].split("."):
    value = value.get(part) if isinstance(value, dict) else None
print(value)' "$work/status.json" "$1"
}

start_service() {
    "$wine" sc start QuillmarshAgent >"$work/sc-start.out" 2>&1 || fail "sc start: $(cat "$work/sc-start.out")"
    await_state 4 30 || fail "the service did not reach running (state $(sc_state))"
    await_status 60 || fail "status over the named pipe: $(cat "$work/status.err")"
}
# Lines the service's teardown wrote: a stop that killed the process instead
# of ending the loop writes none.
clean_stops() { grep -c 'Quillmarsh service: stopped' "$program_data/Quillmarsh/logs/misc.log" 2>/dev/null || true; }
stop_service() {
    local started=$SECONDS before
    before=$(clean_stops)
    # Wine's sc answers a stop with the service's status and a non-zero exit
    # even when the control was taken; the state is what counts.
    "$wine" sc stop QuillmarshAgent >"$work/sc-stop.out" 2>&1 || true
    await_state 1 "$stop_budget" ||
        fail "the service did not stop within ${stop_budget} s: $(cat "$work/sc-stop.out")"
    [[ "$(clean_stops)" -gt "${before:-0}" ]] || fail "the service stopped without its teardown"
    pass "sc stop: stopped cleanly in $((SECONDS - started)) s (budget ${stop_budget} s)"
}

"$wine" sc create QuillmarshAgent binPath= "C:\\Program Files\\Quillmarsh Agent\\quillmarsh-agent-svc.exe" \
    start= demand obj= LocalSystem DisplayName= "Quillmarsh Agent" >"$work/sc-create.out" 2>&1 ||
    fail "sc create: $(cat "$work/sc-create.out")"
start_service
pass "registered, started by the service manager, status answered over the pipe (state $(status_field state))"

if [[ -z "$standin" ]]; then
    stop_service
    echo "wine-e2e: no broker stand-in given; enrolment, sign-in and connect not run"
    exit 0
fi

printf '%s\n' "$key" | agent enroll --principal ana@example.com >"$work/enroll.out" 2>&1 ||
    fail "enroll: $(cat "$work/enroll.out")"
await_status 10 && [[ "$(status_field enrolled)" == "True" ]] || fail "not enrolled after enroll"
pass "enrolled over pinned TLS"

credentials="$program_data/Quillmarsh/state/credentials"
sealed="$credentials/quillmarsh-agent.device_token.dpapi"
[[ -s "$sealed" ]] || fail "no sealed device credential at $sealed"
# The stand-in's device credentials are "dt-" and 48 hex digits; none may
# be readable in any file the service wrote, the sealed one included.
if grep -rqE 'dt-[0-9a-f]{48}' "$program_data/Quillmarsh"; then
    fail "a device credential is readable in clear under ProgramData"
fi
pass "device credential sealed with DPAPI ($(stat -c %s "$sealed") bytes)"

agent sign-in --no-wait >"$work/sign-in.out" 2>&1 || fail "sign-in: $(cat "$work/sign-in.out")"
code=$(sed -n 's/.*enter the code \([^ ]*\).*/\1/p' "$work/sign-in.out" | tr -d '\r')
[[ -n "$code" ]] || fail "sign-in printed no code: $(cat "$work/sign-in.out")"
admin POST /admin/sign-in/approve "{\"user_code\": \"$code\", \"principal\": \"ana@example.com\"}" \
    >/dev/null || fail "the stand-in did not take the approval"
deadline=$((SECONDS + 30))
until await_status 5 && [[ "$(status_field sign_in.state)" == "signed_in" ]]; do
    ((SECONDS < deadline)) || fail "not signed in after approval: $(cat "$work/status.json")"
    sleep 1
done
pass "signed in (code $code approved through the admin API)"

agent connect >"$work/connect.out" 2>&1 || true
admin GET /admin/requests >"$work/requests.json"
python3 - "$work/requests.json" <<'PY' || fail "connect never reached the broker: $(cat "$work/connect.out")"
import json, sys
items = json.load(open(sys.argv[1]))["requests"]
sys.exit(0 if any(r["path"].endswith("/connect") and r["authorized"] for r in items) else 1)
PY
pass "connect asked the broker for a grant (dry run): $(head -n 1 "$work/connect.out" | tr -d '\r')"

stop_service
start_service
[[ "$(status_field enrolled)" == "True" ]] || fail "enrolment lost over a restart"
[[ "$(status_field sign_in.state)" == "signed_in" ]] ||
    fail "the sign-in was lost over a restart: $(status_field sign_in.state)"
pass "after a service restart status is still enrolled and signed in"
# Reading the credential back: a connect after the restart authenticates
# with it, or the broker answers 401.
admin DELETE /admin/requests >/dev/null
agent connect >"$work/connect2.out" 2>&1 || true
admin GET /admin/requests >"$work/requests2.json"
python3 - "$work/requests2.json" <<'PY' || fail "after a restart the device credential was not presented"
import json, sys
items = json.load(open(sys.argv[1]))["requests"]
connects = [r for r in items if r["path"].endswith("/connect")]
sys.exit(0 if connects and all(r["authorized"] for r in connects) else 1)
PY
pass "after a service restart the sealed credential was read back and presented"
stop_service
