#!/usr/bin/env bash
# Writes src/start_order.txt: the program's own functions that run from start to the window
# standing idle, for a new user and for one returning signed out, as the linker's symbol order
# (Release builds link them side by side; see src/CMakeLists.txt). Run it after larger changes
# to start-up; a stale list costs only memory, never correctness.
#   bench/start_order.sh      (needs the bench build: ./dev.sh bench, or cmake --build --preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/bench/src/torvex
[ -x "$program" ] || { echo "build the bench preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
for run in new returning; do
    HOME="$work/home" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
        timeout -s INT 15 valgrind --tool=callgrind --demangle=no \
        --callgrind-out-file="$work/$run.out" "$program" >/dev/null 2>&1 || true
done
python3 - "$work"/*.out >src/start_order.txt <<'PY'
import re, sys
seen = set()
for path in sys.argv[1:]:
    names, objects, current = {}, {}, None
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3).strip()
            if m.group(1) == "ob":
                current = objects[m.group(2)]
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3).strip()
            if m.group(1) == "fn" and current and current.endswith("/src/torvex"):
                name = re.sub(r"'\d+$", "", names[m.group(2)])
                if not name.startswith(("0x", "(")):
                    seen.add(name)
print("\n".join(sorted(seen)))
PY
echo "src/start_order.txt: $(wc -l <src/start_order.txt) functions"
