#!/usr/bin/env python3
"""The MSI under Wine's msiexec, in a Wine prefix of its own (BUILD_DIR/msi-prefix, made afresh),
and its tables read back.

The next version is built by the version setting alone (BUILD_DIR's settings with QRC_VERSION
raised, in BUILD_DIR/next-version). A silent install of BUILD_DIR's version puts the three files
of its ZIP into C:\\Program Files\\QuorvexRobotCli, appends that folder to the system PATH,
remembers that under HKLM\\Software\\QuorvexRobotCli and makes one installed-programs entry
(name, version, publisher, install location, comments, contact, size, no modify or repair); a
new cmd runs the tool by its bare name against a stand-in service and shows its line. The next
version installed over it leaves one copy, with the new bytes, one entry, and the PATH entry;
the older one over it is refused by the MSI's launch condition; removal leaves no file, no PATH
entry, no entry and no key. Installed with ADDTOPATH=0, the PATH is left alone, and stays so
through a repair and a plain upgrade; an ADDTOPATH given to the upgrade wins. Each package's
README.txt names its own version, file names and product code; docs/windows.md states the
upgrade code; the MSI names none of the folders it was built in (its .sha256 is checked by
package_test.py with the others). The publisher reaches the MSI exactly, or, where the MSI could
not hold it, stops the build; a version that an MSI cannot carry stops the configure step with
one line. The tables hold what Windows Installer's validation expects.

Where Wine differs from Windows: its msiexec leaves the separator before each PATH entry it
removes (C:\\...;C:\\Program Files\\QuorvexRobotCli\\ becomes C:\\...;), on removal and in an
upgrade, which removes the older version first; Windows Installer takes the separator out with
the entry. The test accepts those empty entries and nothing else, and says so when it sees them.
Wine's cmd stops searching PATH at an empty entry (silently: no output, exit code 0), so after an
upgrade under Wine the tool is no longer found by its bare name; the test runs the upgraded tool
by its full path. Wine's msiexec writes no launch condition's message into its log, where
Windows Installer does: the test checks that the older version was refused because the newer
one was found, and that the condition holds the message. Wine's msiexec /fa does not repair
(it returns 1 and logs nothing): the repair is the equivalent REINSTALL=ALL REINSTALLMODE=vamus.
Wine writes the ARPSIZE property as the entry's Size and leaves EstimatedSize 0; Windows
Installer computes EstimatedSize from its costing.

Usage: msi_test.py [BUILD_DIR]   (default build/windows, after
       cmake --build --preset windows-package). It listens on port 12346: run it in a private
network namespace.
"""
import math
import os
import re
import shutil
import subprocess
import sys
import unittest
import types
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
SETTINGS_KEY = "HKLM\\" + make_msi.SETTINGS_KEY
FILES = ["NOTICES.txt", "QuorvexRobotCli.exe", "README.txt"]
TIMEOUT = 300
# ERROR_INSTALL_FAILURE, what msiexec returns when a launch condition fails, as a Linux exit
# status holds it: its low 8 bits.
INSTALL_FAILURE = 1603 % 256
REPAIR = ("REINSTALL=ALL", "REINSTALLMODE=vamus")  # msiexec /fa, which Wine cannot do
# The Feature attributes of Absent="disallow" AllowAdvertise="no", as the SDK defines them.
DISALLOW_ADVERTISE, UI_DISALLOW_ABSENT = 8, 16


def cache_value(name, build=BUILD_DIR):
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
    return found.group(1) if found else ""


def build_version(build, version):
    """Builds the package of `version` in `build`, with BUILD_DIR's settings and nothing else
    changed: the version setting alone."""
    settings = [f"-D{name}={cache_value(name)}" for name in ("QRC_COMPANY_NAME",
                                                              "QRC_LEGAL_COPYRIGHT")]
    for command in (
            ["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-G", "Ninja",
             "--toolchain", str(SOURCE_DIR / "cmake/mingw-w64-x86_64.cmake"),
             "-DCMAKE_BUILD_TYPE=Release", "-DQRC_BUILD_TESTS=OFF",
             "-DQRC_BUILD_BENCHMARKS=OFF", *settings, f"-DQRC_VERSION={version}"],
            ["cmake", "--build", str(build), "-j", "2", "--target", "qrc_package"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                              check=False)
        assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]


