#!/usr/bin/env bash
# The unit as the package installs it: `systemd-analyze verify` passes (its
# programs and manual pages found in a staged install of the build tree), and
# `systemd-analyze security` rates its sandbox no worse than EXPOSURE_LIMIT
# (in tenths, as systemd-analyze takes it: 27 is an exposure of 2.7),
# so a directive dropped by mistake shows up here. Also what the package says
# about its command line: the manual pages are there, and the completion
# offers no value after a flag. Skipped (77) without systemd-analyze.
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

echo "== bash completion: flags take no value"
completion="$stage/usr/share/bash-completion/completions/quillmarsh-agent"
value_options=$(sed -n 's/^ *\(--[^)]*\)) COMPREPLY=(); return ;;$/\1/p' "$completion")
for flag in --check --force --json --upload --diagnostics --no-wait --cancel; do
    if tr '|' '\n' <<<"$value_options" | grep -qxF -- "$flag"; then
        echo "the completion takes $flag for an option with a value" >&2
        exit 1
    fi
done
for option in --apply --minutes --lines --pause; do
    tr '|' '\n' <<<"$value_options" | grep -qxF -- "$option" ||
        { echo "the completion misses the value of $option" >&2; exit 1; }
done
for page in man1/quillmarsh-agent.1 man8/quillmarsh-agent.8 man5/quillmarsh-agent.conf.5; do
    test -s "$stage/usr/share/man/$page.gz" || { echo "no manual page $page" >&2; exit 1; }
done

echo "== systemd-analyze security (limit $EXPOSURE_LIMIT)"
systemd-analyze security --offline=yes --threshold="$EXPOSURE_LIMIT" --no-pager "$unit" |
    tail -n 3
exit "${PIPESTATUS[0]}"
