#!/usr/bin/env bash
# Makes (once per set of requests) and prints the path of a local Debian
# archive, beside the cached root of scripts/nspawn-root.sh, holding every
# package that root lacks for each request: a request is a list of package
# names or ./FILE.deb paths that `apt-get install` is to satisfy with the
# root's defaults (Recommends included). A booted copy of the root has no
# network: it installs from this archive (`deb [trusted=yes] file:/... ./`),
# the way a person's apt installs from theirs.
#
#   scripts/nspawn-archive.sh ROOT REQUEST [REQUEST...]
#
# Each REQUEST is one quoted, space-separated list, e.g.
#   "openresolv ./build/packages/quillmarsh-agent_0.1.0~dev_amd64.deb" systemd-resolved
# A .deb named in a request is used for its dependencies only and is not put
# into the archive. Needs root; exits 77 without apt-ftparchive or
# dpkg-scanpackages.
set -euo pipefail

ROOT=$(realpath "$1")
shift
CACHE=$(dirname "$ROOT")
command -v dpkg-scanpackages >/dev/null || { echo "nspawn-archive: dpkg-scanpackages missing" >&2; exit 77; }

# Named by what was asked: the same requests reuse the archive, and a new
# package version (a different .deb's dependencies) makes a new one.
key=$( {
    for request in "$@"; do
        for word in $request; do
            if [ -f "$word" ]; then dpkg-deb -f "$word" Package Version Depends Recommends; else echo "$word"; fi
        done
        echo --
    done
    stat -c %Y "$ROOT/var/lib/dpkg/status"
} | sha256sum | cut -c1-16)
ARCHIVE="$CACHE/archive-$key"

exec 9>"$CACHE/.lock"
flock 9
if [ ! -f "$ARCHIVE/.complete" ]; then
    rm -rf "$ARCHIVE" "$ARCHIVE.partial"
    mkdir -p "$ARCHIVE.partial/partial"
    inside=/var/cache/qm-archive
    mkdir -p "$ROOT$inside" "$ROOT/root/qm-requests"
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
    status=0
    for fs in proc sys dev; do mount --bind "/$fs" "$ROOT/$fs"; done
    mount --bind "$ARCHIVE.partial" "$ROOT$inside"
    run() {
        chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
    }
    {
        run apt-get update -qq
        for request in "$@"; do
            words=()
            for word in $request; do
                if [ -f "$word" ]; then
                    cp "$word" "$ROOT/root/qm-requests/"
                    words+=("/root/qm-requests/$(basename "$word")")
                else
                    words+=("$word")
                fi
            done
            run apt-get install -y -qq --download-only -o Dir::Cache::archives="$inside" "${words[@]}"
        done
    } >>"$CACHE/apt.log" 2>&1 || status=$?
    umount "$ROOT$inside"
    for fs in dev sys proc; do umount "$ROOT/$fs" || umount -l "$ROOT/$fs"; done
    rm -rf "$ROOT/etc/resolv.conf" "$ROOT/root/qm-requests" "$ROOT$inside" "$ROOT"/var/lib/apt/lists/*
    if [ $status -ne 0 ]; then
        echo "nspawn-archive: could not download for $*, see $CACHE/apt.log" >&2
        rm -rf "$ARCHIVE.partial"
        exit 1
    fi
    rm -rf "$ARCHIVE.partial/partial" "$ARCHIVE.partial/lock"
    (cd "$ARCHIVE.partial" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
    touch "$ARCHIVE.partial/.complete"
    mv "$ARCHIVE.partial" "$ARCHIVE"
fi
echo "$ARCHIVE"
