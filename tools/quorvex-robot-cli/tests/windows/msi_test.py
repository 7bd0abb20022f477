#!/usr/bin/env python3
"""The MSI under Wine's msiexec, in a Wine prefix of its own (BUILD_DIR/msi-prefix, made afresh):
a silent install puts the three files of the ZIP into C:\\Program Files\\QuorvexRobotCli,
appends that folder to the system PATH and makes one installed-programs entry (name, version,
publisher, install location, no modify or repair); a new cmd runs the tool by its bare name
against a stand-in service and shows its line. A build of the next version (the .exe with bytes
appended) installed over it leaves one copy, with the new bytes, and one entry; the older one
over it is refused by the MSI's launch condition; removal leaves no file, no PATH entry and no
entry. With ADDTOPATH=0 the PATH is left alone. The documents (docs/windows.md and the users'
README.txt) state the upgrade code and the product code that the MSI has, and the MSI names none
of the folders it was built in (its .sha256 is checked by package_test.py with the others). The
publisher reaches the MSI exactly, or, where the MSI could not hold it, stops the build.

Where Wine differs from Windows: its msiexec leaves the separator before each PATH entry it
removes (C:\\...;C:\\Program Files\\QuorvexRobotCli\\ becomes C:\\...;), on removal and in an
upgrade, which removes the older version first; Windows Installer takes the separator out with
the entry. The test accepts those empty entries and nothing else, and says so when it sees them.
Wine's cmd stops searching PATH at an empty entry (silently: no output, exit code 0), so after an
upgrade under Wine the tool is no longer found by its bare name; the test runs the upgraded tool
by its full path. Wine's msiexec writes no launch condition's message into its log, where
Windows Installer does: the test checks that the older version was refused because the newer
one was found, and that the condition holds the message.

Usage: msi_test.py [BUILD_DIR]   (default build/windows, after
       cmake --build --preset windows-package). It listens on port 12346: run it in a private
network namespace.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile
from pathlib import Path

# Takes BUILD_DIR from the command line, and gives the stand-in service and the Wine runner.
import console_test as console

SOURCE_DIR = console.SOURCE_DIR
sys.path.insert(0, str(SOURCE_DIR / "packaging/windows"))
import make_msi  # noqa: E402  (the upgrade code, the product codes, the builder)
import make_package  # noqa: E402

BUILD_DIR = console.BUILD_DIR
PREFIX = BUILD_DIR / "msi-prefix"
WINESERVER = "/usr/lib/wine/wineserver"
INSTALLED = PREFIX / "drive_c/Program Files/QuorvexRobotCli"
INSTALL_FOLDER = "C:\\Program Files\\QuorvexRobotCli\\"
INSTALLED_EXE_WINDOWS = INSTALL_FOLDER + "QuorvexRobotCli.exe"
ENVIRONMENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
FILES = ["NOTICES.txt", "QuorvexRobotCli.exe", "README.txt"]
TIMEOUT = 300
# ERROR_INSTALL_FAILURE, what msiexec returns when a launch condition fails, as a Linux exit
# status holds it: its low 8 bits.
INSTALL_FAILURE = 1603 % 256


def cache_value(name):
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", (BUILD_DIR / "CMakeCache.txt").read_text(), re.M)
    return found.group(1) if found else ""


def wine(*command):
    env = dict(os.environ, WINEPREFIX=str(PREFIX))
    return subprocess.run([str(console.WINE_RUN), *command], capture_output=True, text=True,
                          timeout=TIMEOUT, check=False, env=env)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def msiexec(*arguments):
    """msiexec's exit code and its verbose log."""
    log = PREFIX / "drive_c/msiexec.log"
    log.unlink(missing_ok=True)
    done = wine("msiexec", *arguments, "/qn", "/l*v", "C:\\msiexec.log")
    text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    return done.returncode, text


def system_path():
    done = wine("reg", "query", ENVIRONMENT_KEY, "/v", "PATH")
    found = re.search(r"^\s+PATH\s+REG_(?:EXPAND_)?SZ\s+(.*?)\r?$", done.stdout, re.M | re.I)
    assert found, f"no system PATH: {done.stdout}{done.stderr}"
    return found.group(1)


def installed_programs():
    """{key name: {value name: data}} of the installed-programs entries that name the tool."""
    done = wine("reg", "query", UNINSTALL_KEY, "/s")
    entries, current = {}, None
    for line in done.stdout.splitlines():
        if line.startswith("HKEY_"):
            current = entries.setdefault(line.rsplit("\\", 1)[-1], {})
        elif current is not None and (value := re.match(r"^\s+(\S+)\s+REG_\w+\s*(.*)$", line)):
            current[value.group(1)] = value.group(2)
    return {key: values for key, values in entries.items()
            if values.get("DisplayName") == "QuorvexRobotCli"}


