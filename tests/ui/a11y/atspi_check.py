#!/usr/bin/env python3
"""The real program as a screen reader meets it: under Xvfb, on the accessibility bus (AT-SPI).

Starts TORVEX in a throwaway home with the accessibility bridge always on, reads its accessible
tree with pyatspi and drives it with real key presses (xdotool), for each screen and state:

- every showing interactive object (button, field, check box, ...) and every focusable one has a
  name;
- Tab visits every showing, enabled interactive object of the screen (of an open sheet or dialog:
  only its own) and Shift+Tab visits them back in the opposite order;
- the texts a sighted user reads are exposed;
- Enter opens the protocol sheet and Escape closes it, handing the focus back; Escape leaves the
  settings page;
- the faces of the settings page: signed out (both modes of the form), the code view, signed in
  with the device list, and the remove dialog.

  atspi_check.py --program build/dev/src/torvex signed-out
  atspi_check.py --program build/dev/src/torvex --devbackend PATH --state STATE.json connected
  atspi_check.py --program build/dev/src/torvex --devbackend PATH --state STATE.json journey

"signed-out" starts the program without an account and with every service address on a closed
local port, and looks at the main screen, the sheet and the settings page. "connected" joins it by
the demo's invite link against devbackend, with the development core beside the program, and binds
the program's fixed ports. "journey" starts signed out against devbackend and goes, with key
presses only, through sign-in, connecting, the sheet and the removal of a device, checking the
settings page's signed-in faces on the way; it binds the fixed ports too. Exits 77 (skipped) when
Xvfb, the accessibility bus, pyatspi, xdotool or microsocks are missing or the bus does not come
up; 0 when every check passes, 1 otherwise. The program's own output is shown when it ends unasked.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77

# Roles a user acts on: each needs a name and a place in the Tab order.
INTERACTIVE_ROLES = {
    "push button",
    "toggle button",
    "check box",
    "radio button",
    "text",
    "entry",
    "password text",
    "combo box",
    "link",
    "menu item",
    "page tab",
    "spin button",
    "slider",
}

# Generous ceilings: a busy machine starts programs and answers the bus slowly.
START_LIMIT = 60
CONNECT_LIMIT = 150
STEP_LIMIT = 15
# How long a focus that must stay in place is watched for moving after a key press.
SETTLE = 3


def skip(reason):
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIP)


# Set once the bus is up: hands the events that arrived to their listeners.
pump_events = None


def wait_for(condition, limit, what):
    """Polls `condition` until it returns something true; fails with `what` after `limit` s."""
    deadline = time.monotonic() + limit
    while True:
        if pump_events:
            pump_events()
        try:
            value = condition()
        except Exception:  # an object went away while we looked: look again
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {limit} s waiting for {what}")
        time.sleep(0.05)


class Failure(Exception):
    pass


class Session:
    """Xvfb and the accessibility bus, inside the D-Bus session this script runs in."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.children = []
        runtime = os.path.join(tmp, "run")
        os.mkdir(runtime, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = runtime  # the bus socket lands here, not in a shared home
        read, write = os.pipe()
        self.xvfb_log = os.path.join(tmp, "xvfb.log")
        with open(self.xvfb_log, "w") as log:
            # -noreset: else the server resets when its last client leaves (the first check that it
            # answers), and whoever connects during the reset finds no display.
            self.xvfb = self.start(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                output=log, pass_fds=(write,),
            )
        os.close(write)
        display = b""
        deadline = time.monotonic() + START_LIMIT
        while not display.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            display += chunk
        os.close(read)
        if not display.strip():
            skip("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + display.decode().strip()
        try:
            wait_for(self.display_answers, START_LIMIT, "the X display to answer")
        except Failure:
            skip("the X display does not answer")
        self.start([BUS_LAUNCHER, "--launch-immediately"])
        try:
            wait_for(self.bus_up, START_LIMIT, "the accessibility bus")
        except Failure:
            skip("the accessibility bus could not be started")

    def start(self, command, output=subprocess.DEVNULL, **kwargs):
        child = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, **kwargs)
        self.children.append(child)
        return child

    @staticmethod
    def display_answers():
        return subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                              timeout=STEP_LIMIT).returncode == 0

    @staticmethod
    def bus_up():
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
            capture_output=True, text=True, timeout=STEP_LIMIT,
        )
        return "boolean true" in reply.stdout

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()  # Xvfb removes its socket and lock on a plain terminate
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


