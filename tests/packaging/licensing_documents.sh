#!/usr/bin/env bash
# The built package carries the licensing documents beside the UI program,
# exactly as the build rendered them from the licence catalogue: BOM.md,
# NOTICE.md, THIRD_PARTY_LICENSES.md and one text per licence in licenses/.
#
#   licensing_documents.sh BUILD_DIR
set -euo pipefail
BUILD=$1
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb missing"; exit 77; }
deb=$(ls -t "$BUILD"/packages/quillmarsh-agent_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no package in $BUILD/packages: build target qm_package"; exit 1; }
rendered=$BUILD/cli
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
shipped=$unpacked/opt/quillmarsh-agent/bin
test -x "$shipped/quillmarsh-agent"
for doc in BOM.md NOTICE.md THIRD_PARTY_LICENSES.md; do
    test -s "$shipped/$doc" || { echo "the package lacks $doc beside the UI program"; exit 1; }
done
texts=$(ls "$rendered/licenses" | wc -l)
[ "$texts" -gt 0 ] || { echo "the build rendered no licence texts"; exit 1; }
# Same files, same bytes: nothing lost, nothing stale.
for doc in BOM.md NOTICE.md THIRD_PARTY_LICENSES.md; do
    cmp "$rendered/$doc" "$shipped/$doc"
done
diff -r "$rendered/licenses" "$shipped/licenses"
# Readable by every user, as the About tab's reader would be.
bad=$(find "$shipped/licenses" "$shipped"/*.md ! -perm -0444 | head -n 1)
[ -z "$bad" ] || { echo "not world-readable in the package: $bad"; exit 1; }
echo "licensing documents in the package: 3 documents, $texts licence texts"
