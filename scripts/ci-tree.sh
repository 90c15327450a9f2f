#!/usr/bin/env bash
# Builds and runs one of CI's checking trees. Each builds only what it runs.
#
#   scripts/ci-tree.sh asan-fuzz   clang, AddressSanitizer+UBSan: the tests
#                                  marked SANITIZE and every fuzz target, from
#                                  one instrumented build of the libraries;
#                                  then each fuzz target for QM_FUZZ_SECONDS
#                                  (default 30) from its seed corpus
#   scripts/ci-tree.sh tsan        g++, ThreadSanitizer: the tests marked
#                                  SANITIZE; built without precompiled headers,
#                                  so a header that stops including what it
#                                  uses is caught here
#
# QM_BUILD_DIR_PREFIX: where the trees go (default: build-).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/ci-tree.sh asan-fuzz|tsan}
prefix=${QM_BUILD_DIR_PREFIX:-build-}

run_fuzzers() {
    local dir=$1 seconds=${QM_FUZZ_SECONDS:-30} found=0 target name corpus
    while IFS= read -r target; do
        found=1
        name=$(basename "$target")
        corpus=$(mktemp -d)
        [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
        echo "--- $name for ${seconds}s"
        # A crash is a failure: keep the fuzzer's status past the pipe.
        if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
            "$corpus" >"$corpus.log" 2>&1; then
            tail -n 60 "$corpus.log"
            rm -rf "$corpus" "$corpus.log"
            echo "ci-tree: $name found a failure" >&2
            return 1
        fi
        tail -n 15 "$corpus.log"
        rm -rf "$corpus" "$corpus.log"
    done < <(find "$dir/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
    [ $found -eq 1 ] || echo "no fuzz targets yet"
}

case $kind in
asan-fuzz)
    dir=${prefix}asan-fuzz
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQM_SANITIZE=address -DQM_BUILD_FUZZ=ON >/dev/null
    cmake --build "$dir" -j2 --target qm_sanitize_tests qm_fuzz_targets
    ctest --test-dir "$dir" --output-on-failure -j2
    run_fuzzers "$dir"
    ;;
tsan)
    dir=${prefix}tsan
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread \
        -DQM_PCH=OFF >/dev/null
    cmake --build "$dir" -j2 --target qm_sanitize_tests
    ctest --test-dir "$dir" --output-on-failure -j2
    ;;
*)
    echo "usage: scripts/ci-tree.sh asan-fuzz|tsan" >&2
    exit 2
    ;;
esac
