#!/usr/bin/env bash
# Builds OpenSSL for MinGW-w64 from Debian's source package of exactly the
# version the Linux build links (libssl-dev), and keeps the headers and static
# libraries under
#
#   /var/cache/quillmarsh-mingw-openssl/<openssl version>-<compiler version>/
#       include/openssl/*.h  lib/libcrypto.a  lib/libssl.a  BUILDINFO
#
# A warm run (that folder complete) builds nothing. Either way the folder is
# the only line printed on standard output, so callers can write
#
#   root=$(bash scripts/mingw-openssl.sh)
#
# Debian ships no MinGW OpenSSL, and the Windows programs must use the same
# OpenSSL as the Linux ones, so the source comes from the same suite as the
# installed package. When apt knows no source for that version, a deb-src
# entry is written for every Debian archive entry apt already uses for this
# release (a file of our own in sources.list.d) and the lists are updated.
# apt checks the downloaded .dsc and tarballs against the signed Sources index
# (nothing here turns that off); dpkg-source then checks the files against
# the .dsc again while unpacking.
#
# Needs root (apt and /var/cache), g++-mingw-w64-x86-64, dpkg-dev, make, perl.
# QM_MINGW_OPENSSL_CACHE overrides the cache root; QM_JOBS the build jobs.
set -euo pipefail

cache_root="${QM_MINGW_OPENSSL_CACHE:-/var/cache/quillmarsh-mingw-openssl}"
jobs="${QM_JOBS:-2}"
triple=x86_64-w64-mingw32
# The toolchain file (cmake/mingw-w64.cmake) builds with the POSIX-threads
# compiler; the libraries are built with the same one.
cc="${triple}-gcc-posix"
src_list=/etc/apt/sources.list.d/quillmarsh-mingw-openssl-src.sources
# Where the Windows programs' OpenSSL looks for its folders at run time.
install_prefix="C:/Program Files/Quillmarsh Agent/openssl"

say() { echo "mingw-openssl: $*" >&2; }
die() {
    say "$*"
    exit 1
}

command -v "$cc" >/dev/null || die "$cc is missing (install g++-mingw-w64-x86-64)"
command -v dpkg-source >/dev/null || die "dpkg-source is missing (install dpkg-dev)"

src_package=$(dpkg-query -W -f='${source:Package}' libssl-dev 2>/dev/null) ||
    die "libssl-dev is not installed: the Linux build's OpenSSL decides the version"
