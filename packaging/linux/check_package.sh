#!/usr/bin/env bash
# Checks the Debian package the way a Linux user meets it, without installing anything into this
# machine's own folders: lintian, the menu entry and the metainfo validated, the package unpacked
# into a temporary root, the cores' rights granted there by the postinst, and then, with that root
# as the only XDG data folder and a fresh home, torvex:// links opened with xdg-open under Xvfb:
# one starts TORVEX, one reaches the running TORVEX (link handled, window shown and raised).
#
#   packaging/linux/check_package.sh build/release/torvex_<version>_amd64.deb [build/dev]
#
# Given a development build, it also opens the demo's invite link the same way while the demo runs:
# the package's program hands it to the demo's TORVEX, which links the device and connects.
#
# The program runs in a network namespace of its own: a user build talks to the provider's real
# hosts, and none of that may leave this machine.
set -euo pipefail

fail() {
    echo "package check FAILED: $*" >&2
    exit 1
}
step() { echo "== $*"; }

# Polls `$@` every 0.1 s for up to $wait_s seconds.
wait_s=20
until_true() {
    local i
    for ((i = 0; i < wait_s * 10; i++)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

# ---- the live part: runs inside the private network namespace, under xvfb-run ----
if [ "${1:-}" = --live ]; then
    work="$2"
    root="$work/root"
    self=$(realpath "$0")
    ip link set lo up 2>/dev/null || true
    unset QT_QPA_PLATFORM XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID \
        XDG_SESSION_DESKTOP BROWSER DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME \
        WAYLAND_DISPLAY
    export HOME="$work/home" XDG_DATA_DIRS="$root/usr/share" XDG_CONFIG_DIRS="$work/etc-xdg"
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
    export PATH="$root/usr/bin:$PATH"
    state="$HOME/.local/state/TORVEX"
    settings="$HOME/.local/share/TORVEX/settings.json"
    program="$root/usr/lib/torvex/torvex"
    wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/torvex.desktop")

    # The id of TORVEX's main window, viewable or not; empty while it has none.
    window() { xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "TORVEX": .*/\1/p' | head -n1; }
    viewable() {
        local id
        id=$(window)
        [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'
    }
    invite_stored() { grep -q "\"invite_code\": *\"$1\"" "$settings" 2>/dev/null; }
    # The pid of the TORVEX this check started (from its instance lock), if it still runs.
    our_torvex() {
        local pid
        pid=$(head -n1 "$state/instance.lock" 2>/dev/null || true)
        [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && echo "$pid"
    }
    # Ends it the way the end of the session does.
    stop_torvex() {
        local pid
        pid=$(our_torvex) || return 0
        kill -TERM "$pid"
        until_true test ! -e "/proc/$pid" || fail "TORVEX (pid $pid) did not end on SIGTERM"
    }
    # Whatever failed, no TORVEX of this check outlives it.
    trap 'pid=$(our_torvex) && kill -KILL "$pid"' EXIT

    step "xdg-open with no TORVEX running starts it with the link"
    xdg-open "torvex://invite?code=PKG-CHECK-START" &
    opener=$!
    until_true viewable || fail "no TORVEX window appeared after xdg-open"
    until_true invite_stored PKG-CHECK-START || fail "the started TORVEX did not take the link"
    id=$(window)
    class=$(xprop -id "$id" WM_CLASS | sed -n 's/.*= "\(.*\)", "\(.*\)"/\2/p')
    [ "$class" = "$wm_class" ] || fail "the window's WM_CLASS class is '$class', the menu entry says '$wm_class'"
    echo "window $id, WM_CLASS class $class"
    autostart="$HOME/.config/autostart/torvex.desktop"
    grep -qxF "Exec=\"$program\" --autostart" "$autostart" ||
        fail "the autostart entry does not start the installed program: $(grep ^Exec "$autostart" || echo none)"
    echo "autostart: $(grep ^Exec "$autostart")"
    stop_torvex
    wait "$opener" || true

    step "xdg-open with TORVEX running hidden hands the link over and raises the window"
    "$program" --autostart >"$work/running.log" 2>&1 &
    running=$!
    until_true test -S "$state/instance.socket" || fail "TORVEX --autostart did not start: $(cat "$work/running.log")"
    sleep 1
    ! viewable || fail "TORVEX --autostart showed its window"
    xdg-open "torvex://invite?code=PKG-CHECK-RUNNING" || fail "xdg-open failed"
    kill -0 "$running" 2>/dev/null || fail "the running TORVEX ended"
    until_true viewable || fail "the running TORVEX did not show its window"
    until_true test ! -e "$state/pending-link.txt" || fail "the running TORVEX left the pending link unread"
    until_true invite_stored PKG-CHECK-RUNNING || fail "the running TORVEX did not handle the link"
    [ "$(head -n1 "$state/instance.lock")" = "$running" ] || fail "another TORVEX took over"
    echo "link handled by pid $running, window $(window) viewable"
    stop_torvex
    wait "$running" || fail "TORVEX exited with $?"

    dev="${3:-}"
    [ -n "$dev" ] || exit 0
    step "the demo's invite link, opened with xdg-open, reaches the demo's TORVEX, which connects"
    # The demo (a development build against local stand-ins) in its own home; the link opened there
    # runs the package's program, which hands it to the demo's TORVEX.
    demo_home="$dev/demo/home"
    state="$demo_home/.local/state/TORVEX"
    program="$dev/src/torvex"
    "$(dirname "$self")/../../tools/demo/run_demo.sh" "$dev" --signed-out >"$work/demo.log" 2>&1 &
    demo=$!
    until_true test -S "$state/instance.socket" || fail "the demo did not start: $(cat "$work/demo.log")"
    HOME="$demo_home" xdg-open "torvex://invite?code=DEMO-INVITE-1" || fail "xdg-open failed"
    base=$(sed -n 's/^devbackend: \([^ ]*\) .*/\1/p' "$work/demo.log")
    through_tunnel() { [ "$(curl -s -o /dev/null -w '%{http_code}' -x http://127.0.0.1:2080 "$base/sub/demo.json")" = 200 ]; }
    wait_s=60 until_true through_tunnel || fail "the demo did not connect from the link: $(cat "$work/demo.log")"
    echo "connected: $base fetched through the demo's local proxy"
    stop_torvex
    wait "$demo" || true
    exit 0
fi

# ---- the package itself ----
[ $# -ge 1 ] && [ -f "$1" ] || fail "usage: $0 <package.deb> [<development build folder, for the demo>]"
deb=$(realpath "$1")
dev=""
if [ -n "${2:-}" ]; then
    dev=$(realpath "$2")
    [ -x "$dev/src/torvex" ] && [ -x "$dev/tools/devbackend/devbackend" ] || fail "no development build in $2"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/torvex-package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"

step "lintian $(basename "$deb")"
lintian --fail-on error,warning --display-level ">=warning" --show-overrides "$deb" ||
    fail "lintian reports errors or warnings (kept warnings are overridden in packaging/linux/lintian-overrides)"

step "dpkg-deb -x into a temporary root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
[ -x "$root/usr/lib/torvex/torvex" ] || fail "no program at /usr/lib/torvex/torvex"
[ "$(readlink "$root/usr/bin/torvex")" = ../lib/torvex/torvex ] || fail "/usr/bin/torvex is not a link to the program"
[ -d "$root/usr/lib/torvex/core" ] && [ -z "$(ls -A "$root/usr/lib/torvex/core")" ] ||
    fail "the core folder is missing or not empty"
for size in 16 22 24 32 48 64 128 256; do
    icon="$root/usr/share/icons/hicolor/${size}x$size/apps/torvex.png"
    # A PNG's width and height: big-endian, 16 bytes in.
    [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" = "$(printf '%08x%08x' "$size" "$size")" ] ||
        fail "icon $icon is not a $size x $size PNG"
done
desktop="$root/usr/share/applications/torvex.desktop"
metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
grep -q '<launchable type="desktop-id">torvex.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not name torvex.desktop"
grep -q "<release version=\"$(dpkg-deb -f "$deb" Version)\"" "$metainfo" ||
    fail "the metainfo's release is not the package's version"

step "desktop-file-validate, appstreamcli validate --no-net"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

if [ "$(id -u)" -eq 0 ]; then
    step "postinst grants the cores present their network rights"
    cp "$(type -P true)" "$root/usr/lib/torvex/core/torvex-core"
    cp "$(type -P true)" "$work/decoy"
    ln -s "$work/decoy" "$root/usr/lib/torvex/core/torvex-xray" # a link is never followed
    DPKG_ROOT="$root" sh "$work/control/postinst" configure
    caps=$(getcap "$root/usr/lib/torvex/core/torvex-core")
    [[ "$caps" == *cap_net_admin* && "$caps" == *cap_net_bind_service* && "$caps" == *=ep ]] ||
        fail "postinst did not grant torvex-core its rights: $caps"
    echo "$caps"
    [ -z "$(getcap "$work/decoy")" ] || fail "postinst followed a link"
    rm -f "$root/usr/lib/torvex/core/torvex-core" "$root/usr/lib/torvex/core/torvex-xray"
    DPKG_ROOT="$root" sh "$work/control/postinst" configure # no cores: nothing to do
else
    echo "== postinst: skipped (setcap needs root)"
fi

step "xdg-mime names the menu entry for torvex:// (fresh home, only the package's data folder)"
mkdir -p "$work/home" "$work/etc-xdg"
# What desktop-file-utils' trigger does when the package is installed.
update-desktop-database "$root/usr/share/applications"
handler=$(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION HOME="$work/home" \
    XDG_DATA_DIRS="$root/usr/share" XDG_CONFIG_DIRS="$work/etc-xdg" xdg-mime query default x-scheme-handler/torvex)
[ "$handler" = torvex.desktop ] || fail "xdg-mime names '$handler' for x-scheme-handler/torvex"
echo "x-scheme-handler/torvex: $handler"

# Under Xvfb, in a network namespace of its own (as root; otherwise in a user namespace).
self=$(realpath "$0")
if [ "$(id -u)" -eq 0 ]; then
    isolate=(unshare -n --)
elif unshare -rn true 2>/dev/null; then
    isolate=(unshare -rn --)
else
    fail "the xdg-open check needs a network namespace of its own (root, or user namespaces)"
fi
"${isolate[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" bash "$self" --live "$work" "$dev"
echo "package check passed: $(basename "$deb")"
