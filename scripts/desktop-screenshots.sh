#!/usr/bin/env bash
# Shows the desktop window for real and photographs it: a virtual X display
# (Xvfb) with a tray host (trayer), the broker stand-in and the service in a
# temporary sandbox (dry run), and quillmarsh-agent --gui driven with xdotool.
# Checks on the way that the tray icon exists and that its menu connects and
# pauses, and writes PNGs of the wizard, every tab and the tray menu to
# docs/screenshots/ (or $QM_SHOT_DIR). Everything started here is stopped and
# the sandbox removed, also on failure.
#
#   bash scripts/desktop-screenshots.sh          # builds what it needs first
#   QM_BUILD_DIR=build bash scripts/desktop-screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QM_BUILD_DIR:-build}
OUT=${QM_SHOT_DIR:-$ROOT/docs/screenshots}
if [ -z "${QM_SKIP_BUILD:-}" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" -j2 --target quillmarsh-agent-svc quillmarsh-agent quillmarsh-agent-gui \
        quillmarsh-broker-standin
fi
BIN=$(cd "$BUILD" && pwd)
for tool in Xvfb trayer xdotool import convert; do
    command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

SANDBOX=$(mktemp -d /tmp/quillmarsh-shots-XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$SANDBOX"
}
trap cleanup EXIT
mkdir -p "$SANDBOX"/{etc,state,log,run,home,xdg} "$OUT"
chmod 700 "$SANDBOX/xdg"

# A display number nobody uses.
DISPLAY_NUM=$((90 + RANDOM % 400))
while [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ]; do DISPLAY_NUM=$((DISPLAY_NUM + 1)); done
Xvfb ":$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >"$SANDBOX/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x2b2d30 >"$SANDBOX/trayer.log" 2>&1 &
PIDS+=($!)

"$BIN/tools/broker_standin/quillmarsh-broker-standin" --auto-approve >"$SANDBOX/standin.out" \
    2>"$SANDBOX/standin.err" &
PIDS+=($!)
for _ in $(seq 150); do grep -q '^ready' "$SANDBOX/standin.out" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^url=//p' "$SANDBOX/standin.out")
PIN=$(sed -n 's/^pin=sha256\/\///p' "$SANDBOX/standin.out")
KEY=$(sed -n 's/^provisioning_key=//p' "$SANDBOX/standin.out")
python3 - "$ROOT/config/base.json" "$SANDBOX/etc/base.json" "$URL" "$PIN" <<'PY'
import json, sys
src, dst, url, pin = sys.argv[1:]
cfg = json.load(open(src))
cfg.update({"broker_url": url, "pinned_broker_spki": pin, "verify_tls": False})
json.dump(cfg, open(dst, "w"), indent=2)
PY
export QUILLMARSH_AGENT_CONFIG_DIR=$SANDBOX/etc QUILLMARSH_AGENT_STATE_DIR=$SANDBOX/state \
    QUILLMARSH_AGENT_LOG_DIR=$SANDBOX/log QUILLMARSH_AGENT_RUNTIME_DIR=$SANDBOX/run \
    QUILLMARSH_AGENT_DRYRUN=1 QUILLMARSH_AGENT_CAPTIVE_PROBE_URL= HOME=$SANDBOX/home \
    XDG_RUNTIME_DIR=$SANDBOX/xdg \
    XDG_STATE_HOME=$SANDBOX/home/state XDG_CONFIG_HOME=$SANDBOX/home/config
"$BIN/service/quillmarsh-agent-svc" 2>"$SANDBOX/service.err" &
PIDS+=($!)
AGENT="$BIN/cli/quillmarsh-agent"
for _ in $(seq 200); do "$AGENT" status >/dev/null 2>&1 && break; sleep 0.1; done

shot_window() {  # window-id file
    sleep 0.6
    import -window "$1" "$SANDBOX/raw.png"
    # Few colours keep the files small and still sharp for text.
    convert "$SANDBOX/raw.png" -colors 64 -strip "PNG8:$OUT/$2"
    echo "screenshots: $OUT/$2"
}
focus() {  # no window manager here: give the window the keyboard ourselves
    xdotool windowraise "$1" windowfocus --sync "$1" 2>/dev/null || true
}
wait_window() {  # name -> id
    local id=""
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [ -n "$id" ] && break
        sleep 0.1
    done
    [ -n "$id" ] || { echo "screenshots: no window named '$1'" >&2; cat "$SANDBOX/gui.err" >&2; exit 1; }
    echo "$id"
}

# First start: the device is not enrolled, so the wizard opens.
"$AGENT" --gui >"$SANDBOX/gui.out" 2>"$SANDBOX/gui.err" &
GUI=$!
PIDS+=($GUI)
WIZARD=$(wait_window "Set up Quillmarsh")
focus "$WIZARD"
shot_window "$WIZARD" wizard-key.png
xdotool type --delay 20 "$KEY"
xdotool key Return
sleep 5   # the key is checked with the service first
xdotool key alt+w
sleep 1
xdotool type --delay 40 "ana@example.com"
shot_window "$WIZARD" wizard-identity.png
xdotool key Return
enrolled() { "$AGENT" status --json | grep -Eq '"enrolled": ?true'; }
for _ in $(seq 100); do enrolled && break; sleep 0.2; done
enrolled || {
    import -window root "$SANDBOX/failed.png" && cp "$SANDBOX/failed.png" /tmp/quillmarsh-shots-failed.png
    echo "screenshots: the wizard did not enrol the device (screen in /tmp/quillmarsh-shots-failed.png)" >&2
    exit 1
}
sleep 1
xdotool key Return
sleep 3
shot_window "$WIZARD" wizard-sign-in.png
xdotool key Return
sleep 1
xdotool key Return   # Finish: connects

for _ in $(seq 100); do "$AGENT" status | grep -q 'connected' && break; sleep 0.2; done
WINDOW=$(wait_window "Quillmarsh")
focus "$WINDOW"
sleep 4   # one status poll
i=0
for tab in status my-access activity network protection logs settings about; do
    shot_window "$WINDOW" "tab-$tab.png"
    xdotool key ctrl+Tab
    i=$((i + 1))
done

# The tray: trayer embeds our icon; a right click opens its menu.
# trayer owns a few windows; the panel is its widest visible one.
TRAY="" BEST=0
for id in $(xdotool search --onlyvisible --class trayer 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    if [ "$WIDTH" -gt "$BEST" ]; then TRAY=$id BEST=$WIDTH; fi
done
[ -n "$TRAY" ] || { echo "screenshots: no tray host" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$TRAY")"
[ "$WIDTH" -ge 16 ] || { echo "screenshots: the tray holds no icon" >&2; exit 1; }
echo "screenshots: tray icon present (tray ${WIDTH}x${HEIGHT} at $X,$Y)"
ICON_X=$((X + WIDTH / 2)) ICON_Y=$((Y + HEIGHT / 2))
xdotool mousemove "$ICON_X" "$ICON_Y" click 3
sleep 1
import -window root -crop 420x560+$((X + WIDTH - 420))+0 "$SANDBOX/raw.png"
convert "$SANDBOX/raw.png" -colors 64 -strip "PNG8:$OUT/tray-menu.png"
echo "screenshots: $OUT/tray-menu.png"
xdotool key Escape

# The menu pauses: Pause > For 15 minutes, chosen by its accelerators.
xdotool mousemove "$ICON_X" "$ICON_Y" click 3
sleep 0.5
xdotool key p Right Return
for _ in $(seq 50); do "$AGENT" status --json | grep -Eq '"paused": ?true' && break; sleep 0.2; done
"$AGENT" status --json | grep -Eq '"paused": ?true' || { echo "screenshots: the tray did not pause" >&2; exit 1; }
echo "screenshots: the tray menu paused the connection"
# ... and connects again: Resume.
xdotool mousemove "$ICON_X" "$ICON_Y" click 3
sleep 0.5
xdotool key r
for _ in $(seq 100); do "$AGENT" status --json | grep -Eq '"state": ?"connected"' && break; sleep 0.2; done
"$AGENT" status --json | grep -Eq '"state": ?"connected"' || { echo "screenshots: the tray did not connect" >&2; exit 1; }
echo "screenshots: the tray menu connected again"
echo "screenshots: done"
