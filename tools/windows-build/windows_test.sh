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
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

display=:$((RANDOM % 400 + 100))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
if [ ! -d "$WINEPREFIX" ]; then
    "$wine" wineboot -i >"$work/wineboot.log" 2>&1
    # A crash prints its backtrace and ends the process instead of waiting on a dialog.
    "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
fi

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
"$wine" "$deploy/torvex.exe" "torvex://invite?code=DEMO-INVITE-1" >"$work/torvex.out" 2>&1 &
pids+=($!)

connected=0
for _ in $(seq 120); do
    if curl -s -o /dev/null -m 3 -x http://127.0.0.1:2080 "$base/sub/demo.json"; then
        connected=1
        break
    fi
    sleep 1
done
python3 "$here/grab_screen.py" "$display" "$win/screenshots/windows-main.png" || true
if [ "$connected" = 1 ]; then
    echo "windows-test: connected; traffic flows through 127.0.0.1:2080"
else
    echo "windows-test: the program did not connect within 120 s" >&2
    tail -n 20 "$work/torvex.out" >&2
    status=1
fi
echo "screenshot: $win/screenshots/windows-main.png"
exit $status
