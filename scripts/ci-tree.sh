#!/usr/bin/env bash
# Builds and runs one of CI's checking trees. Each builds only what it runs.
#
#   scripts/ci-tree.sh asan-fuzz   clang, AddressSanitizer+UBSan: the tests
#                                  marked SANITIZE and every fuzz target, from
#                                  one instrumented build of the libraries;
#                                  then each fuzz target for QM_FUZZ_SECONDS
#                                  (default 30) from its seed corpus, as many
#                                  at once as there are cores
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

# One fuzz target for QM_FUZZ_SECONDS from a copy of its seed corpus; its log
# goes to $2. Returns the fuzzer's status (a crash is a failure).
fuzz_one() {
    local target=$1 log=$2 seconds=${QM_FUZZ_SECONDS:-30} name corpus rc=0
    name=$(basename "$target")
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
        "$corpus" >"$log" 2>&1 || rc=$?
    rm -rf "$corpus"
    return $rc
}

# Every fuzz target, as many at once as there are cores: each is one process
# on one core for a fixed time, so running them side by side halves the stage
# on two cores and fuzzes each exactly as long.
run_fuzzers() {
    local dir=$1 jobs logs failed=0 target name
    jobs=$(nproc 2>/dev/null || echo 2)
    logs=$(mktemp -d)
    mapfile -t targets < <(find "$dir/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
    if [ ${#targets[@]} -eq 0 ]; then
        echo "no fuzz targets yet"
        rm -rf "$logs"
        return 0
    fi
    declare -A pid_of=()
    for target in "${targets[@]}"; do
        name=$(basename "$target")
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
        echo "--- $name for ${QM_FUZZ_SECONDS:-30}s"
        fuzz_one "$target" "$logs/$name.log" &
        pid_of[$name]=$!
    done
    for target in "${targets[@]}"; do
        name=$(basename "$target")
        if wait "${pid_of[$name]}"; then
            echo "--- $name"
            tail -n 15 "$logs/$name.log"
        else
            echo "--- $name FAILED"
            tail -n 60 "$logs/$name.log"
            echo "ci-tree: $name found a failure" >&2
            failed=1
        fi
    done
    rm -rf "$logs"
    return $failed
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
