#!/usr/bin/env python3
"""A Connect after a Disconnect starts at once, whatever the abandoned Connect was waiting for.

The real program under Xvfb, driven by key presses as a user would (the helpers of atspi_check.py),
against devbackend whose subscription host leaves the first downloads unanswered: signed in,
without a stored subscription, the user presses Connect, Disconnect 3 s later and Connect again
2 s after that. By then the host answers new requests at once (devbackend reloads its state
without the silence; the first requests stay unanswered). The last press must bring the main core
up within 3 s and end connected with one main core.

  connect_after_disconnect.py --program build/dev/src/torvex --devbackend PATH --state STATE.json

Exits 77 (skipped) where atspi_check.py would, 0 when every check passes, 1 otherwise.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_check as a11y  # noqa: E402

PRESS_TO_CORE_LIMIT = 3.0
TOKEN = "reconnect-test-token"


def backend_control(base, what):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # straight to 127.0.0.1
    with opener.open(base + "/control/" + what, timeout=a11y.STEP_LIMIT) as reply:
        return json.load(reply)


def backend_requests(base, path):
    return backend_control(base, "state").get("requests", {}).get(path, 0)


def main_cores(home):
    """Pids of the main cores started from `home` (not the bootstrap runs)."""
    config = os.path.join(home, ".local/share/TORVEX/config.json").encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if not os.readlink(f"/proc/{entry}/exe").endswith("/torvex-core"):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if b"HOME=" + home.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if config in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue  # gone, or not ours to read
    return pids


class SignedInProgram(a11y.Program):
    """The program in a home that holds a signed-in account without a stored subscription."""

    def __init__(self, session, binary, base, settings):
        make_home = tempfile.mkdtemp

        def seeded_home(*args, **kwargs):
            home = make_home(*args, **kwargs)
            folder = os.path.join(home, ".local/share/TORVEX")
            os.makedirs(folder, 0o700)
            with open(os.path.join(folder, "settings.json"), "w") as f:
                json.dump(settings, f)
            return home

        tempfile.mkdtemp = seeded_home
        try:
            super().__init__(session, binary, base)
        finally:
            tempfile.mkdtemp = make_home


def pause(seconds):
    """Waits while the bus's events keep flowing."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        a11y.pump_events()
        time.sleep(0.02)


def scenario(args, session, checks, programs, tmp):
    with open(args.state) as f:
        state = json.load(f)
    state.setdefault("tokens", {})[TOKEN] = "demo@torvex.test"
    answering = dict(state)
    state["failures"] = dict(state.get("failures", {}), **{"/sub/demo.json": {"silence": True}})
    held_state = os.path.join(tmp, "held-state.json")
    with open(held_state, "w") as f:
        json.dump(state, f)
    args.state = held_state
    base = a11y.demo_services(args, session, tmp)
    # The demo account, signed in and linked, whose subscription was never downloaded.
    settings = {
        "ss_token": TOKEN,
        "ss_token_at": int(time.time() * 1000),
        "ss_email": "demo@torvex.test",
        "ss_status": "active",
        "ss_owner": True,
        "personal_sub": True,
        "sub_url": base + "/sub/demo",
        "want_connected": False,
        "auto_connect": True,
    }
    program = SignedInProgram(session, args.program, base, settings)
    programs.append(program)

    def button():
        return a11y.wait_for(lambda: program.find(program.frame, lambda o: o.getRoleName() == "push button" and o.name in (
            "Подключить VPN", "Отключить VPN")), a11y.STEP_LIMIT, "the connect button")

    def press():
        target = button()
        a11y.wait_for(lambda: a11y.focus_on(program, target, "Tab"), a11y.STEP_LIMIT * 4, "Tab to reach the connect button")
        program.key("Return")
        return time.monotonic()

    target = button()
    checks.expect(target.description == "Не защищено", f"the program starts {target.description!r}")

    print("connect, while the subscription host holds the downloads", flush=True)
    press()
    pause(3)
    held = backend_requests(base, "/sub/demo.json")
    checks.expect(held >= 1, "the first Connect sent no subscription download")
    checks.expect(not main_cores(program.home), "a main core came up although the downloads were held")

    print("disconnect", flush=True)
    press()
    a11y.wait_for(lambda: button().description == "Не защищено", a11y.STEP_LIMIT, "Enter to disconnect")
    # From now on the host answers; what the first Connect sent stays unanswered.
    with open(os.path.join(tmp, "backend-state.json"), "w") as f:  # the copy devbackend reads
        json.dump(answering, f)
    reloaded = backend_control(base, "reload")
    checks.expect(reloaded.get("status") == "ok", f"devbackend did not reload its state: {reloaded}")
    pause(2)

    print("connect again", flush=True)
    pressed = press()
    a11y.wait_for(lambda: main_cores(program.home), a11y.CONNECT_LIMIT, "the main core after the last Connect")
    took = time.monotonic() - pressed
    print(f"  the main core came up {took:.1f} s after the press", flush=True)
    checks.expect(took < PRESS_TO_CORE_LIMIT,
                  f"the main core came up {took:.1f} s after the last Connect (limit {PRESS_TO_CORE_LIMIT} s): "
                  "it waited for the abandoned attempt")
    a11y.wait_for(lambda: button().name == "Отключить VPN" and button().description == "Защищено",
                  a11y.CONNECT_LIMIT, "the program to connect")
    pause(2)  # a second core started late by the abandoned attempt would show by now
    cores = main_cores(program.home)
    checks.expect(len(cores) == 1, f"main cores running: {cores}")
    checks.expect(button().description == "Защищено", f"the program ends {button().description!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--devbackend", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--inside-session", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.scenario = "connect-after-disconnect"
    for tool in ("Xvfb", "dbus-run-session", "dbus-send", "xdotool"):
        if not shutil.which(tool):
            a11y.skip(f"{tool} is not installed")
    if not a11y.BUS_LAUNCHER:
        a11y.skip("at-spi2-core is not installed")
    try:
        import importlib.util

        import gi

        gi.require_version("Atspi", "2.0")
        if importlib.util.find_spec("pyatspi") is None:
            raise ImportError
    except (ImportError, ValueError):
        a11y.skip("pyatspi is not installed (python3-pyatspi)")

    if not args.inside_session:
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                       *sys.argv[1:], "--inside-session"])

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the clean-up runs on a ctest time-out
    with tempfile.TemporaryDirectory(prefix="torvex-reconnect-") as tmp:
        session = a11y.Session(tmp)
        checks = a11y.Checks()
        programs = []
        try:
            scenario(args, session, checks, programs, tmp)
        except a11y.Failure as failure:
            checks.expect(False, str(failure))
            for program in programs:
                program.report()
        finally:
            for program in programs:
                program.end()
            session.close()
    if checks.failures:
        print(f"{len(checks.failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