class Program:
    """TORVEX in a home of its own, and its accessible tree."""

    def __init__(self, session, binary, backend_base=None, arguments=()):
        import pyatspi
        from gi.repository import Atspi

        self.pyatspi = pyatspi
        self.session = session
        home = tempfile.mkdtemp(dir=session.tmp, prefix="home-")
        base = backend_base or "http://127.0.0.1:9"  # nothing answers: nothing leaves the machine
        endpoints = os.path.join(home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({"ACCOUNT_API_BASE": base, "VPN_API_BASE": base, "VPN_WEB_BASE": base,
                       "UPDATE_SITE_BASE": base, "PROBE_URL": base + "/generate_204",
                       "GEO_LOOKUP_URL": base, "VPN_SERVER_ADDRESS": "127.0.0.1",
                       "RELAY_SERVER_ADDRESS": "127.0.0.1"}, f)
        env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   TORVEX_ENDPOINTS=endpoints,
                   # devcore, like the real core, probes its own default instead of a plain-HTTP URL
                   TORVEX_DEVCORE_PROBE_URL=base + "/generate_204")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                     "QT_SCALE_FACTOR", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        self.home = home
        # The program's own words (warnings, a failed assertion), shown when it ends unasked.
        self.log = os.path.join(home, "torvex.log")
        with open(self.log, "w") as log:
            self.process = session.start([binary, *arguments], env=env, output=log)
        self.app = wait_for(self.find_application, START_LIMIT, "the program on the accessibility bus")
        self.app.set_cache_mask(Atspi.Cache.NONE)  # every question asks the program afresh
        self.heard = []
        self.listening = False
        self.watch_focus()
        self.frame = wait_for(self.showing_frame, START_LIMIT, "the program's window")
        self.focus_window()

    def find_application(self):
        self.check_running()
        desktop = self.pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == self.process.pid and app.childCount > 0:
                return app
        return None

    def check_running(self):
        if self.process.poll() is None:
            return
        with open(self.log, errors="replace") as log:
            tail = log.read()[-4000:]
        xvfb = self.session.xvfb
        if xvfb.poll() is not None:
            with open(self.session.xvfb_log, errors="replace") as log:
                tail += f"\nXvfb ended with code {xvfb.returncode}:\n" + log.read()[-2000:]
        raise SystemExit(f"FAIL: the program ended with code {self.process.returncode}; its output:\n{tail}")

    def showing_frame(self):
        for child in self.app:
            if child is not None and self.showing(child) and self.find(child, lambda o: o.getRoleName() == "push button"):
                return child
        return None

    def focus_window(self):
        """Gives the window the X input focus, so key presses reach it (there is no window manager)."""
        def window():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                                   capture_output=True, text=True, timeout=STEP_LIMIT).stdout.split()
            return found[-1] if found else None

        wid = wait_for(window, START_LIMIT, "the program's X window")
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=False, timeout=STEP_LIMIT)
        wait_for(self.focused, START_LIMIT, "a focused control in the window")

    def watch_focus(self):
        """Hears where the focus goes, so that finding it rarely needs a walk through the tree."""
        from gi.repository import GLib

        global pump_events
        context = GLib.MainContext.default()

        def pump():
            while context.pending():
                context.iteration(False)

        pump_events = pump
        self.focus_seen = None

        def seen(event):
            if event.detail1:
                self.focus_seen = event.source

        self.focus_listener = seen
        self.pyatspi.Registry.registerEventListener(seen, "object:state-changed:focused")

    def listen(self):
        """From now on, records what the program announces: name and description changes, alerts
        and objects that start or stop showing."""

        def heard(event):
            try:
                source = event.source
                self.heard.append((event.type, source.path, source.getRoleName(), source.name,
                                   source.description))
            except Exception:
                pass  # gone already

        self.listener = heard
        self.pyatspi.Registry.registerEventListener(
            heard, "object:property-change:accessible-name", "object:property-change:accessible-description",
            "object:state-changed:showing")
        self.listening = True

    def announced(self, kind, obj=None, role=None):
        pump_events()
        return [h for h in self.heard if h[0].startswith(kind) and (obj is None or h[1] == obj.path)
                and (role is None or h[2] == role)]

    def end(self):
        self.pyatspi.Registry.deregisterEventListener(self.focus_listener, "object:state-changed:focused")
        if self.listening:
            self.pyatspi.Registry.deregisterEventListener(
                self.listener, "object:property-change:accessible-name",
                "object:property-change:accessible-description", "object:state-changed:showing")
            self.listening = False
        if self.process.poll() is None:
            self.process.terminate()  # the exit sequence of the tray's "Выход"
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def report(self):
        """What the window showed and the program said, for whoever reads a failure."""
        print("  the window when it failed:", flush=True)
        try:
            self.dump()
        except Exception as e:  # the program went away
            print(f"    (not readable: {e})", flush=True)
        with open(self.log, errors="replace") as log:
            lines = log.read().splitlines()[-40:]
        print("  the program's last output:" if lines else "  the program said nothing", flush=True)
        for line in lines:
            print("    " + line, flush=True)
        # The core's log in the program's data folder: what it was started for and when it stopped.
        core_log = os.path.join(self.home, ".local", "share", "TORVEX", "core", "core.log")
        if os.path.exists(core_log):
            with open(core_log, errors="replace") as log:
                lines = log.read().splitlines()[-30:]
            print("  the core's log, last lines:", flush=True)
            for line in lines:
                print("    " + line, flush=True)

    # The tree.

    def showing(self, obj):
        return obj.getState().contains(self.pyatspi.STATE_SHOWING)

    def walk(self, root=None):
        """Every showing object under `root` (the window), parents before children."""
        out = []
        stack = [root or self.frame]
        while stack:
            obj = stack.pop()
            if obj is None or not self.showing(obj):
                continue
            out.append(obj)
            stack.extend(reversed([c for c in obj]))
        return out

    def find(self, root, test):
        for obj in self.walk(root):
            if test(obj):
                return obj
        return None

    def focused(self):
        pump_events()
        heard = self.focus_seen
        if heard is not None:
            # What was heard last, when it still holds the focus; else the tree says where it is.
            try:
                state = heard.getState()
                if state.contains(self.pyatspi.STATE_FOCUSED) and state.contains(self.pyatspi.STATE_SHOWING):
                    return heard
            except Exception:
                pass  # gone
        return self.find(self.frame, lambda o: o.getState().contains(self.pyatspi.STATE_FOCUSED))

    def interactive(self, root=None):
        return [o for o in self.walk(root) if o.getRoleName() in INTERACTIVE_ROLES]

    def modal(self):
        return self.find(self.frame, lambda o: o.getState().contains(self.pyatspi.STATE_MODAL))

    def describe(self, obj):
        return f"[{obj.getRoleName()}] {obj.name!r}"

    def dump(self, obj=None, depth=0):
        """The showing tree, for a person reading along (TORVEX_A11Y_DUMP=1)."""
        obj = obj or self.frame
        if obj is None or not self.showing(obj):
            return
        extra = f" ({obj.description})" if obj.description else ""
        print("    " + "  " * depth + self.describe(obj) + extra, flush=True)
        for child in obj:
            self.dump(child, depth + 1)

    # Keys.

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True, timeout=STEP_LIMIT)

    def type(self, text):
        """Types `text` into the focused control, key by key."""
        subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text], check=True,
                       timeout=STEP_LIMIT)

    @staticmethod
    def text_of(obj):
        text = obj.queryText()
        return text.getText(0, text.characterCount)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, message):
        if not ok:
            self.failures.append(message)
            print(f"  FAIL: {message}", flush=True)
        return ok

    def names(self, program, screen):
        """Every showing interactive or focusable object has a name."""
        if os.environ.get("TORVEX_A11Y_DUMP"):
            program.dump()
        focusable = program.pyatspi.STATE_FOCUSABLE
        unnamed = [program.describe(o) for o in program.walk()
                   if (o.getRoleName() in INTERACTIVE_ROLES or o.getState().contains(focusable))
                   and not (o.name or "").strip()]
        self.expect(not unnamed, f"{screen}: interactive objects without a name: {unnamed}")
        count = len(program.interactive())
        print(f"  {screen}: {count} interactive objects, all named" if not unnamed else "", flush=True)

    def texts(self, program, screen, expected):
        shown = {(o.name or "").strip() for o in program.walk()} | {
            (o.description or "").strip() for o in program.walk()}
        missing = [t for t in expected if not any(t in s for s in shown)]
        self.expect(not missing, f"{screen}: texts not exposed: {missing}")

    def tab_chain(self, program, screen):
        """Tab visits every enabled interactive object of the screen (of the modal one, when open),
        and Shift+Tab the same ones backwards."""
        scope = program.modal()
        sensitive = program.pyatspi.STATE_SENSITIVE
        expected = {o.path: program.describe(o) for o in program.interactive(scope)
                    if o.getState().contains(sensitive)}
        stops = max(len(expected), 1)
        # Round the ring and one more; a single stop only has to stay put, once each way.
        presses = stops + 1 if stops > 1 else 1
        forward = self.walk_keys(program, "Tab", presses, stops)
        backward = self.walk_keys(program, "shift+Tab", presses, stops)
        if forward is None or backward is None:
            self.expect(False, f"{screen}: the focus did not move on Tab")
            return
        shown = [d for _, d in forward]
        if scope is not None:
            inside = {o.path for o in program.walk(scope)}
            self.expect(all(path in inside for path, _ in forward + backward),
                        f"{screen}: Tab left the open {program.describe(scope)}: {shown}")
        if not expected:
            # Nothing to act on: the sheet or dialog itself keeps the focus.
            self.expect(scope is not None and {p for p, _ in forward + backward} == {scope.path},
                        f"{screen}: Tab went to {shown} on a screen without controls")
            print(f"  {screen}: no controls, the focus stays on {program.describe(scope)}" if scope else "",
                  flush=True)
            return
        self.expect({p for p, _ in forward} == set(expected),
                    f"{screen}: Tab visited {shown}, the screen has {sorted(expected.values())}")
        order = [p for p, _ in forward][:stops]
        back = [p for p, _ in backward][:stops]
        # From where Tab ended, Shift+Tab runs the same ring the other way.
        self.expect(len(order) < 2 or back == self.reverse_ring(order, back[0]),
                    f"{screen}: Shift+Tab went {[d for _, d in backward]} after Tab went {shown}")
        print(f"  {screen}: Tab order {shown[:stops]}", flush=True)

    @staticmethod
    def reverse_ring(order, start):
        if start not in order:
            return None
        i = order.index(start)
        return [order[(i - k) % len(order)] for k in range(len(order))]

    def walk_keys(self, program, key, presses, stops):
        """The focused object after each of `presses` presses of `key`."""
        visited = []
        for _ in range(presses):
            before = program.focused()
            program.key(key)
            if stops == 1:
                # One stop: the focus must stay. Give a moving focus time to show it moved.
                try:
                    now = wait_for(lambda: self.moved(program, before), SETTLE, "")
                except Failure:
                    now = program.focused()
            else:
                try:
                    now = wait_for(lambda: self.moved(program, before), STEP_LIMIT, f"the focus to move on {key}")
                except Failure:
                    return None
            if now is None:
                return None
            visited.append((now.path, program.describe(now)))
        return visited

    @staticmethod
    def moved(program, before):
        now = program.focused()
        if now is None:
            return None
        if before is None or now.path != before.path:
            return now
        return None

