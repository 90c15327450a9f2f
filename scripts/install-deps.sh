#!/usr/bin/env bash
# Installs the Debian 12 packages this tree builds and tests with, only those
# missing. Needs root (or sudo).
set -euo pipefail

PACKAGES=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
    # libraries
    libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
    libzip-dev libarchive-dev libsecret-1-dev libcpp-httplib-dev rapidjson-dev
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # real components the tests start
    openssl iproute2 nftables wireguard-tools wireguard-go systemd dbus dbus-x11 gnome-keyring
    libsecret-tools procps psmisc tar gzip bzip2 xz-utils passwd
    # a real HTTP proxy for the broker client (the binary alone: no daemon)
    tinyproxy-bin
    # tunnel resolvers where systemd-resolved does not run
    openresolv
    # support bundles are checked with unzip/zipinfo and benchmarked against zip
    unzip zip
    # the Windows code paths: cross compiler and Wine (curl drives the broker
    # stand-in's admin API from the Windows end-to-end script)
    g++-mingw-w64-x86-64 wine wine64 curl
    # the Debian package: building, checking, and installing it into a booted container
    dpkg-dev fakeroot lintian debootstrap systemd-container debhelper
    # the organisation's resolver behind the appliance in the whole-system test
    # (the program only; no service of its own on the host), and its listeners
    dnsmasq-base python3
    # the desktop window (Qt, linked dynamically) and its X11 screenshots
    qt6-base-dev xvfb xauth trayer xdotool imagemagick
    # the window read through the accessibility tree, as a screen reader does
    at-spi2-core python3-pyatspi
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
    SUDO=sudo
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Without --no-install-recommends wireguard-tools pulls in a whole kernel.
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
