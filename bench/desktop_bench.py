#!/usr/bin/env python3
"""Measures TORVEX beside a bare Qt window in one run and prints one table.

    bench/desktop_bench.py <release build dir> [soak minutes] [--runs N] [--cpu-runs N] [--cpu-seconds S]

Everything runs under its own Xvfb with local stand-ins (devbackend, devcore, microsocks); every
address is on 127.0.0.1. As root the run moves into network and process namespaces of its own, so
the program's fixed ports and its clean-up of stray cores never meet anything else on the machine.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
WIDTH, HEIGHT = 420, 760
PROXY_PORT = 2080


def fail(message):
    print(f"desktop_bench: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for(condition, limit, what, step=0.005):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    fail(f"timed out after {limit} s waiting for {what}")


# ---------------------------------------------------------------- X11 through ctypes (no packages)

class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("xclient", XClientMessageEvent),
                ("pad", ctypes.c_long * 24)]


MAP_NOTIFY, CLIENT_MESSAGE = 19, 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
Z_PIXMAP = 2
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class X:
    def __init__(self, display):
        self.lib = lib = ctypes.CDLL("libX11.so.6")
        self.tst = ctypes.CDLL("libXtst.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XGetImage.restype = ctypes.c_void_p
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XGetPixel.restype = ctypes.c_ulong
        lib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.XDestroyImage.argtypes = [ctypes.c_void_p]
        lib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEvent)]
        lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        lib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.tst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                  ctypes.c_ulong]
        self.tst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        # Reading a window that has just gone away is not fatal here.
        self._handler = ERROR_HANDLER(lambda d, e: 0)
        lib.XSetErrorHandler(self._handler)
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            fail(f"cannot open display {display}")
        self.root = lib.XDefaultRootWindow(self.dpy)
        lib.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        lib.XSync(self.dpy, 0)

    def drain(self):
        event = XEvent()
        while self.lib.XPending(self.dpy):
            self.lib.XNextEvent(self.dpy, ctypes.byref(event))

    def geometry(self, window):
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        ok = self.lib.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                   ctypes.byref(w), ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth))
        return (x.value, y.value, w.value, h.value) if ok else None

    def next_mapped_window(self, limit):
        """The next top-level window mapped at least 300 px wide."""
        event = XEvent()
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            while self.lib.XPending(self.dpy):
                self.lib.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == MAP_NOTIFY:
                    g = self.geometry(event.xmap.window)
                    if g and g[2] >= 300:
                        return event.xmap.window
            time.sleep(0.001)
        fail("no window appeared")

    def pixels(self, window, x, y, w, h):
        image = self.lib.XGetImage(self.dpy, window, x, y, w, h, 0xFFFFFFFF, Z_PIXMAP)
        if not image:
            return None
        try:
            return [self.lib.XGetPixel(image, i, j) & 0xFFFFFF for j in range(h) for i in range(w)]
        finally:
            self.lib.XDestroyImage(image)

    def atom(self, name):
        return self.lib.XInternAtom(self.dpy, name.encode(), 0)

    def click(self, window, x, y):
        gx, gy, _, _ = self.geometry(window)
        self.tst.XTestFakeMotionEvent(self.dpy, -1, gx + x, gy + y, 0)
        self.tst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.tst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.lib.XFlush(self.dpy)

    def close(self, window):
        """What a window manager sends when the user closes the window."""
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.dpy)

    def set_iconic(self, window, iconic):
        """What a window manager does on minimise and restore: WM_STATE and the mapping."""
        wm_state = self.atom("WM_STATE")
        data = (ctypes.c_long * 2)(3 if iconic else 1, 0)
        self.lib.XChangeProperty(self.dpy, window, wm_state, wm_state, 32, 0, data, 2)
        (self.lib.XUnmapWindow if iconic else self.lib.XMapWindow)(self.dpy, window)
        self.lib.XFlush(self.dpy)


# ---------------------------------------------------------------- processes and /proc

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def stop(process):
    if process.poll() is not None:
        return
    family = descendants(process.pid)
    for pid in [process.pid] + family:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in family:
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), 10, f"process {pid} to end")


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def memory(pid):
    """VmRSS and Pss in KiB."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    with open(f"/proc/{pid}/smaps_rollup") as f:
        pss = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
    return rss, pss


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_percent(pid, seconds, cores=None):
    """The program's CPU share over a window; the core processes it ran meanwhile go into cores
    (a set of pids, looked at every half second), so that a restarted core shows."""
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    end = start + seconds
    while (left := end - time.monotonic()) > 0:
        if cores is not None:
            cores.update(core_pids(pid))
        time.sleep(min(0.5, left))
    return 100.0 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def core_pids(parent):
    """The program's running core children."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
        except OSError:
            continue
        if head.split("(", 1)[1].startswith("torvex-core") and int(tail.split()[1]) == parent:
            found.add(int(entry))
    return found


def proxy_answers(port=PROXY_PORT, target="/generate_204"):
    """A request through the program's local proxy gets an HTTP reply."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.settimeout(2)
            s.sendall(f"GET {BACKEND}{target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def fetch_through_proxy(target):
    """One whole response through the local proxy; its size in bytes, 0 on failure."""
    try:
        with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=2) as s:
            s.settimeout(5)
            s.sendall(f"GET {BACKEND}{target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            total = 0
            while chunk := s.recv(65536):
                total += len(chunk)
            return total
    except OSError:
        return 0


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


BACKEND = ""


# ---------------------------------------------------------------- the bench

class Bench:
    def __init__(self, build, args):
        self.build = build
        self.args = args
        self.work = tempfile.mkdtemp(prefix="torvex-bench-")
        self.background = []
        self.rows = []
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        # No session bus: the credential store falls back to the settings file at once, and a
        # desktop's real keyring is never touched.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.work, "no-bus")
        self.env["QT_QPA_PLATFORM"] = "xcb"

    def spawn(self, argv, log, **kw):
        out = open(os.path.join(self.work, log), "wb")
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=kw.pop("env", self.env), **kw)
        return process

    def start_services(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-br",
                                 "-nolisten", "tcp", "-ac"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        os.close(read)
        self.background.append(xvfb)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.x = X(self.env["DISPLAY"])

        for port in (47201, 47202, 47203):
            self.background.append(self.spawn(["microsocks", "-i", "127.0.0.1", "-p", str(port)], f"socks-{port}.log"))
        state = os.path.join(self.work, "state.json")
        shutil.copy(os.path.join(SOURCE, "tools/demo/state.json"), state)
        backend = self.spawn([os.path.join(self.build, "tools/devbackend/devbackend"), "--state", state],
                             "devbackend.log")
        self.background.append(backend)
        log = os.path.join(self.work, "devbackend.log")

        def listening():
            with open(log) as f:
                for line in f:
                    if line.startswith("listening "):
                        return line.split()[1]
        global BACKEND
        BACKEND = wait_for(listening, 10, "devbackend", step=0.05)
        endpoints = os.path.join(self.work, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({k: BACKEND for k in ("ACCOUNT_API_BASE", "VPN_API_BASE", "VPN_WEB_BASE", "UPDATE_SITE_BASE",
                                            "GEO_LOOKUP_URL")} |
                      {"PROBE_URL": BACKEND + "/generate_204", "VPN_SERVER_ADDRESS": "127.0.0.1",
                       "RELAY_SERVER_ADDRESS": "127.0.0.1"}, f)
        self.env["TORVEX_ENDPOINTS"] = endpoints
        # devcore, like the real core, probes its own default instead of a plain-HTTP delay URL.
        self.env["TORVEX_DEVCORE_PROBE_URL"] = BACKEND + "/generate_204"

    def home(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return dict(self.env, HOME=path)

    def first_frame(self, argv, env):
        """Start a program; return the process, its window and the times (ms) to the window being
        mapped and to its first painted frame."""
        self.x.drain()
        start = time.monotonic()
        process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = self.x.next_mapped_window(30)
        mapped = time.monotonic()
        # Mapped is not yet painted: wait until the middle of the window is no longer the black root.
        wait_for(lambda: (p := self.x.pixels(window, WIDTH // 2, HEIGHT // 2, 1, 1)) and p[0] != 0, 30,
                 "the first frame", step=0.001)
        return process, window, ((mapped - start) * 1000, (time.monotonic() - start) * 1000)

    # -- start and memory, both programs alternately
    def start_and_memory(self):
        programs = {"TORVEX": [os.path.join(self.build, "src/torvex")],
                    "bare": [os.path.join(self.build, "bench/bare_window")]}
        # The bare window linked with the program's whole set of shared libraries (built on Linux):
        # the part of the start and memory the libraries alone take, before any code of ours runs.
        linked = os.path.join(self.build, "bench/bare_window_linked")
        if os.path.exists(linked):
            programs["linked"] = [linked]
        results = {name: {"mapped": [], "start": [], "rss": [], "pss": []} for name in programs}
        # Run 0 warms the disk cache for each and leaves TORVEX's home as a returning user's
        # (settings written, rule files unpacked); the measured runs start from it.
        homes = {name: self.home(f"home-{name}") for name in programs}
        for run in range(self.args.runs + 1):
            for name, argv in programs.items():
                process, _, (mapped, ms) = self.first_frame(argv, homes[name])
                time.sleep(2)
                rss, pss = memory(process.pid)
                stop(process)
                if run == 0:
                    continue
                results[name]["mapped"].append(mapped)
                results[name]["start"].append(ms)
                results[name]["rss"].append(rss / 1024)
                results[name]["pss"].append(pss / 1024)
        for key, label, unit in (("mapped", "start to window mapped (not yet painted)", "ms"),
                                 ("start", "start to first painted window", "ms"),
                                 ("rss", "VmRSS 2 s after show", "MiB"), ("pss", "Pss 2 s after show", "MiB")):
            self.rows.append((label, unit, results["TORVEX"][key], results["bare"][key]))
        if "linked" in results:
            for key, label, unit in (("start", "  bare window + TORVEX's libraries: first painted window", "ms"),
                                     ("rss", "  bare window + TORVEX's libraries: VmRSS", "MiB")):
                self.rows.append((label, unit, results["linked"][key], results["bare"][key]))

    # -- the connected program
    def connect_program(self):
        env = self.home("home-connected")
        self.program, self.window, _ = self.first_frame(
            [os.path.join(self.build, "src/torvex"), "torvex://invite?code=DEMO-INVITE-1"], env)
        self.appdata = os.path.join(env["HOME"], ".local/share/TORVEX")
        wait_for(proxy_answers, 60, "the tunnel to come up", step=0.1)
        # Let the background steps after connecting (route check, rule files, device link) finish.
        time.sleep(5)

    def find_button(self):
        """Centre of the connect button, found by its bottom band: lineColor while disconnected,
        the blue-to-purple gradient while connected; two columns 40 px apart must both show it."""
        def band(p):
            r, g, b = p >> 16, (p >> 8) & 0xFF, p & 0xFF
            return p == 0x2E3941 or (b > 0xC0 and g < 0xA8 and r < 0xB0)

        column = self.x.pixels(self.window, WIDTH // 2, 0, 1, HEIGHT)
        side = self.x.pixels(self.window, WIDTH // 2 + 40, 0, 1, HEIGHT)
        if not column or not side:
            fail("cannot read the window")
        top = None
        for y in range(100, HEIGHT):
            if band(column[y]) and band(side[y]):
                top = y if top is None else top
                if y - top >= 7:
                    bottom = y
                    while bottom + 1 < HEIGHT and band(column[bottom + 1]):
                        bottom += 1
                    self.band_bottom = bottom
                    # The band is 0.1 x D high and sits at the bottom of the D square.
                    return WIDTH // 2, top - 60
            else:
                top = None
        fail("connect button not found in the window")

    def cpu_rows(self):
        runs = self.args.cpu_runs
        seconds = self.args.cpu_seconds
        cores = {state: set() for state in ("visible", "minimised", "hidden")}
        visible = [cpu_percent(self.program.pid, seconds, cores["visible"]) for _ in range(runs)]
        gaps = self.frame_gaps(10)
        self.connect_latency()
        if self.args.growth_minutes > 0:
            self.memory_growth()
        self.x.set_iconic(self.window, True)
        time.sleep(1)
        minimised = [cpu_percent(self.program.pid, seconds, cores["minimised"]) for _ in range(runs)]
        self.x.set_iconic(self.window, False)
        time.sleep(1)
        self.x.close(self.window)  # the title bar's close and a window manager's close both hide
        time.sleep(1)
        hidden = [cpu_percent(self.program.pid, seconds, cores["hidden"]) for _ in range(runs)]
        self.rows.append((f"CPU connected idle, visible ({seconds} s)", "%", visible, None))
        self.rows.append(("longest frame gap of the pulse (10 s)", "ms", gaps, None))
        self.rows.append((f"CPU connected idle, minimised ({seconds} s)", "%", minimised, None))
        self.rows.append((f"CPU connected idle, hidden ({seconds} s)", "%", hidden, None))
        # One core for each state when nothing restarted it; more means the program replaced its core.
        for state, pids in cores.items():
            self.rows.append((f"  core processes seen while {state} ({runs} x {seconds:g} s)", "", [len(pids)], None))

    def frame_gaps(self, seconds):
        """Watch a strip the pulse rings cross below the button; the longest time without a change."""
        x, y = self.button
        strip = (x, self.band_bottom + 4, 1, 30)  # just below the button's bottom edge, where the rings grow
        last, last_change, longest = None, None, []
        end = time.monotonic() + seconds
        per_second = {}
        while time.monotonic() < end:
            now = time.monotonic()
            pixels = self.x.pixels(self.window, *strip)
            if pixels != last:
                if last_change is not None:
                    second = int(now - end + seconds)
                    per_second[second] = max(per_second.get(second, 0), (now - last_change) * 1000)
                last, last_change = pixels, now
            time.sleep(0.002)
        return list(per_second.values()) or [float("nan")]

    def connect_latency(self):
        latencies = []
        for _ in range(self.args.runs):
            self.x.click(self.window, *self.button)  # disconnect
            wait_for(lambda: not port_open(PROXY_PORT), 30, "the tunnel to go down", step=0.02)
            time.sleep(1.5)
            self.button = self.find_button()
            self.x.click(self.window, *self.button)
            start = time.monotonic()
            wait_for(proxy_answers, 30, "the tunnel to come up", step=0.002)
            latencies.append((time.monotonic() - start) * 1000)
            time.sleep(2)
        core = []
        config = os.path.join(self.appdata, "config.json")
        self.x.click(self.window, *self.button)
        wait_for(lambda: not port_open(PROXY_PORT), 30, "the tunnel to go down", step=0.02)
        for _ in range(self.args.runs):
            start = time.monotonic()
            process = self.spawn([os.path.join(self.build, "src/core/torvex-core"), "run", "-c", config,
                                  "--disable-color"], "devcore-alone.log", cwd=self.appdata)
            wait_for(proxy_answers, 30, "devcore alone", step=0.002)
            core.append((time.monotonic() - start) * 1000)
            stop(process)
            wait_for(lambda: not port_open(PROXY_PORT), 10, "devcore to stop", step=0.02)
        own = [t - statistics.median(core) for t in latencies]
        self.rows.append(("connect: press to proxy answering", "ms", latencies, None))
        self.rows.append(("  devcore alone: start to answering", "ms", core, None))
        self.rows.append(("  connect minus devcore's own start", "ms", own, None))
        self.x.click(self.window, *self.button)
        wait_for(proxy_answers, 30, "the tunnel to come up again", step=0.05)
        time.sleep(3)

    def memory_growth(self):
        minutes = self.args.growth_minutes
        stop_at = time.monotonic() + minutes * 60
        samples, fetched, volume = [], 0, 0
        next_sample = time.monotonic()
        while time.monotonic() < stop_at:
            size = fetch_through_proxy("/sub/demo.json")
            fetched += size > 0
            volume += size
            if time.monotonic() >= next_sample:
                samples.append(memory(self.program.pid))
                next_sample += 10
            time.sleep(0.05)
        samples.append(memory(self.program.pid))
        # The first minute settles (caches, first measuring rounds); growth is counted after it.
        base = samples[min(6, len(samples) // 4)]
        growth_rss = [(s[0] - base[0]) / 1024 for s in samples[-3:]]
        growth_pss = [(s[1] - base[1]) / 1024 for s in samples[-3:]]
        self.rows.append((f"VmRSS growth over {minutes:g} min of traffic ({fetched} requests, {volume / 1e6:.1f} MB)", "MiB",
                          growth_rss, None))
        self.rows.append((f"Pss growth over {minutes:g} min with traffic", "MiB", growth_pss, None))

    def google_benchmarks(self):
        for program, name in (("config_bench", "buildCoreConfig/10000"), ("control_api_bench", "parseLastDelays/10000")):
            path = os.path.join(self.build, "bench", program)
            if not os.path.exists(path):
                self.rows.append((f"{name} (not built: no Google Benchmark)", "ms", [], None))
                continue
            out = subprocess.run([path, f"--benchmark_filter=^{name}$", "--benchmark_repetitions=5",
                                  "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
            runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
            self.rows.append((name + " (Google Benchmark, CPU time)", "ms",
                              [b["cpu_time"] * scale[b["time_unit"]] for b in runs], None))

    def run(self):
        try:
            self.start_services()
            self.start_and_memory()
            self.connect_program()
            self.button = self.find_button()
            self.cpu_rows()
        finally:
            self.cleanup()
        self.google_benchmarks()

    def cleanup(self):
        if getattr(self, "program", None):
            stop(self.program)
        for process in reversed(self.background):
            stop(process)
        shutil.rmtree(self.work, ignore_errors=True)


def fmt(values):
    if not values:
        return "n/a"
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.median(values):.2f} ({min(values):.2f}..{max(values):.2f})"


def print_table(rows, runs):
    header = ("measure", "unit", "TORVEX median (min..max)", "bare window median (min..max)", "ratio")
    lines = []
    for label, unit, ours, floor in rows:
        ratio = ""
        if floor:
            ratio = f"{statistics.median(ours) / statistics.median(floor):.2f}x"
        lines.append((label, unit, fmt(ours), fmt(floor) if floor is not None else "", ratio))
    widths = [max(len(r[i]) for r in lines + [header]) for i in range(5)]
    print()
    print(" | ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("-+-".join("-" * w for w in widths))
    for line in lines:
        print(" | ".join(c.ljust(w) for c, w in zip(line, widths)))


def isolate():
    """As root, re-run inside network and process namespaces of our own."""
    if os.environ.get("TORVEX_BENCH_ISOLATED") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    env = dict(os.environ, TORVEX_BENCH_ISOLATED="1")
    inner = "ip link set lo up && exec " + " ".join(f"'{a}'" for a in [sys.executable] + sys.argv)
    sys.exit(subprocess.call(["unshare", "--net", "--pid", "--fork", "--mount-proc", "sh", "-c", inner], env=env))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the Release build folder")
    parser.add_argument("--runs", type=int, default=5, help="runs of start, memory and connect (default 5)")
    parser.add_argument("--cpu-runs", type=int, default=3, help="CPU windows per state (default 3)")
    parser.add_argument("--cpu-seconds", type=float, default=30, help="length of one CPU window (default 30)")
    parser.add_argument("growth_minutes", type=float, nargs="?", default=10,
                        help="minutes of traffic for the memory growth row (default 10)")
    args = parser.parse_args()
    isolate()
    build = os.path.abspath(args.build)
    bench = Bench(build, args)
    bench.run()
    print_table(bench.rows, args.runs)


if __name__ == "__main__":
    main()
