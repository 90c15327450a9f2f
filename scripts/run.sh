#!/usr/bin/env bash
# Builds the agent and runs the service in the foreground on its bundled
# defaults, with every folder in a temporary sandbox and the dry-run guard on,
# so nothing on this machine changes and root is not needed. Ctrl-C stops it;
# the sandbox is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${QM_BUILD_DIR:-build}
echo "run: building in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target quillmarsh-agent-svc

SANDBOX=$(mktemp -d /tmp/quillmarsh-run-XXXXXX)
cleanup() { rm -rf "$SANDBOX"; }
trap cleanup EXIT
mkdir -p "$SANDBOX/etc" "$SANDBOX/state" "$SANDBOX/log" "$SANDBOX/run"
cp config/base.json "$SANDBOX/etc/base.json"

export QUILLMARSH_AGENT_CONFIG_DIR=$SANDBOX/etc
export QUILLMARSH_AGENT_STATE_DIR=$SANDBOX/state
export QUILLMARSH_AGENT_LOG_DIR=$SANDBOX/log
export QUILLMARSH_AGENT_RUNTIME_DIR=$SANDBOX/run
export QUILLMARSH_AGENT_DRYRUN=1

echo "run: sandbox $SANDBOX (configuration etc/, state state/, logs log/)"
echo "run: starting quillmarsh-agent-svc in the foreground, dry run; Ctrl-C stops it"
set +e
"$BUILD/service/quillmarsh-agent-svc"
status=$?
set -e
echo "run: the service exited with status $status"
exit $status
