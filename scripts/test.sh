#!/usr/bin/env bash
# Builds the tree and runs every test. Installs missing Debian packages first.
#   QM_BUILD_DIR   build folder (default: build)
#   QM_TEST_ARGS   extra ctest arguments (for example "-L unit")
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${QM_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2
# shellcheck disable=SC2086
ctest --test-dir "$BUILD" --output-on-failure -j2 ${QM_TEST_ARGS:-}
