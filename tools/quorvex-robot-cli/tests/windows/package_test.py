#!/usr/bin/env python3
"""What Windows shows of QuorvexRobotCli.exe without running it, and what the ZIP package holds.

The version information (Explorer's Properties page) and the application manifest are read back
with the toolchain's windres, from the built .exe and from the stripped one inside the package;
the package must hold the .exe and README.txt and nothing else.

Usage: package_test.py [BUILD_DIR]   (default build/windows, after cpack --preset windows)
"""
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[4]
BUILD_DIR = Path(sys.argv.pop(1) if len(sys.argv) > 1 else SOURCE_DIR / "build/windows").resolve()
WINDRES = "x86_64-w64-mingw32-windres"
EXE_NAME = "QuorvexRobotCli.exe"

# The one identifier that the manifest gives for Windows 10 and Windows 11.
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
}


def project_version():
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def resources_as_rc(exe):
    """The resources of `exe` as windres writes them out in resource-script form."""
    done = subprocess.run([WINDRES, "-i", str(exe), "-O", "rc"], capture_output=True, text=True,
                          timeout=60, check=False)
    if done.returncode != 0:
        raise AssertionError(f"windres reads no resources from {exe}: {done.stderr.strip()}")
    return done.stdout


def rc_string(literal):
    """The bytes of one resource-script string literal: "" for a quote, C escapes otherwise."""
    raw = literal.replace('""', '"').encode("latin-1").decode("unicode_escape")
    return raw.encode("latin-1")


def version_info(rc):
    """(FILEVERSION numbers, PRODUCTVERSION numbers, FILETYPE, {string name: value})."""
    numbers = {key: tuple(int(n) for n in re.findall(r"\d+", value))
               for key, value in re.findall(r"^\s*(FILEVERSION|PRODUCTVERSION)\s+(.+)$", rc, re.M)}
    file_type = re.search(r"^\s*FILETYPE\s+(\S+)$", rc, re.M)
    strings = dict(re.findall(r'^\s*VALUE "(\w+)", "((?:[^"]|"")*)"\s*$', rc, re.M))
    return (numbers.get("FILEVERSION"), numbers.get("PRODUCTVERSION"),
            file_type and int(file_type.group(1), 0), strings)


def manifest(rc):
    """The manifest resource (type 24, ID 1, the one read at process start), parsed; or None."""
    block = re.search(r"^1 24\b.*?^BEGIN$(.*?)^END$", rc, re.M | re.S)
    if not block:
        return None
    data = b"".join(rc_string(s) for s in re.findall(r'^\s*"(.*)"\s*$', block.group(1), re.M))
    return ET.fromstring(data)


class PackagedExeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        cls.package = BUILD_DIR / "package" / f"QuorvexRobotCli-{cls.version}-win64.zip"
        cls.top = f"QuorvexRobotCli-{cls.version}-win64"
        cls.unpacked = tempfile.TemporaryDirectory()
        with zipfile.ZipFile(cls.package) as archive:
            cls.names = sorted(n for n in archive.namelist() if not n.endswith("/"))
            archive.extractall(cls.unpacked.name)
        cls.exes = {
            "built": BUILD_DIR / "tools/quorvex-robot-cli" / EXE_NAME,
            "packaged": Path(cls.unpacked.name) / cls.top / EXE_NAME,
        }

    @classmethod
    def tearDownClass(cls):
        cls.unpacked.cleanup()

    def test_package_holds_the_exe_and_the_readme_alone(self):
        self.assertEqual(self.names, [f"{self.top}/{EXE_NAME}", f"{self.top}/README.txt"])
        shipped = (Path(self.unpacked.name) / self.top / "README.txt").read_bytes()
        self.assertEqual(shipped, (SOURCE_DIR / "packaging/windows/README.txt").read_bytes())

    def test_version_information(self):
        numbers = tuple(int(n) for n in self.version.split(".")) + (0,)
        for which, exe in self.exes.items():
            with self.subTest(exe=which):
                file_version, product_version, file_type, strings = version_info(
                    resources_as_rc(exe))
                self.assertEqual(file_version, numbers)
                self.assertEqual(product_version, numbers)
                self.assertEqual(file_type, 1)  # an application
                self.assertEqual(strings.pop("FileVersion", None), self.version)
                self.assertEqual(strings.pop("ProductVersion", None), self.version)
                self.assertEqual(strings.pop("ProductName", None), "QuorvexRobotCli")
                self.assertEqual(strings.pop("OriginalFilename", None), EXE_NAME)
                self.assertTrue(strings.pop("FileDescription", ""), "no FileDescription")

    def test_manifest_runs_as_invoker_on_windows_10_and_11(self):
        for which, exe in self.exes.items():
            with self.subTest(exe=which):
                root = manifest(resources_as_rc(exe))
                self.assertIsNotNone(root, "no manifest resource with ID 1")
                levels = root.findall(".//asm3:requestedExecutionLevel", NS)
                self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                                 [("asInvoker", "false")])
                systems = [e.get("Id") for e in root.findall(".//compat:supportedOS", NS)]
                self.assertEqual(systems, [WINDOWS_10_AND_11])
                identity = root.find("asm1:assemblyIdentity", NS)
                self.assertEqual(identity.get("version"), f"{self.version}.0")
                self.assertEqual(identity.get("processorArchitecture"), "amd64")


if __name__ == "__main__":
    unittest.main(verbosity=2)
