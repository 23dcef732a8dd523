#!/usr/bin/env bash
# Starts TORVEX against local stand-ins: devbackend for the provider's services and three
# microsocks servers as the subscription's proxies. Everything started here stops when TORVEX exits.
#   tools/demo/run_demo.sh <build dir> [--signed-out] [extra program arguments]
# --signed-out starts without the invite link, on the sign-in form.
set -euo pipefail
build="$(cd "$1" && pwd)"
shift
signed_out=0
if [ "${1:-}" = "--signed-out" ]; then
    signed_out=1
    shift
fi
here="$(cd "$(dirname "$0")" && pwd)"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work/home"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

for port in 47201 47202 47203; do
    microsocks -i 127.0.0.1 -p "$port" >"$work/microsocks-$port.log" 2>&1 &
    pids+=($!)
done

cp "$here/state.json" "$work/state.json"
"$build/tools/devbackend/devbackend" --state "$work/state.json" >"$work/devbackend.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    grep -q '^listening ' "$work/devbackend.out" && break
    sleep 0.1
done
base="$(sed -n 's/^listening //p' "$work/devbackend.out")"
[ -n "$base" ] || { echo "devbackend did not start:"; cat "$work/devbackend.out"; exit 1; }

cat >"$work/endpoints.json" <<JSON
{"ACCOUNT_API_BASE": "$base", "VPN_API_BASE": "$base", "VPN_WEB_BASE": "$base",
 "UPDATE_SITE_BASE": "$base", "PROBE_URL": "$base/generate_204", "GEO_LOOKUP_URL": "$base",
 "VPN_SERVER_ADDRESS": "127.0.0.1", "RELAY_SERVER_ADDRESS": "127.0.0.1"}
JSON
export TORVEX_ENDPOINTS="$work/endpoints.json"
# devcore, like the real core, probes its own default instead of a plain-HTTP delay URL: the local one.
export TORVEX_DEVCORE_PROBE_URL="$base/generate_204"
# A home of its own, fresh each run, so the demo starts as a newcomer and leaves the user's settings alone.
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME

echo "devbackend: $base (state: $work/state.json); proxies on 127.0.0.1:47201-47203"
echo "Demo account: demo@torvex.test / demo-password; invite link torvex://invite?code=DEMO-INVITE-1"
echo "Second factor: code@torvex.test / demo-password asks for an e-mail code, printed below"
echo "(and in $work/devbackend.out) as 'e-mail code for ...'."
# The stand-in's "mail": show the codes it sends on this terminal.
tail -n +1 -F --pid=$$ "$work/devbackend.out" 2>/dev/null | grep --line-buffered 'e-mail code' &
# Once the tunnel is up, fetch through the program's local proxy every two seconds, so the
# traffic figures on the main screen move.
(
    while true; do
        curl -s -o /dev/null -x http://127.0.0.1:2080 "$base/sub/demo.json" 2>/dev/null || true
        sleep 2
    done
) &
pids+=($!)
if [ "$signed_out" = 1 ]; then
    program=("$build/src/torvex" "$@")
else
    program=("$build/src/torvex" "torvex://invite?code=DEMO-INVITE-1" "$@")
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "${program[@]}"
else
    echo "No display: starting TORVEX in a virtual X server (xvfb-run)."
    xvfb-run -a "${program[@]}"
fi