def check_main_and_sheet(program, checks, state, texts, sheet_texts):
    print(f"main screen, {state}", flush=True)
    checks.names(program, f"main screen ({state})")
    checks.texts(program, f"main screen ({state})", texts)
    checks.tab_chain(program, f"main screen ({state})")

    # Enter on the route card opens the protocol sheet, with the focus inside it.
    cards = [o for o in program.interactive() if o.name == "Протоколы"]
    if not checks.expect(cards, f"main screen ({state}): no 'Протоколы' button"):
        return
    card = cards[0]
    wait_for(lambda: focus_on(program, card, "Tab"), STEP_LIMIT * 4, "Tab to reach the route card")
    program.key("Return")
    sheet = wait_for(program.modal, STEP_LIMIT, "the protocol sheet to open on Enter")
    checks.expect(sheet.getRoleName() == "dialog" and sheet.name == "Протокол",
                  f"the sheet is {program.describe(sheet)}, not a dialog named Протокол")
    inside = {o.path for o in program.walk(sheet)}
    wait_for(lambda: program.focused() is not None and program.focused().path in inside, STEP_LIMIT,
             "the focus inside the sheet")
    print(f"protocol sheet, {state}", flush=True)
    checks.names(program, f"protocol sheet ({state})")
    checks.texts(program, f"protocol sheet ({state})", sheet_texts)
    checks.tab_chain(program, f"protocol sheet ({state})")

    # Escape closes it and the focus goes back to the card.
    program.key("Escape")
    wait_for(lambda: program.modal() is None, STEP_LIMIT, "the sheet to close on Escape")
    focused = wait_for(program.focused, STEP_LIMIT, "the focus after the sheet closed")
    checks.expect(focused.path == card.path,
                  f"after Escape the focus is on {program.describe(focused)}, not on the route card")


