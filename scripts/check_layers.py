#!/usr/bin/env python3
"""Fails on an include that points up the layers, or into another library's private headers.

The layers, from the bottom (a folder may include only itself and what ALLOWED lists for it):
protocol includes nothing else; platform includes protocol; sim, driver/engine and
panel/device include protocol and platform; driver/asio adds driver/engine; driver/com adds
driver/asio and sim (the POSIX module carries the simulated device). On the panel's side
panel/ui includes platform only; panel/resources adds panel/ui; panel/dialogs includes
panel/device, panel/resources, panel/ui, protocol and platform; panel/app adds
panel/dialogs; panel/program adds panel/app and sim (its virtual-device build).
The tools are hosts: they load the driver as a module and include only the interface they
call (driver/asio/asio.h), protocol and platform, nothing else of the driver.
Tests, benchmarks and fuzz targets may include any library's public headers.

With --build BUILD_DIR it also checks what the build lets each compiled file reach: every
header its include folders expose (as spelled from the repository root) must be one this
table allows, and no include folder may be the source tree itself. The build then refuses an
upward include that this table forbids, in the files it compiles.
"""
import json
import os
import pathlib
import re
import shlex
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Folder -> the folders whose headers it may include (its own always).
ALLOWED = {
    "protocol": [],
    "platform": ["protocol"],
    "sim": ["protocol", "platform"],
    "driver/engine": ["protocol", "platform"],
    "driver/asio": ["driver/engine", "protocol", "platform"],
    # The POSIX module carries the simulated device inside it.
    "driver/com": ["driver/asio", "driver/engine", "sim", "protocol", "platform"],
    "panel/ui": ["platform"],
    "panel/resources": ["panel/ui", "platform"],
    "panel/device": ["protocol", "platform"],
    "panel/dialogs": ["panel/device", "panel/resources", "panel/ui", "protocol", "platform"],
    "panel/app": ["panel/dialogs", "panel/device", "panel/resources", "panel/ui", "protocol",
                  "platform"],
    # The virtual-device build of the panel carries the simulated device.
    "panel/program": ["panel/app", "panel/dialogs", "panel/device", "panel/resources",
                      "panel/ui", "sim", "protocol", "platform"],
    # A host needs only the interface it calls.
    "tools": ["driver/asio/asio.h", "protocol", "platform"],
}

# Headers of a library that no other folder may include.
PRIVATE = {
    "sim": ["sim/sim.h"],  # the simulated device's only public header
}

# Folders that may include any public header.
ANYTHING = ["tests", "bench", "fuzz"]

SOURCES = (".cpp", ".h", ".cc", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)')


def owner(path, folders):
    for folder in sorted(folders, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def refusal(home, target, libraries):
    """Why a file in `home` may not include `target`, or None when it may."""
    target_home = owner(target, libraries)
    if target_home is None or target_home == home:
        return None
    public = PRIVATE.get(target_home)
    if public is not None and target not in public:
        return f"{target} is private to {target_home}/"
    if home in ANYTHING:
        return None
    if not any(target == allowed or owner(target, [allowed]) for allowed in ALLOWED[home]):
        return f"{home}/ may not include {target}"
    return None


def named(rel, target):
    """The repository path an include names. The compiler looks beside the including file
    first, so "../../panel/ui/dialog.h" is judged as the header it reaches."""
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), target))
    if not beside.startswith("..") and (ROOT / beside).is_file():
        return beside
    return target


def include_folders(command):
    words = shlex.split(command)
    folders = []
    for index, word in enumerate(words):
        for flag in ("-I", "-isystem", "-iquote"):
            if word == flag and index + 1 < len(words):
                folders.append(words[index + 1])
            elif word.startswith(flag) and len(word) > len(flag):
                folders.append(word[len(flag):])
    return folders


def reachable(folder):
    """The include names (as spelled from the folder) of every header the folder exposes."""
    names = []
    for base, _, files in os.walk(folder, followlinks=True):
        for name in files:
            if pathlib.Path(name).suffix in (".h", ".hpp"):
                names.append(pathlib.Path(base, name).relative_to(folder).as_posix())
    return names


def check_build(build, libraries):
    faults = set()
    cache = {}
    built = pathlib.Path(build).absolute()
    for entry in json.load(open(pathlib.Path(build, "compile_commands.json"))):
        source = pathlib.Path(entry["directory"], entry["file"]).resolve()
        if source.suffix not in SOURCES:
            continue  # resource scripts look beside themselves for icons and manifests
        try:
            rel = source.relative_to(ROOT).as_posix()
        except ValueError:
            continue
        home = owner(rel, libraries + ANYTHING)
        if home is None:
            continue
        command = entry.get("command") or shlex.join(entry["arguments"])
        for folder in include_folders(command):
            path = pathlib.Path(entry["directory"], folder).absolute()
            if path != built and built not in path.parents:
                if path == ROOT or ROOT in path.parents:
                    faults.add(f"{rel}: include folder {folder} is in the source tree")
                continue
            if folder not in cache:
                cache[folder] = reachable(path)
            for target in cache[folder]:
                why = refusal(home, target, libraries)
                if why:
                    faults.add(f"{rel}: the build lets it reach {target}: {why}")
    return sorted(faults)


def main():
    build = None
    if len(sys.argv) == 3 and sys.argv[1] == "--build":
        build = sys.argv[2]
    elif len(sys.argv) != 1:
        print("usage: check_layers.py [--build BUILD_DIR]")
        return 2
    tracked = sorted(p for p in ROOT.rglob("*") if p.suffix in SOURCES and "build" not in
                     p.relative_to(ROOT).parts and not p.relative_to(ROOT).parts[0].startswith("."))
    libraries = list(ALLOWED)
    faults = []
    for path in tracked:
        rel = path.relative_to(ROOT).as_posix()
        home = owner(rel, libraries + ANYTHING)
        if home is None:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, angled = match.groups()
            why = refusal(home, named(rel, quoted) if quoted else angled, libraries)
            if why:
                faults.append(f"{rel}:{number}: {why}")
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} wrong include(s)")
    if build is None:
        return 1 if faults else 0
    reach = check_build(build, libraries)
    for fault in reach:
        print(fault)
    print(f"layers in {build}: {len(reach)} header(s) reachable against the layers")
    return 1 if faults or reach else 0


if __name__ == "__main__":
    sys.exit(main())
