#!/usr/bin/env bash
# Takes the entries of system folders out of the data archive of each
# quillmarsh-agent package in DIR, so that dpkg never counts itself an owner
# of them: dpkg removes a folder it owns when its last owner is removed and
# the folder is empty, and /opt (made by base-files, owned by no package)
# would go with the agent. Nothing else in the archive changes; a package
# already without them is left as it is.
#
#   disown_system_folders.sh DIR
set -euo pipefail
FOLDERS=(./opt/)

for deb in "$1"/quillmarsh-agent_*.deb; do
    [ -e "$deb" ] || continue
    deb=$(realpath "$deb")
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && ar x "$deb")
    data=$(cd "$work" && ls data.tar.*)
    case $data in
    data.tar.gz) unpack=(gzip -dc) pack=(gzip -9n) ;;
    data.tar.xz) unpack=(xz -dc) pack=(xz -6 -T1) ;;
    data.tar.zst) unpack=(zstd -dcq) pack=(zstd -19 -q) ;;
    *) echo "disown_system_folders: unexpected member $data" >&2; exit 1 ;;
    esac
    "${unpack[@]}" "$work/$data" >"$work/data.tar"
    listed=()
    for folder in "${FOLDERS[@]}"; do
        tar -tf "$work/data.tar" --no-recursion "$folder" >/dev/null 2>&1 && listed+=("$folder")
    done
    if [ ${#listed[@]} -gt 0 ]; then
        # Every other member copied header and all, in order. (GNU tar's
        # --delete drops members after the deleted one from CPack's archives.)
        python3 - "$work/data.tar" "$work/data.new.tar" "${listed[@]}" <<'EOF'
import sys, tarfile
source, target, drop = sys.argv[1], sys.argv[2], {d.rstrip("/") for d in sys.argv[3:]}
with tarfile.open(source) as src, tarfile.open(target, "w", format=tarfile.GNU_FORMAT) as out:
    for member in src:
        if member.name.rstrip("/") in drop:
            continue
        out.addfile(member, src.extractfile(member) if member.isfile() else None)
EOF
        [ "$(tar -tf "$work/data.new.tar" | wc -l)" -eq \
            $(($(tar -tf "$work/data.tar" | wc -l) - ${#listed[@]})) ] ||
            { echo "disown_system_folders: members lost on the way" >&2; exit 1; }
        mv "$work/data.new.tar" "$work/data.tar"
        "${pack[@]}" <"$work/data.tar" >"$work/$data.new"
        mv "$work/$data.new" "$work/$data"
        control=$(cd "$work" && ls control.tar.*)
        rm -f "$deb"
        # dpkg reads the members in this order.
        (cd "$work" && ar rcD "$deb" debian-binary "$control" "$data")
        echo "disown_system_folders: ${listed[*]} taken out of $(basename "$deb")"
    fi
    rm -rf "$work"
    trap - EXIT
done
