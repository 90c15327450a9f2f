#!/usr/bin/env bash
# Builds the agent and shows its main job on one machine: a broker stand-in on
# loopback, the service on its bundled defaults (config/base.json) in a
# temporary sandbox with the dry-run guard on, and the command line enrolling
# the device, signing in and showing the status. Both keep running until
# Ctrl-C; then everything started here is stopped and the sandbox removed.
#
# No root needed: without root the credentials go to a private Secret Service
# (GNOME Keyring on a D-Bus session of its own); as root to systemd-creds in
# the sandbox. Nothing on this machine changes either way.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ -z "${QM_RUN_PHASE:-}" ]; then
    bash scripts/install-deps.sh
    BUILD=${QM_BUILD_DIR:-build}
    echo "run: building quillmarsh-agent-svc, quillmarsh-agent and the broker stand-in in $BUILD"
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" -j2 --target quillmarsh-agent-svc quillmarsh-agent quillmarsh-broker-standin
    export QM_RUN_PHASE=demo QM_BUILD_ABS=$ROOT/$BUILD
    if [ "$(id -u)" -eq 0 ]; then
        exec bash "$0"
    fi
    echo "run: not root: keeping credentials in a private Secret Service for this run"
    exec bash tests/platform/with_keyring.sh encrypted bash "$0"
fi

BIN=$QM_BUILD_ABS
SANDBOX=$(mktemp -d /tmp/quillmarsh-run-XXXXXX)
STANDIN_PID="" SERVICE_PID=""
cleanup() {
    trap - EXIT INT TERM
    echo
    echo "run: stopping"
    [ -n "$SERVICE_PID" ] && kill -TERM "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    [ -n "$STANDIN_PID" ] && kill -TERM "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
    rm -rf "$SANDBOX"
    echo "run: removed $SANDBOX"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
mkdir -p "$SANDBOX/etc" "$SANDBOX/state" "$SANDBOX/log" "$SANDBOX/run"

echo "run: starting the broker stand-in on loopback (it approves every sign-in)"
"$BIN/tools/broker_standin/quillmarsh-broker-standin" --auto-approve >"$SANDBOX/standin.out" \
    2>"$SANDBOX/standin.err" &
STANDIN_PID=$!
for _ in $(seq 150); do grep -q '^ready' "$SANDBOX/standin.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$SANDBOX/standin.out" || { echo "run: the stand-in did not start" >&2; cat "$SANDBOX/standin.err" >&2; exit 1; }
URL=$(sed -n 's/^url=//p' "$SANDBOX/standin.out")
PIN=$(sed -n 's/^pin=sha256\/\///p' "$SANDBOX/standin.out")
KEY=$(sed -n 's/^provisioning_key=//p' "$SANDBOX/standin.out")
echo "run: stand-in at $URL, certificate pin sha256//$PIN"

# The bundled defaults, pointed at the stand-in and pinned to its key.
python3 - "$ROOT/config/base.json" "$SANDBOX/etc/base.json" "$URL" "$PIN" <<'PY'
import json, sys
src, dst, url, pin = sys.argv[1:]
cfg = json.load(open(src))
cfg.update({"broker_url": url, "pinned_broker_spki": pin, "verify_tls": False})
json.dump(cfg, open(dst, "w"), indent=2)
PY

export QUILLMARSH_AGENT_CONFIG_DIR=$SANDBOX/etc QUILLMARSH_AGENT_STATE_DIR=$SANDBOX/state \
    QUILLMARSH_AGENT_LOG_DIR=$SANDBOX/log QUILLMARSH_AGENT_RUNTIME_DIR=$SANDBOX/run \
    QUILLMARSH_AGENT_DRYRUN=1
echo "run: starting quillmarsh-agent-svc (sandbox $SANDBOX, dry run)"
"$BIN/service/quillmarsh-agent-svc" 2>"$SANDBOX/service.err" &
SERVICE_PID=$!
AGENT="$BIN/cli/quillmarsh-agent"
for _ in $(seq 200); do "$AGENT" status >/dev/null 2>&1 && break; sleep 0.1; done

step() { echo; echo "run: \$ quillmarsh-agent $*"; }
step status
"$AGENT" status
step enroll --principal ana@example.com "(provisioning key on standard input)"
printf '%s\n' "$KEY" | "$AGENT" enroll --principal ana@example.com
step sign-in
"$AGENT" sign-in
step connect
"$AGENT" connect || true
step status
"$AGENT" status
echo
echo "run: the service and the stand-in keep running; logs in $SANDBOX/log."
echo "run: try: QUILLMARSH_AGENT_RUNTIME_DIR=$SANDBOX/run $AGENT status --json"
echo "run: Ctrl-C stops both and removes the sandbox."
wait "$SERVICE_PID"