def focus_on(program, target, key):
    focused = program.focused()
    if focused is not None and focused.path == target.path:
        return True
    program.key(key)
    wait_for(lambda: Checks.moved(program, focused), STEP_LIMIT, f"the focus to move on {key}")
    return False


def button_named(program, name, root=None):
    return program.find(root or program.frame, lambda o: o.getRoleName() == "push button" and o.name == name)


def focused_is(program, test):
    now = program.focused()
    return now if now is not None and test(now) else None


def expect_focus(program, checks, test, what):
    """Waits for the focus to come to where `test` holds; a failed check when it does not."""
    try:
        return wait_for(lambda: focused_is(program, test), STEP_LIMIT, what)
    except Failure:
        now = program.focused()
        checks.expect(False, f"{what}: the focus is on {program.describe(now) if now else 'nothing'}")
        return None


def open_settings(program):
    """Tab to "Настройки" and Enter: the settings page, with the button that opened it."""
    button = wait_for(lambda: button_named(program, "Настройки"), STEP_LIMIT, "the 'Настройки' button")
    wait_for(lambda: focus_on(program, button, "Tab"), STEP_LIMIT * 4, "Tab to reach the settings button")
    program.key("Return")
    wait_for(lambda: button_named(program, "Настройки") is None and button_named(program, "Назад"), STEP_LIMIT,
             "the settings page to open on Enter")
    return button


def check_settings_page(program, checks, face, texts):
    screen = f"settings page ({face})"
    print(screen, flush=True)
    checks.names(program, screen)
    checks.texts(program, screen, SETTINGS_TEXTS + texts)
    checks.tab_chain(program, screen)


