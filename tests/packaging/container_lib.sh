# Sourced by the container tests: boots a throw-away copy of the cached
# Debian 12 root (scripts/nspawn-root.sh) with systemd as PID 1, in its own
# network namespace with only a loopback, and offers `inside` (a command in
# every namespace of the container), `as_user` and `check`. The container is
# shut down and the copy removed on every exit; a caller's
# `container_on_exit` function (when defined) runs first.
#
# The caller sets BUILD and SOURCE, then calls
#   container_boot PACKAGE...   (the packages the root must hold)
# which sets `work` (a scratch folder on the host, removed at exit; the
# container's root is $work/root) and `leader` (the container's PID 1).

SKIP=77
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit $SKIP; }
for tool in systemd-nspawn debootstrap nsenter dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit $SKIP; }
done

tag="qmpkg$$$RANDOM"
work=""
nspawn_pid=""
leader=""
failures=0

# stop_process PID SECONDS: asks a child of this shell to end, and kills it
# when it is still there after SECONDS.
stop_process() {
    local pid=$1 tries=$(($2 * 4))
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 "$tries"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.25
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    if declare -F container_on_exit >/dev/null; then
        container_on_exit || true
    fi
    if [ -n "$leader" ] && [ $failures -ne 0 -o $status -ne 0 ]; then
        echo "--- service journal ---"
        inside journalctl --no-pager -u quillmarsh-agent.service 2>/dev/null | tail -n 40 || true
    fi
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # systemd-nspawn turns SIGTERM into an orderly shutdown of the
        # container; one that hangs is killed.
        stop_process "$nspawn_pid" 30
    fi
    if [ -n "$work" ]; then
        rm -rf --one-file-system "$work"
    fi
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
as_user() {
    local user=$1
    shift
    inside setpriv --reuid="$user" --regid="$user" --init-groups \
        env HOME="/home/$user" USER="$user" "$@"
}
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}

# Set before container_boot: more systemd-nspawn arguments (NSPAWN_EXTRA, an
# array), and a function container_prepare ROOT that runs on the host with the
# cached root's path once the copy is made and before it boots.
NSPAWN_EXTRA=()
container_boot() {
    local root
    root=$("$SOURCE/scripts/nspawn-root.sh" "$@")
    cached_root=$root
    work=$(mktemp -d /var/tmp/qm-pkgtest.XXXXXX)
    cp -a "$root" "$work/root"
    if declare -F container_prepare >/dev/null; then
        container_prepare "$root"
    fi

    echo "== booting the container $tag"
    systemd-nspawn --quiet --boot --directory="$work/root" --register=no --keep-unit \
        --private-network --machine="$tag" --console=passive "${NSPAWN_EXTRA[@]}" \
        >"$work/nspawn.log" 2>&1 &
    nspawn_pid=$!

    # The container's PID 1 is the child of systemd-nspawn that is PID 1 in
    # its own PID namespace.
    local child
    for _ in $(seq 1 100); do
        for child in $(pgrep -P "$nspawn_pid" 2>/dev/null || true); do
            if grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$child/status" 2>/dev/null; then
                leader=$child
            fi
        done
        [ -n "$leader" ] && break
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.2
    done
    if [ -z "$leader" ]; then
        echo "the container did not start:"
        cat "$work/nspawn.log"
        exit 1
    fi
    # Until its manager listens, systemctl in the container cannot connect,
    # and early on it cannot even tell that systemd is PID 1 ("has not been
    # booted with systemd"): only an answer naming a manager state means the
    # wait below will be answered rather than refused.
    for _ in $(seq 1 300); do
        case $(inside systemctl is-system-running 2>&1 || true) in
        initializing | starting | running | degraded | maintenance | stopping) break ;;
        *) sleep 0.2 ;;
        esac
    done
    local state
    state=$(timeout 180 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
    echo "system state: $state"
    if [ "$state" != "running" ]; then
        inside systemctl --no-pager --failed || true
    fi
}

# The newest package the build made, and the runtime libraries it depends on.
newest_package() {
    local deb
    deb=$(ls -t "$BUILD"/packages/quillmarsh-agent_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { echo "no package in $BUILD/packages: build target qm_package" >&2; return 1; }
    echo "$deb"
}
package_depends() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' |
        grep -v '^$'
}