def msi_table(msi, table):
    """The rows of `table` in `msi`, each a list of its fields."""
    done = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True, text=True,
                          timeout=TIMEOUT, check=True)
    return [line.split("\t") for line in done.stdout.splitlines()[3:]]  # after the 3 head rows


def copies_of_the_exe():
    return sorted(str(Path(top).relative_to(PREFIX)) for top, _, names
                  in os.walk(PREFIX / "drive_c") if "QuorvexRobotCli.exe" in names)


class MsiTest(unittest.TestCase):
    noted_separator = False

    @classmethod
    def setUpClass(cls):
        cls.version = cache_value("CMAKE_PROJECT_VERSION")
        cls.publisher = cache_value("QRC_COMPANY_NAME") or "QuorvexRobotCli"
        cls.msi = BUILD_DIR / "package" / f"QuorvexRobotCli-{cls.version}-x64.msi"
        zip_name = f"QuorvexRobotCli-{cls.version}-win64"
        with zipfile.ZipFile(BUILD_DIR / "package" / f"{zip_name}.zip") as archive:
            cls.shipped = {name: archive.read(f"{zip_name}/{name}") for name in FILES}
        shutil.rmtree(PREFIX, ignore_errors=True)
        cls.work = BUILD_DIR / "msi-test"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir()
        # The next version: the same files, the .exe with bytes appended (it still runs).
        major, minor, patch = cls.version.split(".")
        cls.next_version = f"{major}.{minor}.{int(patch) + 1}"
        for name, data in cls.shipped.items():
            (cls.work / name).write_bytes(data)
        cls.next_exe = cls.shipped["QuorvexRobotCli.exe"] + b"\0next version\0"
        (cls.work / "next.exe").write_bytes(cls.next_exe)
        cls.next_msi = cls.work / f"QuorvexRobotCli-{cls.next_version}-x64.msi"
        make_msi.build_msi(cls.next_msi, cls.work / "next.exe", cls.work / "README.txt",
                           cls.work / "NOTICES.txt", cls.next_version, cls.publisher, 0,
                           make_package.run)
        cls.service = console.EchoService()
        cls.original_path = system_path()  # the first program also makes the prefix

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=str(PREFIX)),
                       capture_output=True, timeout=TIMEOUT, check=False)
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        # Whatever a failed step left installed goes before the next test.
        for version in (self.version, self.next_version):
            msiexec("/x", "{%s}" % str(make_msi.product_code(version)).upper())

    def assertInstalled(self, version, exe):
        self.assertEqual(sorted(p.name for p in INSTALLED.iterdir()), FILES)
        self.assertEqual({n: (INSTALLED / n).read_bytes() for n in FILES},
                         {**self.shipped, "QuorvexRobotCli.exe": exe})
        self.assertEqual(copies_of_the_exe(), ["drive_c/Program Files/QuorvexRobotCli"])
        entries = installed_programs()
        code = "{%s}" % str(make_msi.product_code(version)).upper()
        self.assertEqual(list(entries), [code])
        entry = entries[code]
        self.assertEqual((entry.get("DisplayVersion"), entry.get("Publisher"),
                          entry.get("InstallLocation")), (version, self.publisher, INSTALL_FOLDER))
        self.assertEqual((entry.get("NoModify"), entry.get("NoRepair")), ("0x1", "0x1"))

    def assertRemoved(self):
        self.assertFalse(INSTALLED.exists(), "the installation folder is left")
        self.assertEqual(copies_of_the_exe(), [])
        self.assertEqual(installed_programs(), {})
        self.assertSystemPath(self.original_path)

    def assertSystemPath(self, expected):
        """The system PATH is `expected`, but for the empty entries that Wine leaves."""
        path = system_path()
        if path != expected:
            self.assertEqual([e for e in path.split(";") if e],
                             [e for e in expected.split(";") if e], f"PATH is {path}")
            if not MsiTest.noted_separator:
                MsiTest.noted_separator = True
                print(f"\n  note: Wine's msiexec leaves the separator of each PATH entry it "
                      f"removes (removal, upgrade): {path!r}; Windows Installer removes it "
                      "too", file=sys.stderr)

    def runs(self, command, code):
        """The tool's output when a new cmd runs it as `command` with the package code `code`."""
        self.service.codes.clear()
        done = wine("cmd", "/c", command, code)
        self.assertEqual(self.service.codes, [code], done.stdout + done.stderr)
        return done.stdout

    def test_install_upgrade_refused_downgrade_and_removal(self):
        status, log = msiexec("/i", windows_path(self.msi))
        self.assertEqual(status, 0, log[-2000:])
        self.assertInstalled(self.version, self.shipped["QuorvexRobotCli.exe"])
        self.assertSystemPath(f"{self.original_path};{INSTALL_FOLDER}")
        self.assertEqual(self.runs("QuorvexRobotCli", "msi-installed"), "msi-installed\n")

        status, log = msiexec("/i", windows_path(self.next_msi))
        self.assertEqual(status, 0, log[-2000:])
        self.assertInstalled(self.next_version, self.next_exe)
        self.assertSystemPath(f"{self.original_path};{INSTALL_FOLDER}")
        # By its full path: after the upgrade Wine's PATH holds an empty entry (see above).
        self.assertEqual(self.runs(INSTALLED_EXE_WINDOWS, "msi-upgraded"), "msi-upgraded\n")

        status, log = msiexec("/i", windows_path(self.msi))
        self.assertEqual(status, INSTALL_FAILURE)
        # Refused by the launch condition on the newer version found, which shows its message.
        newer = "{%s}" % str(make_msi.product_code(self.next_version)).upper()
        self.assertIn(f"WIX_DOWNGRADE_DETECTED = {newer}", log)
        self.assertEqual(msi_table(self.msi, "LaunchCondition"),
                         [["NOT WIX_DOWNGRADE_DETECTED", make_msi.DOWNGRADE_MESSAGE]])
        self.assertInstalled(self.next_version, self.next_exe)

        status, log = msiexec("/x", windows_path(self.next_msi))
        self.assertEqual(status, 0, log[-2000:])
        self.assertRemoved()

    def test_addtopath_0_leaves_the_path_alone(self):
        status, log = msiexec("/i", windows_path(self.msi), "ADDTOPATH=0")
        self.assertEqual(status, 0, log[-2000:])
        self.assertInstalled(self.version, self.shipped["QuorvexRobotCli.exe"])
        self.assertSystemPath(self.original_path)
        status, log = msiexec("/x", "{%s}" % str(make_msi.product_code(self.version)).upper())
        self.assertEqual(status, 0, log[-2000:])
        self.assertRemoved()

    def test_codes_in_the_readmes_and_no_build_folder(self):
        properties = dict(msi_table(self.msi, "Property"))
        codes = {"UpgradeCode": "{%s}" % str(make_msi.UPGRADE_CODE).upper(),
                 "ProductCode": "{%s}" % str(make_msi.product_code(self.version)).upper()}
        for readme in (SOURCE_DIR / "docs/windows.md", SOURCE_DIR / "packaging/windows/README.txt"):
            text = readme.read_text(encoding="utf-8")
            for name, code in codes.items():
                with self.subTest(readme=readme.name, code=name):
                    self.assertEqual(properties[name], code)
                    self.assertTrue(code in text, f"{readme.name} does not state the {name} {code}")
        self.assertEqual(properties["Manufacturer"], self.publisher)
        data = self.msi.read_bytes()
        for folder in {SOURCE_DIR, BUILD_DIR, BUILD_DIR.parent}:
            self.assertNotIn(str(folder).encode(), data, "the MSI names a build folder")


    def test_the_publisher_reaches_the_msi_exactly_or_stops_the_build(self):
        # wixl writes an empty Manufacturer for a name outside the tables' code page, and reads
        # $( as one of its variables: those stop the build rather than lose the name.
        cases = [
            ("XML and SQL characters, Latin-1", 'Ex\u00e4mple \u00a9 "Q" & <Co> \'s', None),
            ("outside code page 1252", "\u6771\u4eac Ltd", "outside code page 1252"),
            ("wixl's variable syntax", "A $(var.x) B", "which wixl cannot take"),
        ]
        for n, (what, publisher, error) in enumerate(cases):
            with self.subTest(what):
                msi = self.work / f"publisher-{n}" / "QuorvexRobotCli.msi"
                msi.parent.mkdir()
                build = lambda: make_msi.build_msi(  # noqa: E731
                    msi, self.work / "next.exe", self.work / "README.txt",
                    self.work / "NOTICES.txt", self.version, publisher, 0, make_package.run)
                if error:
                    with self.assertRaisesRegex(make_msi.MsiError, re.escape(error)):
                        build()
                else:
                    build()
                    self.assertEqual(dict(msi_table(msi, "Property"))["Manufacturer"], publisher)


if __name__ == "__main__":
    unittest.main(verbosity=2)