# What the settings page shows on every face.
SETTINGS_TEXTS = ["НАСТРОЙКИ", "Аккаунт Velmora", "Работает само", "Лучший протокол", "Автозапуск",
                  "Прокси для других программ", "HTTP и SOCKS5 на этом ПК", "127.0.0.1:2080",
                  "TORVEX 1.0.29 · семейство Velmora"]


def is_field(name):
    return lambda o: o.getRoleName() in ("text", "password text") and o.name == name


def check_settings_signed_out(program, checks):
    """The settings page signed out, in both modes of the sign-in form: every control named and on
    the Tab ring; Escape leaves the page as its back button does."""
    opener = open_settings(program)
    expect_focus(program, checks, is_field("Email"), "the settings page opens on the e-mail field")
    check_settings_page(program, checks, "signed out", [
        "Войдите аккаунтом Velmora — подписка появится на всех ваших устройствах",
        "или без пароля — если вы уже вошли в боте или личном кабинете",
        "или по коду приглашения — его даёт владелец аккаунта"])

    # Space on the "Регистрация" tab: the form grows a field and the button changes.
    tab = program.find(program.frame, lambda o: o.getRoleName() == "page tab" and o.name == "Регистрация")
    if checks.expect(tab is not None, "no 'Регистрация' tab"):
        wait_for(lambda: focus_on(program, tab, "Tab"), STEP_LIMIT * 4, "Tab to reach the 'Регистрация' tab")
        program.key("space")
        wait_for(lambda: program.find(program.frame, is_field("Повторите пароль")), STEP_LIMIT,
                 "Space on 'Регистрация' to show the registration form")
        check_settings_page(program, checks, "registration", [
            "Новый аккаунт Velmora — он же откроет и бота, когда его одобрят", "ЗАРЕГИСТРИРОВАТЬСЯ"])
        checks.expect(tab.getState().contains(program.pyatspi.STATE_CHECKED), "the chosen tab is not checked")

    program.key("Escape")
    wait_for(lambda: button_named(program, "Настройки"), STEP_LIMIT, "Escape to leave the settings page")
    expect_focus(program, checks, lambda o: o.path == opener.path,
                 "leaving the settings page gives the focus back to its button")


def local_proxies(value):
    """The ports of the local SOCKS servers a devbackend state's subscription lists."""
    if isinstance(value, dict):
        if value.get("type") == "socks" and value.get("server") == "127.0.0.1":
            yield int(value["server_port"])
        for item in value.values():
            yield from local_proxies(item)
    elif isinstance(value, list):
        for item in value:
            yield from local_proxies(item)


def start_backend(binary, state_file, tmp):
    state = os.path.join(tmp, "backend-state.json")
    shutil.copy(state_file, state)
    os.chmod(state, 0o600)
    log = open(os.path.join(tmp, "devbackend.out"), "w+")
    process = subprocess.Popen([binary, "--state", state], stdout=log, stderr=subprocess.STDOUT)

    def base():
        log.seek(0)
        for line in log.read().splitlines():
            if line.startswith("listening "):
                return line.split(" ", 1)[1].strip()
        if process.poll() is not None:
            raise SystemExit("FAIL: devbackend did not start")
        return None

    return process, wait_for(base, START_LIMIT, "devbackend")


def run(args, tmp):
    session = Session(tmp)
    checks = Checks()
    programs = []
    try:
        {"signed-out": signed_out, "connected": connected, "journey": journey}[args.scenario](
            args, session, checks, programs, tmp)
    except Failure as failure:
        checks.expect(False, str(failure))
        for program in programs:
            program.report()
    finally:
        for program in programs:
            program.end()
        session.close()
    return checks.failures


def signed_out(args, session, checks, programs, tmp):
    program = Program(session, args.program)
    programs.append(program)
    check_main_and_sheet(
        program, checks, "signed out",
        ["Не защищено", "Одна кнопка — и вы свободны", "Загрузка —", "Отдача —", "Задержка —",
         "В защите —", "Нидерланды", "NL", "Авто", "TORVEX"],
        ["ПРОТОКОЛ", "Автоматический выбор", "Лучший рабочий протокол, переключение при блокировке"])
    check_settings_signed_out(program, checks)


def demo_services(args, session, tmp):
    """devbackend with the demo's state, and the subscription's servers as in the demo: with them
    the connection stays up. Returns devbackend's base address."""
    if not args.devbackend or not args.state:
        raise SystemExit(f"{args.scenario} needs --devbackend and --state")
    if not shutil.which("microsocks"):
        skip("microsocks is not installed")
    with open(args.state) as f:
        for port in sorted(set(local_proxies(json.load(f)))):
            session.start(["microsocks", "-i", "127.0.0.1", "-p", str(port)])
    backend, base = start_backend(args.devbackend, args.state, tmp)
    session.children.append(backend)
    return base


