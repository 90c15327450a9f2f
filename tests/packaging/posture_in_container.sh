#!/usr/bin/env bash
# The installed service's view of updates in a booted Debian 12 system whose
# only package source is a local archive labelled as the security suite:
#   - everything current and the lists just refreshed: os_patch_ok true;
#   - /run/reboot-required: false, saying a restart is needed;
#   - a newer version of an installed package offered by the security
#     archive: false, naming the package.
# The service runs in its unit's sandbox, so this also shows that apt can be
# asked from there (read-only file system, no lock, no cache written).
#
#   posture_in_container.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (skipped) without root, systemd-nspawn or debootstrap.
set -euo pipefail

BUILD=$(realpath "$1")
SOURCE=$(realpath "$2")
. "$SOURCE/tests/packaging/container_lib.sh"
for tool in dpkg-scanpackages python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit $SKIP; }
done

deb=$(newest_package)
echo "package: $deb"
container_boot $(package_depends "$deb")
cp "$deb" "$work/root/root/quillmarsh-agent.deb"

# probe_deb VERSION: a package with nothing in it, built on the host.
probe_deb() {
    local dir="$work/probe-$1"
    mkdir -p "$dir/DEBIAN"
    cat >"$dir/DEBIAN/control" <<EOF
Package: qm-posture-probe
Version: $1
Architecture: all
Maintainer: Quillmarsh tests <tests@quillmarsh.invalid>
Description: stand-in package for the posture test
EOF
    dpkg-deb --root-owner-group --build "$dir" "$work/qm-posture-probe_$1_all.deb" >/dev/null
}

# publish VERSION...: the archive in /srv/security holds exactly these.
archive="$work/root/srv/security"
publish() {
    rm -rf "$archive"
    mkdir -p "$archive"
    local version
    for version in "$@"; do cp "$work/qm-posture-probe_${version}_all.deb" "$archive/"; done
    (cd "$archive" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
    cat >"$archive/Release" <<EOF
Origin: Debian
Label: Debian-Security
Suite: bookworm-security
Codename: bookworm-security
Date: $(date -u -R)
Architectures: all amd64
SHA256:
 $(sha256sum "$archive/Packages" | cut -d' ' -f1) $(stat -c %s "$archive/Packages") Packages
EOF
    inside apt-get update -q -o Acquire::Languages=none >/dev/null
}

# posture FIELD: a field of the service's signals after a fresh collection.
posture() {
    inside quillmarsh-agent posture --refresh --json >"$work/posture.json"
    python3 - "$work/posture.json" "$1" <<'EOF'
import json, sys
signals = json.load(open(sys.argv[1]))["signals"]
value = signals.get(sys.argv[2], signals["raw"].get(sys.argv[2]))
print(json.dumps(value))
EOF
}

echo "== install"
probe_deb 1.0
probe_deb 2.0
# The local archive is the only source: the container has no network.
rm -f "$work/root/etc/apt/sources.list" "$work/root/etc/apt/sources.list.d/"*
echo "deb [trusted=yes] file:/srv/security ./" >"$work/root/etc/apt/sources.list"
cp "$work/qm-posture-probe_1.0_all.deb" "$work/root/root/"
inside dpkg -i /root/qm-posture-probe_1.0_all.deb >/dev/null
inside dpkg -i /root/quillmarsh-agent.deb >/dev/null
check "the service is active" test "$(inside systemctl is-active quillmarsh-agent.service)" = active

echo "== up to date"
publish 1.0
ok=$(posture os_patch_ok)
echo "    os_patch_ok=$ok reason=$(posture os_patch_reason)"
check "current with fresh lists: os_patch_ok true" test "$ok" = true

echo "== restart pending"
inside touch /run/reboot-required
ok=$(posture os_patch_ok)
reason=$(posture os_patch_reason)
echo "    os_patch_ok=$ok reason=$reason"
check "a pending restart: os_patch_ok false" test "$ok" = false
check "the reason says a restart is needed" grep -q "needs a restart" <<<"$reason"
inside rm -f /run/reboot-required

echo "== security update waiting"
publish 1.0 2.0
ok=$(posture os_patch_ok)
reason=$(posture os_patch_reason)
echo "    os_patch_ok=$ok reason=$reason"
check "a pending security update: os_patch_ok false" test "$ok" = false
check "the reason names the package" grep -q "qm-posture-probe" <<<"$reason"
check "raw lists it" grep -q "qm-posture-probe" <<<"$(posture pending_security_updates)"

echo "== installed"
inside apt-get install -y -q qm-posture-probe >/dev/null
ok=$(posture os_patch_ok)
check "after installing it: os_patch_ok true again" test "$ok" = true

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
