#!/usr/bin/env bash
# Runs the Windows build (tools/windows-build/windows_build.sh) under Wine with Xvfb: the Windows
# test executables, then the real program against the stand-ins: its window (screenshot in
# build/windows/screenshots), a second start handing its link to the first, a sign-in by invite
# that reaches the connected state with traffic through 127.0.0.1:2080, and "Выход" leaving no core.
# devbackend and microsocks are the Linux builds; the Windows program reaches them over loopback.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
win="$root/build/windows"
deploy="$win/deploy"
work="$win/test"
wine=/usr/lib/wine/wine64
[ -x "$deploy/torvex.exe" ] || { echo "windows-test: no Windows build: run ./dev.sh windows-build" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work" "$win/screenshots"
export WINEPREFIX="$win/wine" WINEDEBUG=-all WINEARCH=win64

pids=()
cleanup() {
    # Every process of the prefix, with SIGKILL: a Windows program under Wine may outlive a
    # friendlier signal, and the wait below would then never end.
    "$(dirname "$wine")/wineserver" -k9 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    # Wine's device services outlive their server: every process left of this prefix goes too.
    local environ
    for environ in /proc/[0-9]*/environ; do
        if grep -qzx "WINEPREFIX=$WINEPREFIX" "$environ" 2>/dev/null; then
            environ="${environ#/proc/}"
            kill -9 "${environ%/environ}" 2>/dev/null || true
        fi
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display itself and writes its number into the file.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "windows-test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
# A fresh prefix every run: a newcomer's system, with no settings or stored sign-in of a last run.
stage_start=$SECONDS
rm -rf "$WINEPREFIX"
"$wine" wineboot -i >"$work/wineboot.log" 2>&1
# A crash prints its backtrace and ends the process instead of waiting on a dialog.
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
echo "windows-test: fresh Wine prefix in $((SECONDS - stage_start)) s"

status=0
echo "== windows-test: platform_tests.exe"
# This system is the test's own (a private prefix): the autostart test may register its task.
if ! (cd "$win/tests" && TORVEX_TEST_PRIVATE_SYSTEM=1 timeout 600 "$wine" platform_tests.exe 2>&1 | tr -d '\r' |
    tee "$work/platform_tests.log" | grep -E '^\[ +(OK|FAILED|SKIPPED|PASSED) +\]|Skipped|^\[=+\]'); then
    status=1
fi
grep -q '^\[  PASSED  \]' "$work/platform_tests.log" && ! grep -q '^\[  FAILED  \]' "$work/platform_tests.log" || status=1

echo "== windows-test: the program against devbackend and devcore.exe"
for port in 47201 47202 47203; do
    microsocks -i 127.0.0.1 -p "$port" >"$work/microsocks-$port.log" 2>&1 &
    pids+=($!)
done
cp "$root/tools/demo/state.json" "$work/state.json"
"$root/build/dev/tools/devbackend/devbackend" --state "$work/state.json" >"$work/devbackend.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    grep -q '^listening ' "$work/devbackend.out" && break
    sleep 0.1
done
base="$(sed -n 's/^listening //p' "$work/devbackend.out")"
cat >"$work/endpoints.json" <<JSON
{"ACCOUNT_API_BASE": "$base", "VPN_API_BASE": "$base", "VPN_WEB_BASE": "$base",
 "UPDATE_SITE_BASE": "$base", "PROBE_URL": "$base/generate_204", "GEO_LOOKUP_URL": "$base",
 "VPN_SERVER_ADDRESS": "127.0.0.1", "RELAY_SERVER_ADDRESS": "127.0.0.1"}
JSON
export TORVEX_ENDPOINTS="Z:${work//\//\\}\\endpoints.json"
# devcore probes the local stand-in instead of the real core's default delay URL.
export TORVEX_DEVCORE_PROBE_URL="$base/generate_204"

fail() {
    echo "windows-test: $1" >&2
    status=1
}
# A running Windows process of this name (Wine runs each as a Linux process of the same name).
running() { pgrep -f "$1" >/dev/null; }
program_gone() { ! running torvex.exe && ! running torvex-core.exe; }
window_of() { xwininfo -root -tree 2>/dev/null | grep -qF "\"$1\": (\"$2\""; }
waited() { # waited LIMIT COMMAND...: runs COMMAND every half second until it succeeds
    local limit=$1
    shift
    for _ in $(seq $((limit * 2))); do
        "$@" && return 0
        sleep 0.5
    done
    return 1
}
proxy_answers() { curl -s -o /dev/null -m 3 -x http://127.0.0.1:2080 "$base/sub/demo.json"; }

stage_start=$SECONDS
(cd "$deploy" && exec "$wine" torvex.exe) >"$work/torvex.out" 2>&1 &
first=$!
pids+=($first)
if waited 60 window_of TORVEX torvex.exe; then
    echo "windows-test: the main window is up after $((SECONDS - stage_start)) s"
    sleep 3 # its first frames
else
    fail "the main window did not appear within 60 s"
fi
python3 "$here/grab_screen.py" "$DISPLAY" "$win/screenshots/windows-first-start.png" || fail "no screenshot"

echo "== windows-test: a second start hands its invite link to the first"
stage_start=$SECONDS
if (cd "$deploy" && timeout 60 "$wine" torvex.exe "torvex://invite?code=DEMO-INVITE-1") >"$work/second.out" 2>&1; then
    echo "windows-test: the second start ended with code 0 after $((SECONDS - stage_start)) s"
else
    fail "the second start did not end with code 0 within 60 s: $(tr -d '\r' <"$work/second.out" | tail -n 3)"
fi
stage_start=$SECONDS
if waited 90 proxy_answers; then
    echo "windows-test: signed in by the invite and connected after $((SECONDS - stage_start)) s; traffic flows through 127.0.0.1:2080"
    running torvex-core.exe || fail "connected, yet no torvex-core.exe runs"
else
    fail "the program did not connect within 90 s of the invite"
fi
sleep 3 # the connected page's figures
python3 "$here/grab_screen.py" "$DISPLAY" "$win/screenshots/windows-connected.png" || fail "no screenshot"

echo "== windows-test: \"Выход\" from the tray"
# Without a desktop's tray Wine shows the icons in a window of its own ("Wine System Tray"); the
# program's icon is its first. The menu opens on a right click; Up from no choice is its last
# item, "Выход".
tray="$(xwininfo -name "Wine System Tray" 2>/dev/null | sed -n 's/^ *Absolute upper-left \([XY]\): *//p' | tr '\n' ' ')"
if [ -n "$tray" ]; then
    read -r tray_x tray_y <<<"$tray"
    stage_start=$SECONDS
    # A click can come before the icon or the menu takes it: try again, a few times.
    for try in 1 2 3 4 5; do
        xdotool mousemove $((tray_x + 10)) $((tray_y + 10))
        sleep 0.5
        xdotool click 3
        sleep 2
        xdotool key Up
        sleep 0.5
        xdotool key Return
        waited 15 program_gone && break
        python3 "$here/grab_screen.py" "$DISPLAY" "$win/screenshots/windows-tray-try$try.png" || true
        echo "windows-test: the program still runs after try $try (screenshot windows-tray-try$try.png); the menu once more"
        xdotool key Escape
    done
    if program_gone; then
        echo "windows-test: the program ended after $((SECONDS - stage_start)) s and left no torvex-core.exe"
    else
        running torvex-core.exe && fail "a torvex-core.exe still runs after \"Выход\""
        running torvex.exe && fail "torvex.exe still runs after \"Выход\""
    fi
else
    fail "no Wine System Tray window: the tray icon could not be reached"
fi
wait "$first" 2>/dev/null || true
echo "screenshots: $win/screenshots"
exit $status