def connected(args, session, checks, programs, tmp):
    base = demo_services(args, session, tmp)
    program = Program(session, args.program, base, ["torvex://invite?code=DEMO-INVITE-1"])
    programs.append(program)
    button = wait_for(lambda: program.find(program.frame, lambda o: o.getRoleName() == "push button"
                                           and o.name == "Отключить VPN"), CONNECT_LIMIT, "the program to connect")
    # The state is read out with the button.
    checks.expect(button.description == "Защищено", f"the connected button's description is {button.description!r}")
    check_main_and_sheet(
        program, checks, "connected",
        ["Защищено", "Интернет без границ", "Загрузка", "Задержка", "В защите", "Авто"],
        ["ПРОТОКОЛ", "Автоматический выбор", "Проверить задержку"])
    check_announcements(program, checks)


def check_announcements(program, checks):
    """While connected the page refreshes every second, and nothing that did not change is
    announced; a press that disconnects is heard on the button and on the status."""
    print("announcements", flush=True)

    def label(test):
        return program.find(program.frame, lambda o: o.getRoleName() == "label" and test(o.name or ""))

    pill = label(lambda n: n == "Защищено")
    headline = label(lambda n: n == "Интернет без границ")
    uptime = label(lambda n: n.startswith("В защите"))
    button = program.find(program.frame, lambda o: o.getRoleName() == "push button" and o.name == "Отключить VPN")
    if not checks.expect(None not in (pill, button, headline, uptime), "the connected page lacks its status texts"):
        return
    program.listen()
    name_changed, description_changed = "object:property-change:accessible-name", "object:property-change:accessible-description"
    for attempt in range(3):
        program.heard.clear()
        # The uptime changes every second: two of its announcements show two refreshes went by.
        wait_for(lambda: len(program.announced(name_changed, uptime)) >= 2, STEP_LIMIT * 2,
                 "the uptime to be announced as it changes")
        if pill.name == "Защищено" and button.name == "Отключить VPN":
            break
        # The connection itself changed meanwhile (a reconnect): that was news; look again once it is back.
        wait_for(lambda: button.name == "Отключить VPN", CONNECT_LIMIT, "the connection to come back")
    for obj in (pill, button, headline):
        quiet = program.announced("object:property-change", obj)
        checks.expect(not quiet, f"{program.describe(obj)} announced without a change: {quiet}")

    wait_for(lambda: focus_on(program, button, "Tab"), STEP_LIMIT * 4, "Tab to reach the connect button")
    program.heard.clear()
    program.key("Return")
    wait_for(lambda: button.name == "Подключить VPN" and button.description == "Не защищено", CONNECT_LIMIT,
             "the button to read 'Подключить VPN' and 'Не защищено'")
    wait_for(lambda: program.announced(description_changed, button), STEP_LIMIT,
             "the button to announce the new state")
    wait_for(lambda: program.announced(name_changed, pill), STEP_LIMIT, "the status to announce the new state")
    checks.expect(pill.name == "Не защищено", f"the status reads {pill.name!r} after disconnecting")
    names = program.announced(name_changed, button)
    checks.expect(len(names) == 1, f"the button's name was announced {len(names)} times: {names}")


# The demo's accounts (tools/demo/state.json): one plain, one with a code by e-mail.
DEMO_EMAIL = "demo@torvex.test"
CODE_EMAIL = "code@torvex.test"
DEMO_PASSWORD = "demo-password"


