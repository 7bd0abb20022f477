#!/usr/bin/env python3
"""What Windows shows of QuorvexRobotCli.exe without running it, and what the ZIP package holds.

The version information (Explorer's Properties page, with the publisher's fields exactly when
the build sets them) and the application manifest are read back with the toolchain's windres,
from the built .exe and from the stripped one inside the package; the package must hold the
.exe, README.txt (written for the version built: its file names and product code) and
NOTICES.txt, both in CR LF lines, and nothing else, no file in it may name the folders it was
built in, and the .sha256 beside each file for users (the ZIP, the MSI, the SBOM) must check
with sha256sum -c.

Usage: package_test.py [BUILD_DIR]   (default build/windows, after
       cmake --build --preset windows-package)
"""
import re
import subprocess
import sys
import tempfile
import unittest
import uuid
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[4]
BUILD_DIR = Path(sys.argv.pop(1) if len(sys.argv) > 1 else SOURCE_DIR / "build/windows").resolve()
WINDRES = "x86_64-w64-mingw32-windres"
EXE_NAME = "QuorvexRobotCli.exe"
# The upgrade code, written out: a change of it in make_msi.py must fail here.
UPGRADE_CODE = uuid.UUID("68D3D3C1-139E-4481-A394-5084D4DB8DFA")

# The one identifier that the manifest gives for Windows 10 and Windows 11.
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
}


def cache_value(name):
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", cache, re.M)
    return found.group(1) if found else ""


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


def rc_text(literal):
    r"""The text of a wide resource-script string as windres writes it: "" for a quote, \\ for
    a backslash, \NNN (octal) for any other UTF-16 unit outside printable ASCII."""
    units = re.sub(r'\\([0-7]{1,6})|\\(.)|""',
                   lambda m: chr(int(m.group(1), 8)) if m.group(1) else m.group(2) or '"', literal)
    return units.encode("utf-16-le", "surrogatepass").decode("utf-16-le")


def version_info(rc):
    """(FILEVERSION numbers, PRODUCTVERSION numbers, FILETYPE, {string name: value})."""
    numbers = {key: tuple(int(n) for n in re.findall(r"\d+", value))
               for key, value in re.findall(r"^\s*(FILEVERSION|PRODUCTVERSION)\s+(.+)$", rc, re.M)}
    file_type = re.search(r"^\s*FILETYPE\s+(\S+)$", rc, re.M)
    strings = {name: rc_text(value) for name, value in
               re.findall(r'^\s*VALUE "(\w+)", L?"((?:[^"]|"")*)"\s*$', rc, re.M)}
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
        cls.version = cache_value("QRC_VERSION")
        cls.package = BUILD_DIR / "package" / f"QuorvexRobotCli-{cls.version}-win64.zip"
        cls.publisher = {"CompanyName": cache_value("QRC_COMPANY_NAME"),
                         "LegalCopyright": cache_value("QRC_LEGAL_COPYRIGHT")}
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

    def test_package_holds_the_exe_the_readme_and_the_notices_alone(self):
        self.assertEqual(self.names, sorted(f"{self.top}/{name}"
                                            for name in (EXE_NAME, "NOTICES.txt", "README.txt")))
        shipped = (Path(self.unpacked.name) / self.top / "README.txt").read_bytes()
        # The template with this version's name and product code, in CR LF lines.
        template = (SOURCE_DIR / "packaging/windows/README.txt").read_text(encoding="utf-8")
        product_code = "{%s}" % str(uuid.uuid5(UPGRADE_CODE, self.version)).upper()
        expected = template.replace("@VERSION@", self.version).replace("@PRODUCT_CODE@",
                                                                       product_code)
        self.assertEqual(shipped.decode("utf-8"), expected.replace("\n", "\r\n"))
        self.assertIn(b"NOTICES.txt", shipped)

    def test_text_files_end_their_lines_in_cr_lf(self):
        for name in ("README.txt", "NOTICES.txt"):
            with self.subTest(name):
                data = (Path(self.unpacked.name) / self.top / name).read_bytes()
                self.assertTrue(data.endswith(b"\r\n"))
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line ends in LF alone")
                self.assertEqual(data.count(b"\r"), data.count(b"\r\n"), "a CR without its LF")

    def test_notices_name_each_component_with_its_version_and_terms(self):
        text = (Path(self.unpacked.name) / self.top / "NOTICES.txt").read_text(encoding="utf-8")
        # Exactly these: no POSIX threads layer is linked (the win32 thread model).
        listed = re.findall(r"(?m)^- (.*) \d+\.\d+\.\d+$", text)
        self.assertEqual([name.split(" (")[0] for name in listed],
                         ["mingw-w64 runtime", "zlib", "GCC runtime library", "GNU C++ library"])
        # The texts that the licences ask to travel with the binary.
        for terms in ("Jean-loup Gailly", "GCC RUNTIME LIBRARY EXCEPTION"):
            with self.subTest(terms):
                self.assertIn(terms, text)

    def test_no_packaged_file_names_the_build_folders(self):
        with zipfile.ZipFile(self.package) as archive:
            for name in self.names:
                data = archive.read(name)
                for folder in {SOURCE_DIR, BUILD_DIR, BUILD_DIR.parent}:
                    with self.subTest(file=name, folder=folder):
                        self.assertNotIn(str(folder).encode(), data)

    def test_each_file_for_users_has_a_checksum_that_checks_with_sha256sum(self):
        folder = self.package.parent
        for made in (self.package, folder / f"QuorvexRobotCli-{self.version}-x64.msi",
                     folder / f"QuorvexRobotCli-{self.version}.cdx.json"):
            with self.subTest(file=made.name):
                checksum = made.with_name(made.name + ".sha256")
                self.assertRegex(checksum.read_text(), rf"^[0-9a-f]{{64}}  {re.escape(made.name)}\n$")
                done = subprocess.run(["sha256sum", "-c", "--strict", checksum.name], cwd=folder,
                                      capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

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
                for name, value in self.publisher.items():
                    self.assertEqual(strings.pop(name, ""), value, name)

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
