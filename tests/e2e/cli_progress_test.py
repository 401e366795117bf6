"""vornela-launcher's progress line on a terminal while one large file comes
slowly, on terminals of 50 and 120 columns.

usage: cli_progress_test.py LAUNCHER [EMULATOR]
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata
import unittest

from cli_support import EMULATOR, LAUNCHER, TestServer, list_bytes, run, server_name

DRAWING = re.compile(r"\r([^\r\n\x1b]+)\x1b\[K")
CLEAR = "\r\x1b[K"
FIELDS = re.compile(r"(?:\[(?P<bar>[#-]+)\])? *(?P<percent>\d+)%(?:  +(?P<done>\d+)/(?P<total>\d+))?"
                    r"(?:  +(?P<now>[\d.]+)(?:/(?P<expected>[\d.]+))? (?P<unit>КБ|МБ|ГБ))?"
                    r"  (?:(?P<speed>[\d.]+) (?P<speed_unit>КБ|МБ)/с|(?P<doing>проверка…|запись…))"
                    r"  осталось (?P<left>—|\d+:\d\d(?::\d\d)?)")
UNIT = {"КБ": 1e3, "МБ": 1e6, "ГБ": 1e9}
BIG = 40 * 1000 * 1000
# About five seconds for the large file.
TRICKLE = "trickle 65536 8"


def columns(text):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def set_size(fd, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))


def run_on_terminal(folder, args, cols, watch=None, timeout=120):
    """Runs the launcher with stdout and stderr on one pseudo-terminal of
    `cols` columns, as in a user's terminal; `watch(text, proc, master)` sees
    the output so far after each read. Returns the exit code and every byte
    written there."""
    master, slave = pty.openpty()
    set_size(slave, cols)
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
            if watch:
                watch(data.decode("utf-8", "replace"), proc, master)
        code = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return code, data.decode("utf-8")


class Drawing:
    def __init__(self, match):
        self.start = match.start()
        self.text = match.group(1)
        self.fields = FIELDS.fullmatch(self.text)
        if not self.fields:
            raise AssertionError("not a progress line: %r" % self.text)
        f = self.fields
        self.percent = int(f["percent"])
        self.files = (int(f["done"]), int(f["total"])) if f["done"] else None
        self.now = float(f["now"]) * UNIT[f["unit"]] if f["now"] else None
        self.expected = float(f["expected"]) * UNIT[f["unit"]] if f["expected"] else None
        self.speed = float(f["speed"]) * UNIT[f["speed_unit"]] if f["speed"] else None
        self.doing = f["doing"]
        self.left = f["left"]


def split_output(text):
    """The drawings and the status lines, in the order they came; fails on
    anything else, such as a line torn by a drawing or a drawing followed by a
    line break (a stray line on the terminal)."""
    drawings, lines, pos, after_drawing = [], [], 0, False
    while pos < len(text):
        match = DRAWING.match(text, pos)
        if match:
            drawings.append(Drawing(match))
            pos = match.end()
            after_drawing = True
        elif text.startswith(CLEAR, pos):
            pos += len(CLEAR)
            after_drawing = False
        else:
            end = text.find("\n", pos)
            line = text[pos:] if end < 0 else text[pos:end]
            # A line right after a drawing would share the bar's terminal line.
            if end < 0 or "\r" in line or "\x1b" in line or not line or after_drawing:
                raise AssertionError("torn output: %r" % text[max(0, pos - 100):pos + 200])
            lines.append((pos, line))
            pos = end + 1
    return drawings, lines


@unittest.skipIf(EMULATOR, "a Windows program under Wine sees no console in a pseudo-terminal")
class ProgressOnTerminal(unittest.TestCase):
    def setUp(self):
        self.server = TestServer()
        self.tmp = tempfile.TemporaryDirectory()
        self.big = os.urandom(BIG)

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def client(self, name, version=0):
        folder = os.path.join(self.tmp.name, name)
        os.mkdir(folder)
        with open(os.path.join(folder, "launcher.ini"), "wb") as f:
            f.write(("[Options]\r\nVersion=%d\r\n[GuildIcons]\r\nEnabled=0\r\n[UpdateServers]\r\nServerCount=1\r\n"
                     "CurrentServer=1\r\nUpdateServerName_1=Local\r\nUpdateServerHost_1=%s\r\n"
                     % (version, self.server.base_url)).encode())
        return folder

    def publish(self, files, broken=()):
        # Raw payloads: the large one is served as it is, so its Content-Length is its size.
        for path, data in files.items():
            self.server.put(server_name(path), data)
        for path in broken:
            self.server.fault(server_name(path), "status 404")
        self.server.put("update1.list", list_bytes(files))
        self.server.put("md5files.list", list_bytes(files))
        self.server.put("version.ini", b"Version=1\r\nLauncherVer=1\r\n")

    def piped_then_terminal(self, cols, command="update", watch=None):
        """The status lines a pipe gets (and no bar on its stderr: at most the
        plain explanation of an error), then the same command on a terminal
        with the large file trickling."""
        self.server.fault(server_name("data/big.data"), "")
        code, piped, err = run(self.client("piped-%d" % cols), "--connections", "1", command)
        self.assertNotIn("\r", err, piped)
        self.assertNotIn("осталось", err, piped)
        self.assertEqual(err != "", code != 0, err)
        self.server.fault(server_name("data/big.data"), TRICKLE)
        code_on_terminal, text = run_on_terminal(self.client("terminal-%d" % cols), ["--connections", "1", command],
                                                 cols, watch)
        drawings, lines = split_output(text)
        if code_on_terminal != 3:
            self.assertEqual(code_on_terminal, code, text)
            self.assertEqual([line for _, line in lines], piped.splitlines() + err.splitlines())
        return code_on_terminal, text, drawings, lines

    def assert_fits(self, drawings, cols):
        for d in drawings:
            # One column short of the width: the cursor never stands past the last column.
            self.assertLessEqual(columns(d.text), cols - 1, d.text)

    def assert_ends_with_the_final_line(self, text, drawings, lines, final):
        # The bar is erased before the final line (split_output holds every
        # line to that), and nothing is drawn after it.
        self.assertEqual(lines[-1][1], final)
        self.assertTrue(text.endswith(final + "\n"), repr(text[-300:]))
        self.assertLess(drawings[-1].start, lines[-1][0])

    def test_the_line_follows_the_bytes_of_one_large_file(self):
        self.publish({"data/big.data": self.big})
        for cols in (50, 120):
            with self.subTest(cols=cols):
                code, text, drawings, lines = self.piped_then_terminal(cols)
                self.assertEqual(code, 0, text)
                self.assert_fits(drawings, cols)
                self.assert_ends_with_the_final_line(text, drawings, lines, "Обновление клиента завершено")

                self.assertTrue(all(d.files in ((0, 1), (1, 1)) for d in drawings), [d.text for d in drawings])
                coming = [d for d in drawings if d.files == (0, 1) and d.speed is not None]
                self.assertGreaterEqual(len(coming), 8, [d.text for d in drawings])
                # The percentage moves while the one file comes, and never back.
                percents = [d.percent for d in drawings]
                self.assertEqual(percents, sorted(percents))
                moving = sorted({d.percent for d in coming if 0 < d.percent < 100})
                self.assertGreaterEqual(len(moving), 4, percents)
                for d in drawings:
                    if d.fields["bar"]:
                        width = len(d.fields["bar"])
                        self.assertLessEqual(abs(d.fields["bar"].count("#") / width - d.percent / 100),
                                             1 / width + 0.01, d.text)
                # Once bytes come, the time left is known, from their rate.
                timed = [d for d in coming if 20 <= d.percent <= 90]
                self.assertTrue(timed, percents)
                for d in timed:
                    self.assertNotEqual(d.left, "—", d.text)
                    minutes, seconds = d.left.split(":")[-2:]
                    self.assertLess(int(minutes) * 60 + int(seconds), 60, d.text)
                self.assertTrue(any(d.speed > 0 for d in coming))
                # Every file in: the line says what the run does instead of a speed.
                self.assertTrue(all(d.doing == "запись…" for d in drawings if d.files == (1, 1)),
                                [d.text for d in drawings])
                self.assertEqual(drawings[-1].percent, 100)
                if cols == 120:
                    # Wide enough for the bytes, out of the file's Content-Length.
                    sized = [d for d in coming if d.now is not None]
                    self.assertEqual(len(sized), len(coming))
                    self.assertTrue(all(d.expected == BIG for d in sized), [d.text for d in sized])
                    self.assertEqual([d.now for d in sized], sorted(d.now for d in sized))
                    self.assertEqual(len(drawings[-1].fields["bar"]), 40)
                else:
                    self.assertTrue(all(d.now is None for d in drawings))
                    self.assertTrue(all(d.fields["bar"] for d in drawings))

    def test_a_failed_run_ends_with_its_error_and_no_bar(self):
        self.publish({"data/big.data": self.big, "data/gone.data": b"never served"}, broken=["data/gone.data"])
        code, text, drawings, lines = self.piped_then_terminal(80)
        self.assertEqual(code, 1, text)
        self.assertTrue(any(d.now for d in drawings))
        self.assert_fits(drawings, 80)
        # The final line, then the error explained in plain words.
        self.assertTrue(lines[-2][1].startswith("Ошибка обновления: update1, data\\gone.data: "), lines[-2])
        self.assertTrue(lines[-1][1].startswith("На сервере нет файла "), lines[-1])
        self.assert_ends_with_the_final_line(text, drawings, lines, lines[-1][1])

    def test_ctrl_c_and_a_resize_midway(self):
        self.publish({"data/big.data": self.big})
        state = {}

        def watch(text, proc, master):
            # At 120 columns until the file is a quarter in, then 50; a stop once it is half in.
            found = [Drawing(m) for m in DRAWING.finditer(text)]
            if "resized" not in state and any(d.percent >= 25 for d in found):
                set_size(master, 50)
                state["resized"] = len(text)
            elif "resized" in state and "stopped" not in state and any(d.percent >= 50 for d in found):
                proc.send_signal(signal.SIGINT)
                state["stopped"] = True

        code, text, drawings, lines = self.piped_then_terminal(120, watch=watch)
        self.assertEqual(code, 3, text)
        self.assertIn("stopped", state, text[-500:])
        before = [d for d in drawings if d.start < state["resized"]]
        after = [d for d in drawings if d.start > state["resized"]][1:]  # one may have been drawn at the old width
        self.assertTrue(any(columns(d.text) > 49 for d in before), [d.text for d in before])
        self.assertGreaterEqual(len(after), 2, text[-500:])
        self.assert_fits(after, 50)
        self.assert_ends_with_the_final_line(text, drawings, lines, "Операция остановлена")

    def test_a_check_of_current_files_says_so_in_place_of_a_speed(self):
        files = {"data/big.data": self.big, "data/one.data": b"one", "data/two.data": b"two"}
        self.publish(files)
        folder = self.client("current", version=1)
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, "element", path)), exist_ok=True)
            with open(os.path.join(folder, "element", path), "wb") as f:
                f.write(data)
        code, text = run_on_terminal(folder, ["verify"], 120)
        self.assertEqual(code, 0, text)
        drawings, lines = split_output(text)
        # Only hashing: nothing arrives, so no drawing shows a speed or bytes.
        self.assertTrue(drawings)
        self.assertTrue(all(d.doing == "проверка…" and d.now is None for d in drawings if d.files[0] < 3),
                        [d.text for d in drawings])
        self.assert_ends_with_the_final_line(text, drawings, lines, lines[-1][1])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