def journey(args, session, checks, programs, tmp):
    """A user without a mouse, from a signed-out start against devbackend: opens Settings, signs in
    with the demo account, goes back, connects, opens the protocol sheet and closes it with Escape,
    opens Settings again, removes a device through the dialog and goes back. Only key presses act;
    the accessible tree is only read. It ends connected, with one device fewer. On the way the
    settings page's faces are checked as on the other screens: the code view (an account with a
    second factor, left again for the other account) and the signed-in face with its devices."""
    base = demo_services(args, session, tmp)
    program = Program(session, args.program, base)
    programs.append(program)

    def step(text):
        print(f"journey: {text}", flush=True)

    step("Settings, an account that asks for a code")
    open_settings(program)
    expect_focus(program, checks, is_field("Email"), "the settings page opens on the e-mail field")
    sign_in(program, checks, CODE_EMAIL, DEMO_PASSWORD)
    wait_for(lambda: program.find(program.frame, lambda o: o.name == "Подтвердите вход"), CONNECT_LIMIT,
             "the code view")
    expect_focus(program, checks, is_field("Код из шести цифр"), "the code view opens on the code field")
    check_settings_page(program, checks, "code", ["Подтвердите вход", "Код отправлен на почту"])
    other = button_named(program, "ВОЙТИ ДРУГИМ АККАУНТОМ")
    wait_for(lambda: focus_on(program, other, "Tab"), STEP_LIMIT * 4, "Tab to reach 'ВОЙТИ ДРУГИМ АККАУНТОМ'")
    program.key("Return")
    # The form again, with the address typed before: the cursor waits in the password field.
    expect_focus(program, checks, is_field("Пароль"), "the sign-in form returns on the password field")

    step("sign in")
    email = wait_for(lambda: program.find(program.frame, is_field("Email")), STEP_LIMIT, "the e-mail field")
    wait_for(lambda: focus_on(program, email, "shift+Tab"), STEP_LIMIT * 4, "Shift+Tab to the e-mail field")
    program.key("ctrl+a")  # the other address goes
    sign_in(program, checks, DEMO_EMAIL, DEMO_PASSWORD)
    wait_for(lambda: program.find(program.frame, lambda o: o.getRoleName() == "label" and o.name == DEMO_EMAIL),
             CONNECT_LIMIT, "the account card of the demo account")
    removers = lambda: [o for o in program.interactive() if o.name.startswith("Удалить устройство ")]
    wait_for(lambda: len(removers()) == 3, CONNECT_LIMIT, "the device list: this computer, the iPhone and the Pixel")
    # The focus comes to the card, read as a whole: a screen reader says who is signed in. One more
    # Enter, the key pressed last, must change nothing.
    signed_in = f"Вы вошли как {DEMO_EMAIL}"
    card = expect_focus(program, checks, lambda o: o.name == signed_in,
                        f"after the sign-in the focus is on the account card ({signed_in!r})")
    if card is not None:
        checks.expect(card.getRoleName() not in INTERACTIVE_ROLES and "Владелец" in (card.description or ""),
                      f"the focused card is {program.describe(card)} ({card.description})")
        program.key("Return")
        time.sleep(SETTLE)
        still = program.focused()
        checks.expect(still is not None and still.path == card.path and button_named(program, "ВЫЙТИ"),
                      f"Enter on the account card moved the focus to {program.describe(still) if still else 'nothing'}")
        devices = backend_devices(base, DEMO_EMAIL)
        checks.expect(len(devices) == 3, f"Enter on the account card left {devices} on the account")
    check_settings_page(program, checks, "signed in", [
        DEMO_EMAIL, "Владелец", "Бессрочная подписка на все ваши устройства", "iPhone и другие устройства",
        "QR-код подписки для iPhone", "Ссылка подписки", "Мои устройства", "iPhone Анны", "Pixel 8",
        "Занято 3 из 5", "Добавить чужое устройство"])

    step("back, connect")
    back = button_named(program, "Назад")
    wait_for(lambda: focus_on(program, back, "shift+Tab"), STEP_LIMIT * 4, "Shift+Tab to reach 'Назад'")
    program.key("Return")
    opener = wait_for(lambda: button_named(program, "Настройки"), STEP_LIMIT, "Enter on 'Назад' to go back")
    expect_focus(program, checks, lambda o: o.path == opener.path, "going back gives the focus to 'Настройки'")
    button = wait_for(lambda: program.find(program.frame, lambda o: o.getRoleName() == "push button" and o.name in (
        "Подключить VPN", "Отключить VPN")), STEP_LIMIT, "the connect button")
    # After a sign-in the program connects by itself, once its account sync has fetched the
    # subscription: 3 s or more after the device list shows (a busy machine's bootstrap run takes
    # longer). Until then the button still reads "Не защищено", and Enter pressed on that reading
    # may land just after the program's own connect began, and take it down as a press on a
    # connecting button does. So the journey waits for that connection before its keys take it
    # down, then up.
    wait_for(lambda: button.description == "Защищено", CONNECT_LIMIT,
             "the program to connect by itself after the sign-in")
    wait_for(lambda: focus_on(program, button, "Tab"), STEP_LIMIT * 4, "Tab to reach the connect button")
    program.key("Return")
    wait_for(lambda: button.description == "Не защищено", CONNECT_LIMIT, "Enter to disconnect")
    expect_focus(program, checks, lambda o: o.path == button.path, "the focus stays on the connect button")
    program.key("Return")
    wait_for(lambda: button.name == "Отключить VPN" and button.description == "Защищено", CONNECT_LIMIT,
             "Enter to connect")

    step("protocol sheet, Escape")
    card = button_named(program, "Протоколы")
    wait_for(lambda: focus_on(program, card, "Tab"), STEP_LIMIT * 4, "Tab to reach the route card")
    program.key("Return")
    sheet = wait_for(program.modal, STEP_LIMIT, "the protocol sheet to open on Enter")
    checks.expect(sheet.name == "Протокол", f"Enter on the route card opened {program.describe(sheet)}")
    program.key("Escape")
    wait_for(lambda: program.modal() is None, STEP_LIMIT, "Escape to close the sheet")
    expect_focus(program, checks, lambda o: o.path == card.path, "closing the sheet gives the focus to the card")

    step("Settings, remove the Pixel")
    open_settings(program)
    expect_focus(program, checks, lambda o: o.name == "Назад", "the settings page opens signed in on 'Назад'")
    rows = wait_for(lambda: len(removers()) == 3 and removers(), CONNECT_LIMIT, "the three devices")
    checks.names(program, "settings page (signed in, connected)")
    pixel = next((o for o in rows if o.name == "Удалить устройство Pixel 8"), None)
    if not checks.expect(pixel is not None, f"no remove button for the Pixel: {[o.name for o in rows]}"):
        return
    wait_for(lambda: focus_on(program, pixel, "Tab"), STEP_LIMIT * 4, "Tab to reach the Pixel's remove button")
    program.key("Return")
    dialog = wait_for(program.modal, STEP_LIMIT, "the remove dialog to open on Enter")
    checks.expect(dialog.name == "Удалить устройство?" and "Pixel 8" in (dialog.description or ""),
                  f"Enter opened {program.describe(dialog)} ({dialog.description})")
    expect_focus(program, checks, lambda o: o.name == "Отмена", "the dialog opens on 'Отмена'")
    print("remove dialog", flush=True)
    checks.names(program, "remove dialog")
    checks.tab_chain(program, "remove dialog")
    yes = button_named(program, "Удалить", dialog)
    wait_for(lambda: focus_on(program, yes, "Tab"), STEP_LIMIT * 4, "Tab to reach 'Удалить'")
    program.key("Return")
    wait_for(lambda: program.modal() is None, STEP_LIMIT, "the dialog to close on Enter")
    left = wait_for(lambda: len(removers()) == 2 and removers(), CONNECT_LIMIT, "the device list without the Pixel")
    checks.expect(all("Pixel" not in o.name for o in left), f"the devices left: {[o.name for o in left]}")
    expect_focus(program, checks, lambda o: o.path in {r.path for r in left},
                 "after the removal the focus is on a device row")
    checks.texts(program, "settings page after the removal", ["Занято 2 из 5"])

    step("back")
    program.key("Escape")
    wait_for(lambda: button_named(program, "Настройки"), STEP_LIMIT, "Escape to leave the settings page")
    checks.expect(button.name == "Отключить VPN" and button.description == "Защищено",
                  f"the journey ends with {program.describe(button)} ({button.description})")
    devices = backend_devices(base, DEMO_EMAIL)
    checks.expect(len(devices) == 2 and "demo-pixel" not in devices,
                  f"devbackend keeps the devices {devices} of {DEMO_EMAIL}")
    print(f"  connected; devbackend keeps {len(devices)} devices of {DEMO_EMAIL}: {devices}", flush=True)