def package(build, version):
    """The packages of `version` built in `build`: the MSI, its product code and the files of
    the ZIP."""
    name = f"QuorvexRobotCli-{version}-win64"
    with zipfile.ZipFile(build / "package" / f"{name}.zip") as archive:
        files = {file: archive.read(f"{name}/{file}") for file in FILES}
    return types.SimpleNamespace(
        version=version, msi=build / "package" / f"QuorvexRobotCli-{version}-x64.msi",
        code="{%s}" % str(make_msi.product_code(version)).upper(), files=files)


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


def registry_value(key, name):
    """The data of `name` under `key`, or None where there is none."""
    done = wine("reg", "query", key, "/v", name)
    found = re.search(rf"^\s+{re.escape(name)}\s+REG_\w+\s+(.*?)\r?$", done.stdout, re.M | re.I)
    return found.group(1) if found else None


def system_path():
    path = registry_value(ENVIRONMENT_KEY, "PATH")
    assert path is not None, "no system PATH"
    return path


def installed_programs():
    """{key name: {value name: data}} of the installed-programs entries that name the tool."""
    done = wine("reg", "query", UNINSTALL_KEY, "/s")
    entries, current = {}, None
    for line in done.stdout.splitlines():
        if line.startswith("HKEY_"):
            current = entries.setdefault(line.rsplit("\\", 1)[-1], {})
        elif current is not None and (value := re.match(r"^\s+(\S+)\s+REG_\w+\s*(.*?)\r?$", line)):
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
        cls.company = cache_value("QRC_COMPANY_NAME")
        cls.publisher = cls.company or "QuorvexRobotCli"
        cls.old = package(BUILD_DIR, cache_value("QRC_VERSION"))
        major, minor, patch = cls.old.version.split(".")
        next_version = f"{major}.{minor}.{int(patch) + 1}"
        build_version(BUILD_DIR / "next-version", next_version)
        cls.new = package(BUILD_DIR / "next-version", next_version)
        shutil.rmtree(PREFIX, ignore_errors=True)
        cls.work = BUILD_DIR / "msi-test"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir()
        for name, data in cls.old.files.items():
            (cls.work / name).write_bytes(data)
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
        for installed in (self.old, self.new):
            msiexec("/x", installed.code)
        # And the empty PATH entries that Wine leaves, at which its cmd would stop searching.
        wine("reg", "add", ENVIRONMENT_KEY, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d",
             self.original_path, "/f")

    def step(self, what, *arguments, status=0):
        """Runs msiexec with `arguments`, expects `status`, and shows what the step left."""
        code, log = msiexec(*arguments)
        self.assertEqual(code, status, log[-2000:])
        entries = installed_programs()
        print(f"\n  {what}: exit {code}; PATH {system_path()!r}; AddToPath "
              f"{registry_value(SETTINGS_KEY, 'AddToPath')!r}; entries "
              f"{[(k, v.get('DisplayVersion')) for k, v in entries.items()]}", file=sys.stderr,
              end="")
        return log

    def assertInstalled(self, installed, add_to_path):
        self.assertEqual(sorted(p.name for p in INSTALLED.iterdir()), FILES)
        self.assertEqual({n: (INSTALLED / n).read_bytes() for n in FILES}, installed.files)
        self.assertEqual(copies_of_the_exe(), ["drive_c/Program Files/QuorvexRobotCli"])
        entries = installed_programs()
        self.assertEqual(list(entries), [installed.code])
        entry = entries[installed.code]
        self.assertEqual((entry.get("DisplayVersion"), entry.get("Publisher"),
                          entry.get("InstallLocation")),
                         (installed.version, self.publisher, INSTALL_FOLDER))
        self.assertEqual((entry.get("NoModify"), entry.get("NoRepair")), ("0x1", "0x1"))
        self.assertEqual((entry.get("Comments"), entry.get("Contact", "")),
                         (make_msi.DESCRIPTION, self.company))
        kilobytes = math.ceil(sum(len(data) for data in installed.files.values()) / 1024)
        self.assertEqual(entry.get("Size"), str(kilobytes))  # Wine's name for ARPSIZE
        self.assertNotIn("DisplayIcon", entry)  # the .exe has no icon
        self.assertEqual(registry_value(SETTINGS_KEY, "AddToPath"), add_to_path)
        on_path = f"{self.original_path};{INSTALL_FOLDER}"
        self.assertSystemPath(on_path if add_to_path == "1" else self.original_path)

    def assertRemoved(self):
        self.assertFalse(INSTALLED.exists(), "the installation folder is left")
        self.assertEqual(copies_of_the_exe(), [])
        self.assertEqual(installed_programs(), {})
        self.assertSystemPath(self.original_path)
        done = wine("reg", "query", SETTINGS_KEY)
        self.assertNotEqual(done.returncode, 0, f"the settings key is left: {done.stdout}")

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

    def assertTaskSchedulerExampleLogs(self):
        """README.txt's Task Scheduler example, as the installed copy has it: its mkdir line,
        then cmd.exe started with the task's arguments (a batch file passes them on as written:
        their >> is quoted for it), twice; the log holds the line of each run."""
        readme = (INSTALLED / "README.txt").read_bytes().decode("utf-8")
        mkdir = re.search(r'^ +(mkdir "C:\\ProgramData\\[^"\r\n]+")\r$', readme, re.M).group(1)
        arguments = re.search(r'^ +(/c ""C:\\Program Files\\.*>>.*"")\r$', readme, re.M).group(1)
        log = re.search(r'>> "C:\\(ProgramData\\[^"]+)"', arguments).group(1).replace("\\", "/")
        batch = PREFIX / "drive_c/task.bat"
        batch.write_text(f"@{mkdir}\r\n@C:\\Windows\\System32\\cmd.exe {arguments}\r\n")
        self.service.codes.clear()
        for _ in range(2):
            done = wine("cmd", "/c", "C:\\task.bat")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.service.codes, ["abc", "abc"])
        self.assertEqual((PREFIX / "drive_c" / log).read_bytes(), b"abc\nabc\n")

    def test_install_upgrade_refused_downgrade_and_removal(self):
        self.step("install", "/i", windows_path(self.old.msi))
        self.assertInstalled(self.old, "1")
        print(f"\n  the installed-programs entry: {installed_programs()}", file=sys.stderr, end="")
        self.assertEqual(self.runs("QuorvexRobotCli", "msi-installed"), "msi-installed\n")
        self.assertTaskSchedulerExampleLogs()

        self.step("upgrade", "/i", windows_path(self.new.msi))
        self.assertInstalled(self.new, "1")
        # By its full path: after the upgrade Wine's PATH holds an empty entry (see above).
        self.assertEqual(self.runs(INSTALLED_EXE_WINDOWS, "msi-upgraded"), "msi-upgraded\n")

        log = self.step("older over newer", "/i", windows_path(self.old.msi),
                        status=INSTALL_FAILURE)
        # Refused by the launch condition on the newer version found, which shows its message.
        self.assertIn(f"WIX_DOWNGRADE_DETECTED = {self.new.code}", log)
        self.assertEqual(msi_table(self.old.msi, "LaunchCondition"),
                         [["NOT WIX_DOWNGRADE_DETECTED", make_msi.DOWNGRADE_MESSAGE]])
        self.assertInstalled(self.new, "1")

        self.step("removal", "/x", windows_path(self.new.msi))
        self.assertRemoved()

    def test_addtopath_0_holds_through_a_repair_and_an_upgrade(self):
        self.step("install ADDTOPATH=0", "/i", windows_path(self.old.msi), "ADDTOPATH=0")
        self.assertInstalled(self.old, "0")
        # A repair writes the settings again: the remembered value, not the default.
        self.step("repair", "/i", windows_path(self.old.msi), *REPAIR)
        self.assertInstalled(self.old, "0")
        self.step("upgrade", "/i", windows_path(self.new.msi))
        self.assertInstalled(self.new, "0")
        self.step("removal", "/x", self.new.code)
        self.assertRemoved()

    def test_addtopath_given_to_an_upgrade_wins(self):
        self.step("install", "/i", windows_path(self.old.msi))
        self.assertInstalled(self.old, "1")
        self.step("upgrade ADDTOPATH=0", "/i", windows_path(self.new.msi), "ADDTOPATH=0")
        self.assertInstalled(self.new, "0")
        self.step("removal", "/x", self.new.code)
        self.assertRemoved()

    def test_each_readme_names_its_own_version_and_no_build_folder(self):
        upgrade_code = "{%s}" % str(make_msi.UPGRADE_CODE).upper()
        for built in (self.old, self.new):
            with self.subTest(version=built.version):
                properties = dict(msi_table(built.msi, "Property"))
                self.assertEqual((properties["ProductVersion"], properties["ProductCode"],
                                  properties["UpgradeCode"]),
                                 (built.version, built.code, upgrade_code))
                text = built.files["README.txt"].decode("utf-8")
                self.assertEqual(set(re.findall(r"QuorvexRobotCli-(\d+\.\d+\.\d+)", text)),
                                 {built.version})
                for name in (f"QuorvexRobotCli-{built.version}-win64.zip",
                             f"QuorvexRobotCli-{built.version}-x64.msi",
                             f"QuorvexRobotCli-{built.version}.cdx.json",
                             f"projectVersion={built.version}", f"-DQRC_VERSION={built.version}"):
                    self.assertIn(name, text)
                self.assertEqual(set(re.findall(r"\{[0-9A-F-]{36}\}", text)),
                                 {upgrade_code, built.code})
                self.assertEqual(properties["Manufacturer"], self.publisher)
                data = built.msi.read_bytes()
                for folder in {SOURCE_DIR, BUILD_DIR, BUILD_DIR.parent}:
                    self.assertNotIn(str(folder).encode(), data, "the MSI names a build folder")
        self.assertIn(upgrade_code, (SOURCE_DIR / "docs/windows.md").read_text(encoding="utf-8"))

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
                    msi, self.work / "QuorvexRobotCli.exe", self.work / "README.txt",
                    self.work / "NOTICES.txt", self.old.version, publisher, 0, make_package.run)
                if error:
                    with self.assertRaisesRegex(make_msi.MsiError, re.escape(error)):
                        build()
                else:
                    build()
                    properties = dict(msi_table(msi, "Property"))
                    self.assertEqual((properties["Manufacturer"], properties["ARPCONTACT"]),
                                     (publisher, publisher))


