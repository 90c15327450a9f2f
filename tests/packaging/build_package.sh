#!/usr/bin/env bash
# Builds the Debian package from the build tree (target qm_package) for the
# tests that check it. Skipped (77) without dpkg-deb or dpkg-shlibdeps.
set -euo pipefail
BUILD=$1
for tool in dpkg-deb dpkg-shlibdeps fakeroot; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
rm -f "$BUILD"/packages/quillmarsh-agent_*.deb
cmake --build "$BUILD" --target qm_package
ls -l "$BUILD"/packages/quillmarsh-agent_*.deb
