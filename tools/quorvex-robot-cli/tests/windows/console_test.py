#!/usr/bin/env python3
"""QuorvexRobotCli.exe under Wine with a console as its standard streams, as an operator meets it
in a console window: a pseudo-terminal is the console's terminal, Wine's console host draws the
console on it, and the test replays what was drawn on a model of the screen. The screen must show
the one line, whole and exact, and the cursor at the start of the next row.

A stand-in service on port 12346 answers every request with an error record whose code is the
package code it received, so the line is the code itself, and the code that arrived shows whether
a difference comes from the command line or from the console.

Wine's console draws a character outside the Basic Multilingual Plane as two U+FFFD, one for each
half of its surrogate pair. For such a code the test shows that Wine's own cmd draws the same
character the same way, says so, and checks the rest of the line.

Usage: console_test.py [BUILD_DIR]   (default build/windows). It listens on port 12346: run it in
a private network namespace, with no Wine server of the prefix running outside that namespace.
"""
import fcntl
import http.server
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[4]
BUILD_DIR = Path(sys.argv.pop(1) if len(sys.argv) > 1 else SOURCE_DIR / "build/windows").resolve()
EXE = BUILD_DIR / "tools/quorvex-robot-cli/QuorvexRobotCli.exe"
# Starts a Windows program under Wine with the prefix's server and services detached from our
# streams (a server that Wine starts on its own would keep the terminal open after the program).
WINE_RUN = SOURCE_DIR / "scripts/wine.sh"
PORT = 12346

# Wide enough that no line of the tests wraps, so that each row of the screen is one line.
SCREEN_ROWS, SCREEN_COLUMNS = 50, 20000
# A bound for a failure only: a run that keeps the terminal open this long has hung.
RUN_LIMIT_SECONDS = 120

# Each row: what it shows, the package code (and so the line expected on the console).
CASES = [
    ("ASCII", "abc"),
    ("Latin and CJK", "caf\u00e9-\u6771\u4eac"),
    ("longer than one console write", "\u00e9" * 9000 + "-end"),
    ("outside the BMP", "robot-\U0001F916-x"),
]


class EchoService:
    """Answers each POST with 500 and {"code": <the spkgCode received>}; keeps the codes."""

    def __init__(self):
        self.codes = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                code = json.loads(body.decode("utf-8")).get("spkgCode", "")
                service.codes.append(code)
                send_error_code(self, code)

            def log_message(self, *args):
                pass

        self.servers = serve_on_loopback(Handler)

    def close(self):
        stop_serving(self.servers)


def send_error_code(handler, code):
    """Answers the request that `handler` holds with 500 and the error record {"code": code}."""
    answer = json.dumps({"code": code}, ensure_ascii=False).encode("utf-8")
    handler.send_response(500)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(answer)))
    handler.end_headers()
    handler.wfile.write(answer)


def serve_on_loopback(handler):
    """HTTP servers for `handler` on port 12346 of 127.0.0.1 and ::1, each on a thread."""

    class Server6(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6

    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", PORT), handler)]
    try:
        servers.append(Server6(("::1", PORT), handler))
    except OSError:
        pass  # no IPv6 loopback: the tool's dial falls back to 127.0.0.1
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return servers


def stop_serving(servers):
    for server in servers:
        server.shutdown()
        server.server_close()


def run_on_console(*command):
    """Everything that `command` under Wine draws on a pseudo-terminal that is its standard input,
    output and error, until the last process holding the terminal has closed it."""
    master, terminal = os.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", SCREEN_ROWS, SCREEN_COLUMNS, 0, 0))
    env = dict(os.environ, TERM="xterm")
    env.setdefault("WINEPREFIX", str(BUILD_DIR / "wine-prefix"))
    process = subprocess.Popen([str(WINE_RUN), *command], stdin=terminal, stdout=terminal,
                               stderr=terminal, env=env, start_new_session=True)
    os.close(terminal)
    drawn = bytearray()
    deadline = time.monotonic() + RUN_LIMIT_SECONDS
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([master], [], [], left)[0]:
                os.killpg(process.pid, signal.SIGKILL)
                raise AssertionError(f"the terminal was still open after {RUN_LIMIT_SECONDS} s; "
                                     f"drawn so far: {bytes(drawn)!r}")
            try:
                piece = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                break
            if not piece:
                break
            drawn += piece
    finally:
        os.close(master)
        process.wait(timeout=RUN_LIMIT_SECONDS)
    return bytes(drawn)


CSI = re.compile(r"\x1b\[([0-9;?]*)([@-~])")


def screen(drawn):
    """The rows of text that `drawn` leaves on a screen, and the cursor's (row, column) at the
    end. Knows the controls that Wine's console host uses; any other fails the test, rather than
    being guessed at."""
    text = drawn.decode("utf-8")  # a byte sequence that is not UTF-8 fails here
    rows, row, column, at = [[]], 0, 0, 0
    while at < len(text):
        char = text[at]
        if char == "\x1b":
            match = CSI.match(text, at)
            if not match:
                raise AssertionError(f"unknown control at {text[at:at + 12]!r}")
            params, final = match.groups()
            if params == "?25" and final in "lh":
                pass  # cursor hidden or shown
            elif final == "K" and params in ("", "0"):
                del rows[row][column:]  # erase to the end of the row
            elif final == "H":
                numbers = [int(n) if n else 1 for n in (params.split(";") + ["", ""])[:2]]
                row, column = numbers[0] - 1, numbers[1] - 1
                rows.extend([] for _ in range(row + 1 - len(rows)))
            else:
                raise AssertionError(f"unknown control {match.group(0)!r}")
            at = match.end()
            continue
        if char == "\r":
            column = 0
        elif char == "\n":
            row += 1
            rows.extend([] for _ in range(row + 1 - len(rows)))
        elif char < " ":
            raise AssertionError(f"unexpected control character {char!r}")
        else:
            cells = rows[row]
            cells.extend(" " * (column + 1 - len(cells)))
            cells[column] = char
            column += 1
        at += 1
    return ["".join(cells) for cells in rows], (row, column)


def outside_bmp(text):
    return "".join(sorted({c for c in text if ord(c) > 0xFFFF}))


def as_wine_console_draws(text):
    """`text` with each character outside the BMP drawn as one U+FFFD per UTF-16 unit."""
    return "".join("\ufffd\ufffd" if ord(c) > 0xFFFF else c for c in text)


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = EchoService()

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def assertScreenShows(self, drawn, line):
        rows, cursor = screen(drawn)
        self.assertEqual(rows, [line, ""], f"drawn: {drawn[:400]!r}")
        self.assertEqual(cursor, (1, 0), "the line was not ended by a new line")

    def test_the_line_arrives_whole_on_the_console(self):
        for what, code in CASES:
            with self.subTest(what):
                self.service.codes.clear()
                drawn = run_on_console(str(EXE), code)
                # The command line carried the code whole: what follows is the console's doing.
                self.assertEqual(self.service.codes, [code])
                expected = code
                astral = outside_bmp(code)
                if astral:
                    shown_by_cmd = screen(run_on_console("cmd", "/c", "echo", astral))[0][0]
                    if shown_by_cmd == as_wine_console_draws(astral):
                        print(f"\n  note: Wine's console draws {astral!r} as "
                              f"{shown_by_cmd!r} for its own cmd too; the rest of the line "
                              "is checked", file=sys.stderr)
                        expected = as_wine_console_draws(code)
                self.assertScreenShows(drawn, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
