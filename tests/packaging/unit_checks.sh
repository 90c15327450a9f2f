#!/usr/bin/env bash
# The unit as the package installs it: `systemd-analyze verify` passes (its
# programs and manual pages found in a staged install of the build tree), and
# `systemd-analyze security` rates its sandbox no worse than EXPOSURE_LIMIT
# (in tenths, as systemd-analyze takes it: 27 is an exposure of 2.7),
# so a directive dropped by mistake shows up here. Skipped (77) without
# systemd-analyze.
#
#   unit_checks.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "$1")
EXPOSURE_LIMIT=${EXPOSURE_LIMIT:-27}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze missing"; exit 77; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$BUILD" --prefix / >/dev/null
unit="$stage/lib/systemd/system/quillmarsh-agent.service"
test -f "$unit"

# verify checks that ExecStart= exists: point it at the staged tree, and
# nothing else of the unit changes.
mkdir "$stage/check"
sed "s|=/opt/quillmarsh-agent/|=$stage/opt/quillmarsh-agent/|" "$unit" \
    >"$stage/check/quillmarsh-agent.service"
grep -q "ExecStart=$stage/opt/quillmarsh-agent/bin/quillmarsh-agent-svc" \
    "$stage/check/quillmarsh-agent.service"
echo "== systemd-analyze verify"
MANPATH="$stage/usr/share/man" systemd-analyze verify "$stage/check/quillmarsh-agent.service"

echo "== systemd-analyze security (limit $EXPOSURE_LIMIT)"
systemd-analyze security --offline=yes --threshold="$EXPOSURE_LIMIT" --no-pager "$unit" |
    tail -n 3
exit "${PIPESTATUS[0]}"
