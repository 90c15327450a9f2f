#!/usr/bin/env bash
# Makes (once) and prints the path of a cached minimal Debian 12 root that
# boots with systemd as PID 1 under systemd-nspawn. Tests boot a throw-away
# copy of it, so the cached root is never booted and holds no test's leftovers.
#
#   scripts/nspawn-root.sh [PACKAGE...]
#
# PACKAGEs are Debian packages the root must hold (the runtime libraries a
# package under test depends on); those missing are installed into the cache
# from Debian's archive, the only network use besides the first bootstrap.
# QM_NSPAWN_CACHE and QM_DEBIAN_MIRROR change where and from where.
#
# Needs root and debootstrap; about two minutes the first time. Exits 77
# (a skip, for ctest) when either is missing.
set -euo pipefail

CACHE=${QM_NSPAWN_CACHE:-/var/cache/quillmarsh-nspawn-root}
MIRROR=${QM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
ROOT="$CACHE/bookworm"

[ "$(id -u)" -eq 0 ] || { echo "nspawn-root: needs root" >&2; exit 77; }
command -v debootstrap >/dev/null || { echo "nspawn-root: debootstrap missing" >&2; exit 77; }

mkdir -p "$CACHE"
# Several test runs may ask at once: one builds or extends, the others wait.
exec 9>"$CACHE/.lock"
flock 9

if [ ! -f "$ROOT/.complete" ]; then
    tmp="$CACHE/bookworm.partial"
    rm -rf "$tmp" "$ROOT"
    echo "nspawn-root: bootstrapping $ROOT (takes a few minutes)" >&2
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
        bookworm "$tmp" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 || {
        echo "nspawn-root: debootstrap failed, see $CACHE/debootstrap.log" >&2
        rm -rf "$tmp"
        exit 1
    }
    # A booted copy has no network: it must not try to resolve anything.
    rm -f "$tmp/etc/resolv.conf"
    echo quillmarsh-test >"$tmp/etc/hostname"
    # Empty, so every booted copy makes a machine id of its own.
    : >"$tmp/etc/machine-id"
    rm -f "$tmp"/var/cache/apt/archives/*.deb
    touch "$tmp/.complete"
    mv "$tmp" "$ROOT"
fi

missing=()
# A dependency may name a virtual package (libspdlog1.10-fmt9 is provided by
# libspdlog1.10), which dpkg-query never reports as installed: without this
# list every run would go to the archive again for nothing.
provided=$(chroot "$ROOT" dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
    sed -n 's/^ii *//p' | tr ',' '\n' | sed -e 's/(.*)//' -e 's/ //g' | grep -v '^$' || true)
for pkg in "$@"; do
    chroot "$ROOT" dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
        grep -qxF "$pkg" <<<"$provided" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "nspawn-root: adding ${missing[*]} to $ROOT" >&2
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
    status=0
    for fs in proc sys dev; do mount --bind "/$fs" "$ROOT/$fs"; done
    {
        chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
            apt-get update -qq &&
            chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
                apt-get install -y -qq --no-install-recommends "${missing[@]}"
    } >>"$CACHE/apt.log" 2>&1 || status=$?
    for fs in dev sys proc; do umount "$ROOT/$fs" || umount -l "$ROOT/$fs"; done
    rm -f "$ROOT/etc/resolv.conf" "$ROOT"/var/cache/apt/archives/*.deb
    rm -rf "$ROOT"/var/lib/apt/lists/*
    if [ $status -ne 0 ]; then
        echo "nspawn-root: could not install ${missing[*]}, see $CACHE/apt.log" >&2
        exit 1
    fi
fi
echo "$ROOT"
