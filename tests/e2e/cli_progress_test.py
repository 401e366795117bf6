"""vornela-launcher's progress bar on a terminal while a slow file comes.

usage: cli_progress_test.py LAUNCHER [EMULATOR]
"""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib

from cli_support import EMULATOR, LAUNCHER, TestServer, list_bytes, run, server_name

BAR = re.compile(r"\r\[([#-]{20})\] (\d+)%  (\d+)/(\d+)  ([\d.]+) (КБ|МБ|ГБ)  ([\d.]+) (КБ|МБ)/с  "
                 r"осталось (—|\d+:\d\d(?::\d\d)?)\x1b\[K")
CLEAR = "\r\x1b[K"
UNIT = {"КБ": 1e3, "МБ": 1e6, "ГБ": 1e9}


def run_on_terminal(folder, *args, timeout=120):
    """Runs the launcher with stdout and stderr on one pseudo-terminal, as in
    a user's terminal; returns the exit code and every byte it wrote there."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # the bytes as written, without "\n" turned into "\r\n"
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen([LAUNCHER, "--dir", folder, *args], stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave)
    os.close(slave)
    data = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                continue
            try:
                piece = os.read(master, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not piece:
                break
            data += piece
        code = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return code, data.decode("utf-8")


def split_output(text):
    """The bar drawings and the status lines, in the order they came; fails
    on anything else, such as a line torn by a drawing."""
    bars, lines, pos = [], [], 0
    while pos < len(text):
        match = BAR.match(text, pos)
        if match:
            bars.append(match)
            pos = match.end()
        elif text.startswith(CLEAR, pos):
            pos += len(CLEAR)
        else:
            end = text.find("\n", pos)
            line = text[pos:] if end < 0 else text[pos:end]
            if end < 0 or "\r" in line or "\x1b" in line:
                raise AssertionError("torn output: %r" % text[max(0, pos - 100):pos + 200])
            lines.append(line)
            pos = end + 1
    return bars, lines


@unittest.skipIf(EMULATOR, "a Windows program under Wine sees no console in a pseudo-terminal")
class ProgressOnTerminal(unittest.TestCase):
    def setUp(self):
        self.server = TestServer()
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def client(self, name):
        folder = os.path.join(self.tmp.name, name)
        os.mkdir(folder)
        with open(os.path.join(folder, "launcher.ini"), "wb") as f:
            f.write(("[Options]\r\nVersion=0\r\n[GuildIcons]\r\nEnabled=0\r\n[UpdateServers]\r\nServerCount=1\r\n"
                     "CurrentServer=1\r\nUpdateServerName_1=Local\r\nUpdateServerHost_1=%s\r\n"
                     % self.server.base_url).encode())
        return folder

    def test_bar_follows_the_bytes_of_a_slow_file(self):
        files = {"data/a.data": b"small", "data/b.data": os.urandom(600000)}
        for path, data in files.items():
            self.server.put(server_name(path), zlib.compress(data))
        self.server.put("update1.list", list_bytes(files))
        self.server.put("version.ini", b"Version=1\r\nLauncherVer=1\r\n")

        # The status lines a log or a pipe gets, and no bar there. One
        # download at a time, so that both runs give their lines in one order.
        code, expected, err = run(self.client("piped"), "--connections", "1", "update")
        self.assertEqual((code, err), (0, ""), expected)

        # About three seconds for the second file.
        self.server.fault(server_name("data/b.data"), "trickle 16000 80")
        code, text = run_on_terminal(self.client("terminal"), "--connections", "1", "update")
        self.assertEqual(code, 0, text)
        bars, lines = split_output(text)
        # The same lines, whole; the bar stays below them as it ended.
        self.assertEqual(lines, expected.splitlines() + [""])
        self.assertTrue(text.endswith("\x1b[K\n"))

        fields = [(int(b[3]), int(b[4]), float(b[5]) * UNIT[b[6]], float(b[7]) * UNIT[b[8]], b[9]) for b in bars]
        self.assertEqual(fields[0][:2], (0, 2))
        self.assertEqual(fields[0][4], "—")  # no file done yet: no estimate
        self.assertEqual((bars[-1][1], bars[-1][2], fields[-1][:2]), ("#" * 20, "100", (2, 2)))
        # While the slow file came: redrawn again and again, its bytes
        # growing, a speed, and an estimate from the file done before it.
        coming = [f for f in fields if f[0] == 1 and f[2] > 0]
        self.assertGreaterEqual(len(coming), 4, fields)
        counts = [f[2] for f in coming]
        self.assertEqual(counts, sorted(counts))
        self.assertGreaterEqual(len(set(counts)), 3, counts)
        self.assertLessEqual(counts[-1], 601000)
        self.assertTrue(any(f[3] > 0 for f in coming), fields)
        self.assertTrue(all(f[4] != "—" for f in coming), fields)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
