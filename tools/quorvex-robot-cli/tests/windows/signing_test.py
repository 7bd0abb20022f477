#!/usr/bin/env python3
"""The package's signing step (packaging/windows/make_package.py), with throwaway certificates.

A self-signed code-signing certificate signs the .exe and then the MSI, and osslsigncode
verifies the packaged .exe and the MSI against that certificate; the MSI installs the signed
.exe; a second run with the same certificate gives the same bytes, and the SBOM beside the
package names the signed .exe's hash (the unsigned one's without signing). A wrong password, a
missing file and a certificate that is not for code signing each end the run with their own
message and leave no package: no ZIP, no MSI.

Usage: signing_test.py [BUILD_DIR]   (default build/windows, after building QuorvexRobotCli.exe)
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[4]
BUILD_DIR = Path(sys.argv.pop(1) if len(sys.argv) > 1 else SOURCE_DIR / "build/windows").resolve()
EXE_NAME = "QuorvexRobotCli.exe"
PASSWORD = "throwaway pass phrase"
NAME = "QuorvexRobotCli-test-win64"
VERSION = "1.0.0"
MSI_NAME = "QuorvexRobotCli-test-x64"
TIMEOUT = 120


def run(command, env=None):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=False,
                          env=env)


def make_certificate(directory, name, usage):
    """A PKCS#12 file (key and self-signed certificate) for `usage`, and the certificate's PEM."""
    key, pem, p12 = (directory / f"{name}.{ext}" for ext in ("key", "pem", "p12"))
    done = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", f"/CN=QuorvexRobotCli {name}", "-keyout", key, "-out", pem,
                "-addext", "keyUsage=critical,digitalSignature",
                "-addext", f"extendedKeyUsage={usage}"])
    assert done.returncode == 0, done.stderr
    done = run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", p12,
                "-passout", "env:QRC_TEST_PASSWORD"], env={**os.environ, "QRC_TEST_PASSWORD": PASSWORD})
    assert done.returncode == 0, done.stderr
    return p12, pem


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        cls.signer, cls.signer_pem = make_certificate(cls.dir, "signer", "codeSigning")
        cls.server, _ = make_certificate(cls.dir, "server", "serverAuth")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def package(self, output, **signing):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QRC_SIGN_")}
        env.update({k: str(v) for k, v in signing.items()})
        done = run([sys.executable, str(SOURCE_DIR / "packaging/windows/make_package.py"),
                    "--exe", str(BUILD_DIR / "tools/quorvex-robot-cli" / EXE_NAME),
                    "--strip", "x86_64-w64-mingw32-strip",
                    "--compiler", "x86_64-w64-mingw32-g++-win32",
                    "--link-map", str(BUILD_DIR / "tools/quorvex-robot-cli/QuorvexRobotCli.map"),
                    "--readme", str(SOURCE_DIR / "packaging/windows/README.txt"),
                    "--name", NAME, "--msi-name", MSI_NAME, "--version", VERSION,
                    "--source-dir", str(SOURCE_DIR),
                    "--output-dir", str(output)], env=env)
        self.assertNotIn(PASSWORD, done.stdout + done.stderr)
        return done

    def packaged_exe(self, output):
        with zipfile.ZipFile(output / f"{NAME}.zip") as archive:
            return archive.read(f"{NAME}/{EXE_NAME}")

    def sbom_exe_hash(self, output):
        bom = json.loads((output / f"QuorvexRobotCli-{VERSION}.cdx.json").read_text())
        return bom["components"][0]["hashes"][0]["content"]

    def installed_exe(self, msi):
        """The .exe that the MSI installs, taken out of its cabinet."""
        unpacked = msi.with_name("unpacked")
        done = run(["msiextract", "-C", unpacked, msi])
        self.assertEqual(done.returncode, 0, done.stderr)
        return next(unpacked.rglob(EXE_NAME)).read_bytes()

    def assertVerifies(self, signed):
        done = run(["osslsigncode", "verify", "-in", signed, "-CAfile", self.signer_pem])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Signature verification: ok", done.stdout)

    def test_signed_exe_and_msi_verify_against_their_certificate_and_are_reproducible(self):
        runs = []
        for n in range(2):
            output = self.dir / f"signed-{n}"
            done = self.package(output, QRC_SIGN_PKCS12=self.signer, QRC_SIGN_PASSWORD=PASSWORD)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.count("(signed)"), 2, done.stdout)
            msi = output / f"{MSI_NAME}.msi"
            runs.append((self.packaged_exe(output), msi.read_bytes()))
            self.assertEqual(self.installed_exe(msi), runs[-1][0])
            # The SBOM names the .exe that ships: the signed one.
            self.assertEqual(self.sbom_exe_hash(output), hashlib.sha256(runs[-1][0]).hexdigest())
        self.assertEqual(runs[0], runs[1])
        exe = self.dir / EXE_NAME
        exe.write_bytes(runs[0][0])
        self.assertVerifies(exe)
        self.assertVerifies(self.dir / "signed-0" / f"{MSI_NAME}.msi")

        unsigned = self.dir / "unsigned"
        self.assertEqual(self.package(unsigned).returncode, 0)
        self.assertNotEqual(self.packaged_exe(unsigned), runs[0])
        self.assertEqual(self.sbom_exe_hash(unsigned),
                         hashlib.sha256(self.packaged_exe(unsigned)).hexdigest())

    def test_a_bad_certificate_fails_and_leaves_no_package(self):
        cases = [
            ("wrong password", dict(QRC_SIGN_PKCS12=self.signer, QRC_SIGN_PASSWORD="wrong"),
             "wrong password"),
            ("missing file", dict(QRC_SIGN_PKCS12=self.dir / "absent.p12",
                                  QRC_SIGN_PASSWORD=PASSWORD), "does not exist"),
            ("not for code signing", dict(QRC_SIGN_PKCS12=self.server, QRC_SIGN_PASSWORD=PASSWORD),
             "not for code signing"),
        ]
        for label, signing, message in cases:
            with self.subTest(label):
                output = self.dir / label.replace(" ", "-")
                output.mkdir()
                # A package left from an earlier run must not survive as if it were this one's.
                (output / f"{NAME}.zip").write_bytes(b"old")
                (output / f"{MSI_NAME}.msi").write_bytes(b"old")
                done = self.package(output, **signing)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertEqual(sorted(p.name for p in output.iterdir()), [])


    def test_a_failure_signing_the_msi_leaves_no_zip_either(self):
        # osslsigncode signs the .exe and then refuses the MSI: the ZIP, made by then, must go too.
        tools = self.dir / "tools"
        tools.mkdir()
        wrapper = tools / "osslsigncode"
        wrapper.write_text('#!/bin/sh\ncase "$*" in *.msi*) echo "refused the MSI" >&2; exit 1;; '
                           f'esac\nexec {shutil.which("osslsigncode")} "$@"\n')
        wrapper.chmod(0o755)
        output = self.dir / "msi-refused"
        done = self.package(output, QRC_SIGN_PKCS12=self.signer, QRC_SIGN_PASSWORD=PASSWORD,
                            PATH=f"{tools}:{os.environ['PATH']}")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr,
                         "make_package: signing: osslsigncode failed: refused the MSI\n")
        self.assertEqual(sorted(p.name for p in output.iterdir()), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
