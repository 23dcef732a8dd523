#!/usr/bin/env python3
"""Compiles, for Windows x64, every source file that the Windows build of the program compiles.

No Qt for Windows is installed here, so nothing is linked: each file is compiled with
-fsyntax-only by Debian's MinGW-w64 cross compiler against Qt's own headers from the Debian
packages (the same on every platform apart from a few configuration headers) and the Windows API
from MinGW-w64's headers.

The file list and each file's flags come from CMake itself: the project is configured a second
time with WIN32 true (toolchain.cmake beside this file, build/windows-check), and the compile
commands of the program's targets are taken from there, so they cannot drift from what CMake
compiles on Windows. moc runs for that configuration too (with the cross compiler's predefined
macros). Sources that only a tool built for this machine can make (the icon outlines, the
resource files) are taken from the dev build.

Prints one line per file with errors and ends with "N files, M with errors"; exits 1 when M > 0.
The compiler's full output for a file is in build/windows-check/logs/.

  tools/windows-check/windows_check.py [-j JOBS] [-v] [FILE_FILTER]
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
CHECK = ROOT / "build" / "windows-check"
DEV = ROOT / "build" / "dev"
COMPILER = "x86_64-w64-mingw32-g++-posix"

# The program's targets: the executable, the static library and the object libraries that carry
# its resources (qt_add_resources names them <target>_resources_<n>).
TARGET_OBJECT = re.compile(r"(?:^|/)CMakeFiles/(torvex|torvex_lib|torvex_lib_resources_\d+)\.dir/")

# Qt 6 for Windows puts these on every target that links Qt (its Platform target: the platform
# definitions and, unless a target opts out, UNICODE). The host's Qt package carries Linux's.
QT_WINDOWS_DEFINITIONS = [
    "-DWIN32", "-D_ENABLE_EXTENDED_ALIGNED_STORAGE", "-DWIN64", "-D_WIN64",
    "-DMINGW_HAS_SECURE_API=1", "-DUNICODE", "-D_UNICODE",
]

# Header folders of libraries that a Windows build gets from its own packages (vcpkg) and that
# Debian installs straight into /usr/include. Only these are seen there: the rest of /usr/include
# is Linux's C library and system headers, which a Windows compile must never find.
THIRD_PARTY_HEADERS = ["nlohmann", "qrcodegen", "qt6keychain"]
HOST_SYSTEM_INCLUDES = {"/usr/include", "/usr/include/x86_64-linux-gnu"}


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def configure():
    # As the dev preset configures it (the endpoint override compiled in: the most code), minus the
    # tests, benchmarks and stand-ins, which are not part of the program.
    run(["cmake", "-S", str(ROOT), "-B", str(CHECK), "-G", "Ninja",
         "--toolchain", str(HERE / "toolchain.cmake"),
         "-DCMAKE_BUILD_TYPE=Debug",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
         f"-DTORVEX_HOST_BUILD={DEV}",
         "-DTORVEX_BUILD_TESTS=OFF", "-DTORVEX_BUILD_BENCH=OFF", "-DTORVEX_BUILD_FUZZ=OFF",
         "-DTORVEX_BUILD_STANDINS=OFF"],
        stdout=subprocess.DEVNULL)


def object_of(arguments):
    return arguments[arguments.index("-o") + 1]


def program_entries():
    with open(CHECK / "compile_commands.json", encoding="utf-8") as f:
        entries = json.load(f)
    selected = []
    for entry in entries:
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        match = TARGET_OBJECT.search(object_of(arguments))
        if match:
            selected.append({"directory": entry["directory"], "file": entry["file"],
                             "arguments": arguments, "target": match.group(1)})
    return selected


def take_generated_sources(entries):
    """Sources inside the check's build folder that a host tool makes: built in the dev build and copied."""
    missing = []
    for entry in entries:
        path = Path(entry["file"])
        generated_by_moc = any(part.endswith("_autogen") for part in path.parts)
        if path.is_relative_to(CHECK) and not generated_by_moc and not path.exists():
            missing.append(path.relative_to(CHECK))
    if not missing:
        return
    if not (DEV / "build.ninja").exists():
        run(["cmake", "--preset", "dev"], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(DEV), "--target", *[str(p) for p in missing]], stdout=subprocess.DEVNULL)
    for relative in missing:
        (CHECK / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(DEV / relative, CHECK / relative)


def run_moc(targets):
    for target in sorted(targets):
        for info in CHECK.rglob(f"CMakeFiles/{target}_autogen.dir/AutogenInfo.json"):
            # The target's own build folder is the working folder, as in the generated build.
            run(["cmake", "-E", "cmake_autogen", str(info), ""], cwd=info.parent.parent.parent,
                stdout=subprocess.DEVNULL)


def host_include_folder():
    folder = CHECK / "host-include"
    folder.mkdir(parents=True, exist_ok=True)
    for name in THIRD_PARTY_HEADERS:
        link = folder / name
        if not link.is_symlink():
            link.symlink_to(Path("/usr/include") / name)
    return folder


def windows_arguments(entry, host_include):
    """The entry's command as a syntax check. What the host's Linux packages add is swapped for what
    Qt for Windows adds: Linux's include roots, Qt's linux-g++ mkspec folder (win32-g++ instead),
    the keychain's D-Bus backend and -fPIC go; Qt's Windows platform definitions come in."""
    arguments = entry["arguments"]
    result = [COMPILER]
    i = 1
    while i < len(arguments):
        argument = arguments[i]
        i += 1
        if argument == "-o":
            i += 1
            continue
        if argument == "-c" or argument == entry["file"] or argument == "-fPIC":
            continue
        if argument == "-DQT_DBUS_LIB":
            continue  # the keychain's Linux backend; Windows' uses the Credential Manager
        if argument in ("-I", "-isystem"):
            flag, path = argument, arguments[i]
            i += 1
        elif argument.startswith("-I"):
            flag, path = "-I", argument[2:]
        else:
            result.append(argument)
            continue
        if path in HOST_SYSTEM_INCLUDES or path.endswith("/QtDBus"):
            continue
        if path.endswith("/mkspecs/linux-g++"):
            path = path[: -len("linux-g++")] + "win32-g++"
        result += [flag, path]
    return result + QT_WINDOWS_DEFINITIONS + ["-isystem", str(host_include), "-fsyntax-only", entry["file"]]


def display_name(path):
    path = Path(path)
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def check(entry, host_include):
    arguments = windows_arguments(entry, host_include)
    done = subprocess.run(arguments, cwd=entry["directory"], capture_output=True, text=True)
    output = done.stdout + done.stderr
    name = display_name(entry["file"])
    log = CHECK / "logs" / (name.replace("/", "_") + ".log")
    log.parent.mkdir(parents=True, exist_ok=True)
    log.write_text(shlex.join(arguments) + "\n\n" + output, encoding="utf-8")
    errors = [line for line in output.splitlines() if " error: " in line or line.startswith("error:")]
    return name, done.returncode, errors, log


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("-v", "--verbose", action="store_true", help="print every error line, not only the first")
    parser.add_argument("filter", nargs="?", help="check only files whose path contains this text")
    options = parser.parse_args()

    if not shutil.which(COMPILER):
        sys.exit(f"{COMPILER} is missing: install g++-mingw-w64-x86-64-posix (./dev.sh setup)")
    configure()
    entries = program_entries()
    if not entries:
        sys.exit("no compile commands for the program's targets in build/windows-check")
    take_generated_sources(entries)
    run_moc({entry["target"] for entry in entries})
    host_include = host_include_folder()
    if options.filter:
        entries = [e for e in entries if options.filter in e["file"]]

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for name, code, errors, log in pool.map(lambda e: check(e, host_include), entries):
            if code != 0:
                failed.append((name, errors, log))
    for name, errors, log in sorted(failed):
        first = errors[0] if errors else f"compiler exited with an error (see {log.relative_to(ROOT)})"
        print(f"{name}: {len(errors)} error(s); first: {first}")
        if options.verbose:
            for line in errors[1:]:
                print(f"    {line}")
    print(f"{len(entries)} files, {len(failed)} with errors")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