installed=$(dpkg-query -W -f='${source:Version}' libssl-dev)
# Debian's archive keeps only the newest build of each suite, and a mirror
# may lack a suite's sources, so a machine whose libssl-dev predates the
# latest update can find its own version gone. Then the newest build of the
# same upstream series (3.0.x) that can be fetched stands in, and BUILDINFO
# names both. QM_MINGW_OPENSSL_EXACT=1 refuses that instead.
# The source versions apt knows ("grep -q" on a pipe would end apt-cache early,
# which pipefail reports as a failure).
known_sources() { apt-cache showsrc --only-source "$src_package" 2>/dev/null | awk '$1 == "Version:" { print $2 }'; }
series() { local v=${1#*:}; v=${v%%-*}; echo "${v%.*}"; }
# The installed version first, then every source version of the same series
# apt knows, newest first.
wanted_versions() {
    echo "$installed"
    [[ "${QM_MINGW_OPENSSL_EXACT:-0}" == 1 ]] && return 0
    known_sources |
        while read -r v; do
            [[ "$v" != "$installed" && "$(series "$v")" == "$(series "$installed")" ]] && echo "$v"
        done | sort -u | sort -r -V
}
mapfile -t versions < <(wanted_versions)

cc_version=$("$cc" -dumpfullversion)
# Debian's revision of the compiler too: a rebuilt toolchain gets a new folder.
cc_package=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null || true)
folder_for() { echo "$cache_root/$1-gcc${cc_version}${cc_package:+-${cc_package}}"; }

complete() {
    [[ -f "$1/BUILDINFO" && -f "$1/lib/libcrypto.a" && -f "$1/lib/libssl.a" &&
        -f "$1/include/openssl/ssl.h" && -f "$1/include/openssl/opensslconf.h" ]]
}

cached() {
    local v
    for v in "${versions[@]}"; do
        if complete "$(folder_for "$v")"; then
            say "cached: $src_package $v for $cc $cc_version"
            folder_for "$v"
            return 0
        fi
    done
    return 1
}

cached && exit 0

[[ $(id -u) -eq 0 ]] || die "building the cache needs root (apt-get source, $cache_root)"
mkdir -p "$cache_root"
# One builder at a time; a second run waits and then finds the cache warm.
exec 9>"$cache_root/.lock"
flock 9
cached && exit 0

start=$SECONDS
work=$(mktemp -d "$cache_root/.build.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# deb-src twins of the deb entries apt uses for this release (the suite and
# its -updates and -security suites), taken from the machine's own apt
# configuration so that the source comes from where the binaries came from.
source_entries() {
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [[ -n "$codename" ]] || die "cannot tell this system's release from /etc/os-release"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$f" && "$f" != "$src_list" ]] || continue
        awk -v rel="$codename" '
            function flush(   i, n, parts, types, suites, ok) {
                if (para == "") return
                types = field["types"]; suites = field["suites"]
                if (field["enabled"] != "no" && types ~ /(^| )deb( |$)/ && types !~ /deb-src/) {
                    n = split(suites, parts, " ")
                    for (i = 1; i <= n; i++)
                        if (parts[i] ~ ("^" rel "(-(updates|security))?$")) ok = 1
                }
                if (ok) {
                    sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src", para)
                    sub(/^\n/, "", para)
                    print para "\n"
                }
                para = ""; delete field
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                para = para (para == "" ? "" : "\n") $0
                if (match($0, /^[A-Za-z-]+:/)) {
                    name = tolower(substr($0, 1, RLENGTH - 1))
                    value = substr($0, RLENGTH + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
                    field[name] = value
                }
            }
            END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f "$f" && "$f" != "${src_list%.sources}.list" ]] || continue
        awk -v rel="$codename" '
            $1 == "deb" {
                i = 2
                if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                if ($(i + 1) ~ ("^" rel "(-(updates|security))?$")) {
                    line = $0; sub(/^deb/, "deb-src", line); print line
                }
            }' "$f"
    done
}

# apt knows no source of the package at all: no deb-src entry for this release.
if [[ -z "$(known_sources)" ]]; then
    entries=$(source_entries)
    [[ -n "$entries" ]] || die "apt has no Debian entry for this release to take sources from"
    if [[ "$entries" == *"deb-src "* ]]; then
        # One-line entries go to a .list file: apt reads each format by suffix.
        src_list="${src_list%.sources}.list"
    fi
    say "adding deb-src entries in $src_list"
    printf '# Written by scripts/mingw-openssl.sh: sources of the release in use,\n# for cross-building OpenSSL for MinGW.\n%s\n' \
        "$entries" >"$src_list"
    apt-get update -qq >&2
    mapfile -t versions < <(wanted_versions)
fi

# The first wanted version whose source apt can fetch. apt checks what it
# fetches against the signed Sources index before writing it here.
src_version=""
known=$(known_sources)
for v in "${versions[@]}"; do
    grep -qxF -- "$v" <<<"$known" || continue
    if (cd "$work" && apt-get source --download-only -qq "$src_package=$v" >"$work/fetch.log" 2>&1); then
        src_version=$v
        break
    fi
    say "cannot fetch the source of $src_package $v: $(grep -m1 '^E:' "$work/fetch.log" || tail -n1 "$work/fetch.log")"
    rm -f "$work"/*.dsc "$work"/*.tar.* "$work"/*.diff.*
done
[[ -n "$src_version" ]] || die "Debian's archive offers no source of $src_package ${versions[*]}"
if [[ "$src_version" != "$installed" ]]; then
    say "WARNING: the source of $src_package $installed (the installed libssl-dev) cannot be" \
        "fetched; building $src_version, the newest of the same series that can"
fi
dest=$(folder_for "$src_version")

say "building $src_package $src_version with $cc $cc_version (a few minutes, once)"
(
    cd "$work"
    dsc=$(ls ./*.dsc)
    # Unpacks and checks every file against the checksums the .dsc lists (the
    # .dsc's own signature cannot be checked without the maintainers' keys,
    # which apt's check against the signed index stands in for).
    dpkg-source -x "$dsc" src >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
    cd src
    # Static libraries only: the Windows programs carry their OpenSSL inside,
    # so no DLL of another OpenSSL found on the PATH can stand in for it.
    # The folders compiled in (configuration, engines, providers) are under
    # the install folder, which only administrators may change: a path such
    # as C:\usr\local\ssl could be created by any user, and a file planted
    # there would be read by a program running as SYSTEM. The configuration
    # file is not read unless a program asks for it.
    ./Configure mingw64 no-shared no-tests no-autoload-config \
        --cross-compile-prefix="${triple}-" CC=gcc-posix \
        --prefix="$install_prefix" --openssldir="$install_prefix/ssl" --libdir=lib \
        >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
    make -j"$jobs" build_libs >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
    staged="$work/result"
    mkdir -p "$staged/include/openssl" "$staged/lib"
    cp include/openssl/*.h "$staged/include/openssl/"
    cp libcrypto.a libssl.a "$staged/lib/"
    cp LICENSE.txt "$staged/"
    {
        echo "package: $src_package"
        echo "version: $src_version"
        echo "linux-build-version: $installed"
        echo "compiler: $cc $cc_version${cc_package:+ (Debian $cc_package)}"
        echo "configure: mingw64 no-shared no-tests no-autoload-config prefix=$install_prefix"
        echo "dsc-sha256: $(sha256sum "$work/$dsc" | cut -d' ' -f1)"
        echo "built: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    } >"$staged/BUILDINFO"
)
# Published whole: a run stopped half-way leaves no folder that looks complete.
rm -rf "$dest"
mv "$work/result" "$dest"
say "built in $((SECONDS - start)) s"
echo "$dest"
