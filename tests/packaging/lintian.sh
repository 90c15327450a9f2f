#!/usr/bin/env bash
# lintian on the built package: no error and no warning. Tags that remain
# must be fixed, or overridden with a reason in packaging/debian/
# lintian-overrides. Skipped (77) without lintian.
set -euo pipefail
BUILD=$1
command -v lintian >/dev/null || { echo "SKIP: lintian missing"; exit 77; }
deb=$(ls -t "$BUILD"/packages/quillmarsh-agent_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no package in $BUILD/packages: build target qm_package"; exit 1; }
# Informational tags are shown for the reader; only errors and warnings fail.
lintian --info --display-info --fail-on error,warning "$deb"