class MsiTablesTest(unittest.TestCase):
    """The tables of BUILD_DIR's MSI as Windows Installer's validation expects them, and the
    rows that remember ADDTOPATH."""

    @classmethod
    def setUpClass(cls):
        cls.msi = package(BUILD_DIR, cache_value("QRC_VERSION")).msi

    def rows(self, table, key=0):
        return {row[key]: row for row in msi_table(self.msi, table)}

    def test_the_versioned_exe_has_its_language_and_no_hash(self):
        files = self.rows("File")  # File, Component_, FileName, FileSize, Version, Language, ...
        resource = (SOURCE_DIR / "packaging/windows/QuorvexRobotCli.rc.in").read_text()
        language = int(re.search(r'VALUE "Translation", (0x[0-9A-Fa-f]+)', resource).group(1), 16)
        exe = files["QuorvexRobotCli.exe"]
        self.assertEqual((exe[4], exe[5]), (f"{cache_value('QRC_VERSION')}.0", str(language)))
        unversioned = {name for name, row in files.items() if not row[4]}
        self.assertEqual(unversioned, {"README.txt", "NOTICES.txt"})
        self.assertEqual(set(self.rows("MsiFileHash")), unversioned)

    def test_the_feature_cannot_be_absent_or_advertised(self):
        feature = self.rows("Feature")["Complete"]  # ..., Display, Level, Directory_, Attributes
        self.assertEqual(int(feature[7]), DISALLOW_ADVERTISE | UI_DISALLOW_ABSENT)

    def test_addtopath_is_remembered_under_the_products_key(self):
        # No default in the Property table: it would hide the remembered value.
        properties = self.rows("Property")
        self.assertNotIn("ADDTOPATH", properties)
        self.assertIn("ADDTOPATH", properties["SecureCustomProperties"][1].split(";"))
        signature = self.rows("AppSearch")["ADDTOPATH"][1]
        root, key, name, kind = self.rows("RegLocator")[signature][1:]
        self.assertEqual(int(kind), 2 | 16)  # the raw value, from the 64-bit view
        written = [row for row in msi_table(self.msi, "Registry")
                   if (row[1], row[2].rstrip("\\"), row[3]) == (root, key, name)]
        self.assertEqual([row[4] for row in written], ["[ADDTOPATH]"])
        # The key is removed with the component that writes the value.
        removed = [row for row in msi_table(self.msi, "Registry")
                   if (row[1], row[2].rstrip("\\"), row[3]) == (root, key, "*")]
        self.assertEqual([row[5] for row in removed], [written[0][5]])

    def test_the_installed_programs_entry_properties(self):
        properties = {name: row[1] for name, row in self.rows("Property").items()}
        sizes = sum(int(row[3]) for row in msi_table(self.msi, "File"))
        self.assertEqual((properties.get("ARPCOMMENTS"), properties.get("ARPSIZE")),
                         (make_msi.DESCRIPTION, str(math.ceil(sizes / 1024))))
        self.assertEqual(properties.get("ARPCONTACT"), cache_value("QRC_COMPANY_NAME") or None)
        self.assertNotIn("ARPPRODUCTICON", properties)

    def test_a_version_an_msi_cannot_carry_stops_the_configure_step_with_one_line(self):
        cases = [("1.2.3", True), ("0.0.0", True), ("255.255.65535", True),
                 ("1.2", False), ("1.2.3.4", False), ("256.0.0", False), ("0.256.0", False),
                 ("0.0.65536", False), ("01.2.3", False), ("v1.2.3", False), ("1.2.3 ", False),
                 ("\u0661.2.3", False), ("", False)]
        for version, valid in cases:
            with self.subTest(version=version):
                if valid:
                    self.assertEqual(make_msi.msi_version(version), version)
                else:
                    self.assertRaises(make_msi.MsiError, make_msi.msi_version, version)
        build = BUILD_DIR / "bad-version"
        shutil.rmtree(build, ignore_errors=True)
        done = subprocess.run(
            ["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-G", "Ninja",
             "--toolchain", str(SOURCE_DIR / "cmake/mingw-w64-x86_64.cmake"),
             "-DQRC_BUILD_TESTS=OFF", "-DQRC_BUILD_BENCHMARKS=OFF", "-DQRC_VERSION=1.2"],
            capture_output=True, text=True, timeout=TIMEOUT, check=False)
        shutil.rmtree(build, ignore_errors=True)
        self.assertNotEqual(done.returncode, 0)
        lines = [line for line in done.stderr.splitlines() if "'1.2'" in line]
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertRegex(lines[0], r"QRC_VERSION: the version '1\.2' is not major\.minor\.patch")


if __name__ == "__main__":
    unittest.main(verbosity=2)
