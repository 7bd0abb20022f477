#!/usr/bin/env python3
"""Nothing that the .exe's folder, the current folder or a folder on PATH holds loads into
QuorvexRobotCli.exe: whoever can write there must not run code as whoever runs the tool.

The packaged .exe, unpacked into a folder of its own, runs under Wine with Wine's +loaddll trace,
against a stand-in service and with nothing listening. Each DLL that a run loads and that the
loader does not map for the static imports (see below) is then planted: a DLL of that name whose
DllMain writes a marker file beside the .exe, put beside the .exe, in the current folder and in
a folder on PATH, with Wine told to prefer a native DLL of that name (its builtins would win
otherwise, unlike Windows). Run again, the .exe must load no plant and print the line it prints
without one.

The static imports, and what they import in turn, are mapped by the loader before any code of
the .exe runs, and nothing the .exe does changes where they come from: on Windows they are
KnownDLLs, mapped from the system's own copies whatever the folders hold (scripts/test-windows.sh
keeps the list). Wine has no KnownDLLs and would take a plant of those names from the folder, so
they are not planted.

Under Wine the .exe loads nothing beyond those; on Windows the system's components load more
(Winsock's providers, the DLLs that they import). So the start code (platform/windows_start.cpp)
is also tried on its own: a stand-in program that loads DLLs by bare name, as those components
do, must take none of the plants when built with it, and does take them when built without it,
which shows that the plants and Wine's settings do reach a DLL that is searched for there.

Usage: planting_test.py [BUILD_DIR]   (default build/windows, after
       cmake --build --preset windows-package). It listens on port 12346: run it in a private
network namespace, with no Wine server of the prefix running outside that namespace.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

# Takes BUILD_DIR from the command line, and gives the stand-in service.
import console_test as console

SOURCE_DIR = console.SOURCE_DIR
BUILD_DIR = console.BUILD_DIR
WINE = "/usr/lib/wine/wine64"
# The toolchain of cmake/mingw-w64-x86_64.cmake.
CC = "x86_64-w64-mingw32-gcc-win32"
CXX = "x86_64-w64-mingw32-g++-win32"
OBJDUMP = "x86_64-w64-mingw32-objdump"
START_CODE = SOURCE_DIR / "tools/quorvex-robot-cli/platform/windows_start.cpp"
EXE_NAME = "QuorvexRobotCli.exe"
MARKER_SUFFIX = ".planted"
# A bound for a failure only: a run under Wine takes well under a second.
RUN_LIMIT_SECONDS = 60

# The plant: on loading, writes <its own name>.planted beside the program's .exe, holding the
# path it was loaded from.
PLANT_SOURCE = r"""
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  WCHAR marker[2 * MAX_PATH + 16], own[MAX_PATH];
  DWORD folder = GetModuleFileNameW(NULL, marker, MAX_PATH);
  DWORD own_length = GetModuleFileNameW(self, own, MAX_PATH);
  DWORD name = own_length;
  while (folder > 0 && marker[folder - 1] != L'\\') --folder;
  while (name > 0 && own[name - 1] != L'\\') --name;
  lstrcpyW(marker + folder, own + name);
  lstrcatW(marker, L".planted");
  HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written;
    WriteFile(file, own, own_length * sizeof(WCHAR), &written, NULL);
    CloseHandle(file);
  }
  return TRUE;
}
"""

# The stand-in for the system's components: loads each DLL named on its command line by its bare
# name and prints, one line each, the path it was loaded from or "-" when none was found.
PROBE_SOURCE = r"""
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    HMODULE dll = LoadLibraryW(argv[i]);
    wchar_t path[MAX_PATH];
    if (dll != NULL && GetModuleFileNameW(dll, path, MAX_PATH) > 0) wprintf(L"%ls\n", path);
    else wprintf(L"-\n");
  }
  return 0;
}
"""

# What the stand-in loads: names that System32 holds, which a plant can only beat from a folder
# searched before System32 (the program's own), and one that it lacks, which a plant anywhere
# on the search path supplies.
PROBE_NAMES_IN_SYSTEM32 = ["bcrypt.dll", "version.dll", "dnsapi.dll"]
PROBE_NAME_ABSENT = "qrc-absent-probe.dll"
PLACES = ["the program's folder", "the current folder", "a folder on PATH"]


def cache_value(name):
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", (BUILD_DIR / "CMakeCache.txt").read_text(), re.M)
    return found.group(1) if found else ""


def wine_prefix():
    return Path(os.environ.get("WINEPREFIX", BUILD_DIR / "wine-prefix"))


def windows_path(path):
    """`path` as Wine shows a Unix path to a Windows program (drive Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


def static_imports(pe_file):
    done = subprocess.run([OBJDUMP, "-p", str(pe_file)], capture_output=True, text=True,
                          timeout=60, check=True)
    return {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)", done.stdout, re.M)}


def mapped_for_imports(exe):
    """The static imports of `exe` and, through the prefix's System32 copies of them (which are
    the DLLs that Wine loads), everything they import in turn."""
    system32 = wine_prefix() / "drive_c/windows/system32"
    mapped, pending = set(), static_imports(exe)
    while pending:
        name = pending.pop()
        mapped.add(name)
        copy = system32 / name
        if copy.is_file():
            pending |= static_imports(copy) - mapped
    return mapped


def run(program, args, cwd, extra_path=None, native=(), trace=False):
    """Runs `program` under Wine in `cwd`: its standard output, and the names (lower case) of the
    DLLs that it loaded when `trace` is set. `extra_path` goes first on the Windows PATH; Wine is
    told to prefer a native DLL for each name in `native`."""
    env = dict(os.environ, WINEPREFIX=str(wine_prefix()), LC_ALL="C.UTF-8",
               WINEDEBUG="+loaddll" if trace else "-all")
    env.pop("WINEDLLOVERRIDES", None)
    env.pop("WINEPATH", None)
    if native:
        env["WINEDLLOVERRIDES"] = ";".join(f"{Path(name).stem}=n,b" for name in native)
    if extra_path:
        env["WINEPATH"] = windows_path(extra_path)
    done = subprocess.run([WINE, str(program), *args], cwd=cwd, env=env, capture_output=True,
                          timeout=RUN_LIMIT_SECONDS, check=False)
    loaded = {Path(path.replace("\\\\", "/").replace("\\", "/")).name.lower()
              for path in re.findall(r'Loaded L"([^"]+)" at', done.stderr.decode(errors="replace"))}
    return done.stdout.decode("utf-8", errors="replace"), loaded


class Folders:
    """A program's folder (the program copied into it), a current folder and a folder for PATH,
    in one temporary folder."""

    def __init__(self, root, program):
        self.app, self.cwd, self.path = (root / "app", root / "cwd", root / "path")
        for folder in (self.app, self.cwd, self.path):
            folder.mkdir()
        self.program = self.app / program.name
        shutil.copy(program, self.program)

    def by_place(self):
        return dict(zip(PLACES, (self.app, self.cwd, self.path)))

    def plant(self, plant, name, places):
        for place in places:
            shutil.copy(plant, self.by_place()[place] / name)

    def clear(self):
        for folder in (self.app, self.cwd, self.path):
            for entry in folder.iterdir():
                if entry != self.program:
                    entry.unlink()

    def markers(self):
        return sorted(f"{p.name} ({p.read_bytes().decode('utf-16-le', errors='replace')})"
                      for p in self.app.glob("*" + MARKER_SUFFIX))


class PlantingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="qrc-planting-"))
        cls.plant = cls.work / "plant.dll"
        (cls.work / "plant.c").write_text(PLANT_SOURCE)
        subprocess.run([CC, "-shared", "-O2", str(cls.work / "plant.c"), "-o", str(cls.plant)], check=True, timeout=120)
        # The stand-in, with and without the start code; no stack protector in either, so that
        # neither loads anything of its own at start.
        (cls.work / "probe.cpp").write_text(PROBE_SOURCE)
        cls.probes = {}
        for with_start in (True, False):
            probe = cls.work / ("with-start" if with_start else "without-start") / "probe.exe"
            probe.parent.mkdir()
            subprocess.run([CXX, "-O2", "-static", "-municode", "-D_WIN32_WINNT=0x0A00",
                            "-DWIN32_LEAN_AND_MEAN", str(cls.work / "probe.cpp"),
                            *([str(START_CODE)] if with_start else []), "-o", str(probe)],
                           check=True, timeout=120)
            cls.probes[with_start] = probe
        version = cache_value("QRC_VERSION")
        top = f"QuorvexRobotCli-{version}-win64"
        with zipfile.ZipFile(BUILD_DIR / "package" / f"{top}.zip") as archive:
            archive.extract(f"{top}/{EXE_NAME}", cls.work)
        cls.exe = cls.work / top / EXE_NAME
        # Starts the prefix's server detached from our pipes when none is running.
        subprocess.run([str(console.WINE_RUN), "cmd", "/c", "rem"], check=True,
                       timeout=300, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def folders(self, program):
        root = Path(tempfile.mkdtemp(dir=self.work))
        return Folders(root, program)

    def test_the_packaged_exe_loads_no_plant(self):
        folders = self.folders(self.exe)
        mapped = mapped_for_imports(self.exe)
        code = "E42"
        situations = {"against a service": True, "with nothing listening": False}
        line, loaded = {}, set()
        for situation, serving in situations.items():
            service = console.EchoService() if serving else None
            try:
                line[situation], names = run(folders.program, [code], folders.cwd, trace=True)
            finally:
                if service:
                    service.close()
            # The trace names the static imports too, or the test reads it wrongly.
            self.assertLessEqual(static_imports(self.exe), names, f"{situation}: loaded {names}")
            loaded |= names
        self.assertEqual(line["against a service"], code + "\n")
        planted = sorted(loaded - mapped - {EXE_NAME.lower()})
        print(f"\n  loaded: {', '.join(sorted(loaded))}; mapped for the static imports: "
              f"{', '.join(sorted(mapped))}; planted: {', '.join(planted) or 'none'}",
              file=sys.stderr)
        for name in planted:
            for situation, serving in situations.items():
                with self.subTest(name=name, situation=situation):
                    folders.clear()
                    folders.plant(self.plant, name, PLACES)
                    service = console.EchoService() if serving else None
                    try:
                        printed, _ = run(folders.program, [code], folders.cwd, folders.path,
                                         native=[name])
                    finally:
                        if service:
                            service.close()
                    self.assertEqual(folders.markers(), [])
                    self.assertEqual(printed, line[situation])

    def test_the_start_code_keeps_names_loaded_later_to_system32(self):
        cases = [(name, PLACES[0]) for name in PROBE_NAMES_IN_SYSTEM32]
        cases += [(PROBE_NAME_ABSENT, place) for place in PLACES]
        for name, place in cases:
            for with_start, probe in self.probes.items():
                with self.subTest(name=name, place=place, start_code=with_start):
                    folders = self.folders(probe)
                    folders.plant(self.plant, name, [place])
                    printed, _ = run(folders.program, [name], folders.cwd, folders.path,
                                     native=[name])
                    if with_start:
                        self.assertEqual(folders.markers(), [])
                        expected = ("-" if name == PROBE_NAME_ABSENT
                                    else "C:\\windows\\system32\\" + name)
                        self.assertEqual(printed.strip().lower(), expected.lower())
                    else:
                        # Without the start code the plant is taken: the test can see one.
                        self.assertEqual(len(folders.markers()), 1, printed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