def sign_in(program, checks, email, password):
    """Types the address into the focused e-mail field, Enter, the password, Enter."""
    field = program.focused()
    program.type(email)
    wait_for(lambda: program.text_of(field) == email, STEP_LIMIT, f"the e-mail field to read {email}")
    program.key("Return")
    password_field = expect_focus(program, checks, is_field("Пароль"), "Enter in the e-mail field moves on")
    if password_field is None:
        return
    program.key("ctrl+a")  # whatever was left in it goes
    program.type(password)
    # A hidden field tells only how many characters it holds.
    wait_for(lambda: password_field.queryText().characterCount == len(password), STEP_LIMIT,
             "the password to be typed")
    program.key("Return")


def backend_devices(base, account):
    """The ids of `account`'s devices as devbackend holds them."""
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # straight to 127.0.0.1
    with opener.open(base + "/control/state", timeout=STEP_LIMIT) as reply:
        state = json.load(reply)
    return [d.get("id") for d in state.get("devices", []) if d.get("account") == account]


BUS_LAUNCHER = next((p for p in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")
                     if os.path.exists(p)), None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--devbackend")
    parser.add_argument("--state")
    parser.add_argument("scenario", choices=["signed-out", "connected", "journey"])
    parser.add_argument("--inside-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    for tool in ("Xvfb", "dbus-run-session", "dbus-send", "xdotool"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    if not BUS_LAUNCHER:
        skip("at-spi2-core is not installed")
    try:
        import importlib.util

        import gi

        gi.require_version("Atspi", "2.0")
        if importlib.util.find_spec("pyatspi") is None:
            raise ImportError
    except (ImportError, ValueError):
        skip("pyatspi is not installed (python3-pyatspi)")

    if not args.inside_session:
        # A D-Bus session of our own: the accessibility bus registers there, apart from any other.
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                       *sys.argv[1:], "--inside-session"])

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # run the clean-up on a ctest time-out
    with tempfile.TemporaryDirectory(prefix="torvex-a11y-") as tmp:
        try:
            failures = run(args, tmp)
        except Failure as failure:
            failures = [str(failure)]
            print(f"  FAIL: {failure}", flush=True)
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
