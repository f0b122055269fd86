#!/usr/bin/env python3
"""Fails on an include that points up the layers, or into another library's private headers.

The layers (a folder may include only itself and what is listed for it):
tools -> driver/com, panel/app -> driver/asio, panel/dialogs -> driver/engine, panel/device,
panel/ui -> protocol -> platform; the simulated device sits beside the driver engine.
Tests, benchmarks and fuzz targets may include any library's public headers.
"""
import pathlib
import re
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
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def owner(path, folders):
    for folder in sorted(folders, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def main():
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
            target = match.group(1)
            target_home = owner(target, libraries)
            if target_home is None or target_home == home:
                continue
            public = PRIVATE.get(target_home)
            if public is not None and target not in public:
                faults.append(f"{rel}:{number}: {target} is private to {target_home}/")
                continue
            if home in ANYTHING:
                continue
            if not any(target == allowed or owner(target, [allowed]) for allowed in ALLOWED[home]):
                faults.append(f"{rel}:{number}: {home}/ may not include {target}")
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} wrong include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
