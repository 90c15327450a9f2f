#!/usr/bin/env bash
# Cross-builds the three programs and the Windows test programs with
# MinGW-w64 from the project's one CMake tree (cmake/mingw-w64.cmake), runs
# the test programs under Wine, then the programs themselves as a Windows
# install runs them (tests/e2e/windows_under_wine.sh).
#
#   scripts/mingw-test.sh [build-dir]      default: build-mingw beside this script's repo
#
# QM_STANDIN names the Linux build's broker stand-in for the end-to-end run
# (default: build/tools/broker_standin/quillmarsh-broker-standin, what
# scripts/test.sh builds); without one, enrolment, sign-in and connect are
# not run.
#
# Needs: g++-mingw-w64-x86-64, wine, wine64, googletest, nlohmann-json3-dev,
# libfmt-dev, libspdlog-dev, rapidjson-dev, libcli11-dev, libzip-dev and
# libarchive-dev (headers only), cmake, ninja-build, curl, and OpenSSL for
# MinGW (QM_MINGW_OPENSSL_ROOT, or scripts/mingw-openssl.sh builds and caches
# it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-mingw}"
jobs="${QM_JOBS:-2}"

wine_bin=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then
        wine_bin="$candidate"
        break
    fi
done
if [[ -z "$wine_bin" ]]; then
    echo "mingw-test: wine is not installed" >&2
    exit 1
fi

# OpenSSL for MinGW: the cached build (made once by scripts/mingw-openssl.sh,
# which CI runs as a stage of its own before this one), or the folder given.
openssl_root="${QM_MINGW_OPENSSL_ROOT:-}"
if [[ -z "$openssl_root" ]]; then
    openssl_root="$(bash "$root/scripts/mingw-openssl.sh")"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DQM_MINGW_OPENSSL_ROOT="$openssl_root" >/dev/null
cmake --build "$build" -j "$jobs"

prefix="$(mktemp -d)"
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT

export WINEDEBUG=-all WINEPREFIX="$prefix"
# Create the prefix once, quietly, so its start-up chatter stays out of the
# test output.
"$wine_bin" cmd /c exit >/dev/null 2>&1 || true

failed=0
passed=0
for exe in "$build"/tests/platform_win/*_test.exe "$build"/tests/ipc_win/*_test.exe; do
    echo "== $(basename "$exe")"
    if timeout 900 "$wine_bin" "$exe" --gtest_brief=1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "mingw-test: $(basename "$exe") failed" >&2
    fi
done
echo "mingw-test: $passed of $((passed + failed)) test programs passed under Wine"
[[ $failed -eq 0 && $passed -gt 0 ]] || exit 1

standin="${QM_STANDIN:-$root/build/tools/broker_standin/quillmarsh-broker-standin}"
[[ -x "$standin" ]] || standin=""
echo "== the programs under Wine's service manager"
timeout 600 bash "$root/tests/e2e/windows_under_wine.sh" "$wine_bin" "$build" "$standin"
