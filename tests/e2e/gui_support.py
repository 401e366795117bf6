"""The real Launcher.exe under Wine on a virtual X screen: Xvfb on a free
display, clicks and keys with xdotool, screenshots with ImageMagick's
import, the status line as the window shows it (VORNELA_STATUS_WATCH, a
Windows program that reads it), the engine's lines from launcher.log
(Debug=1).

A test script is called as: SCRIPT LAUNCHER.EXE WINEPREFIX [CASE]

The window tests have a Wine prefix of their own and run one at a time in
it. Wine's desktop takes its size from the X screen of the program that
starts it, and a window larger than that desktop is cut off; so each test
starts a fresh Wine server whose first program sees the test's own screen.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LAUNCHER = sys.argv[1]
PREFIX = sys.argv[2]
STATUS_WATCH = os.environ.get("VORNELA_STATUS_WATCH")
WINE_ENV = {
    "WINEPREFIX": PREFIX,
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "LC_ALL": "ru_RU.UTF-8",  # a Russian Windows, as the players have
}


def host_dir(path):
    """A Linux path as a Windows program under Wine sees it."""
    return "Z:" + path.replace("/", "\\")

MAIN_TITLE = "Vornela PW Launcher"
WIDTH, HEIGHT = 1200, 800
LOG_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\] ")
ENGINE_LINE = re.compile(r"^(\[[A-Z: ]+\]( |$)|[a-z_0-9]+=|ERROR stage=)")

# Without these Wine has no "Segoe UI" and no "Georgia", and GDI+ draws no text.
FONT_REPLACEMENTS = """REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]
"Segoe UI"="DejaVu Sans"
"Georgia"="DejaVu Serif"
"""

# Where the controls are, in window coordinates: centres of the buttons.
CHECK = (332, 701)
UPDATE = (467, 701)
STOP = (590, 701)
PLAY = (1044, 675)
CLOSE = (1164, 29)
SERVER_LIST = (1044, 384)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


class Screen:
    """Xvfb, 1920 x 1080 x 24, on the first display number nobody uses."""

    def __init__(self):
        for number in range(93, 200):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            socket = f"/tmp/.X11-unix/X{number}"
            deadline = time.monotonic() + 30
            while proc.poll() is None and not os.path.exists(socket) and time.monotonic() < deadline:
                time.sleep(0.05)
            if proc.poll() is None and os.path.exists(socket):
                self.proc, self.display = proc, f":{number}"
                break
            proc.kill()  # lost a race for that number: try the next
            proc.wait()
        else:
            raise RuntimeError("no free X display")
        self.env = {**os.environ, **WINE_ENV, "DISPLAY": self.display}
        try:
            if not os.path.exists(os.path.join(PREFIX, "system.reg")):
                subprocess.run(["wineboot", "-i"], env=self.env, check=True, timeout=600, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            self.wineserver("-k")  # whatever an earlier test left
            self.wineserver("-p")  # one server for the whole test: programs start fast
            with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False, encoding="ascii") as reg:
                reg.write(FONT_REPLACEMENTS.replace("\n", "\r\n"))
            try:
                self.wine("regedit", "/S", host_dir(reg.name)).wait(timeout=120)
            finally:
                os.remove(reg.name)
        except BaseException:
            self.close()
            raise

    def wineserver(self, option):
        subprocess.run(["wineserver", option], env=self.env, timeout=120, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def wine(self, *args, cwd=None):
        """A Windows program on this screen, in the tests' prefix."""
        return subprocess.Popen(["wine", *args], cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.wineserver("-k")  # ends every program still running in the prefix
        self.proc.terminate()
        self.proc.wait(timeout=30)

    def xdotool(self, *args, check=True):
        proc = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, timeout=60)
        if check and proc.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(map(str, args))}: {proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode()

    def windows(self, title):
        """X windows whose title is exactly `title`."""
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{re.escape(title)}$", check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, title, timeout=60):
        return wait_until(lambda: (self.windows(title) or [None])[0], timeout, f"a window named {title!r}")

    def position(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"])

    def keys(self, window, *keys):
        """Keys for a window that has no window manager to focus it."""
        # A window just mapped may not take the focus yet.
        wait_until(lambda: self.xdotool("windowfocus", "--sync", window, check=False) == "" and
                   self.xdotool("getwindowfocus") .split() == [str(window)], 30, f"the focus on window {window}")
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.2)

    def answer(self, title, *keys, timeout=60):
        """Keys for the message box of this title, which must then close
        (another may follow it at once)."""
        box = self.wait_window(title, timeout)
        self.keys(box, *keys)
        wait_until(lambda: box not in self.windows(title), 30, f"the message box {title!r} to close")

    def screenshot(self, path=None):
        """The whole screen as a Picture; also saved as PNG when path is given."""
        data = subprocess.run(["import", "-display", self.display, "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                              check=True, timeout=60).stdout
        picture = Picture(data)
        if path:
            subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=60)
        return picture


class Picture:
    """A binary PPM screenshot, read pixel by pixel."""

    def __init__(self, ppm):
        fields = []
        pos = 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos)
                continue
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = ppm[pos + 1:]
        self.ppm = ppm

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.ppm)

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def region(self, left, top, width, height):
        return [self.at(x, y) for y in range(top, top + height) for x in range(left, left + width)]


def blend(argb, under):
    """What an ARGB colour looks like drawn over an opaque RGB colour."""
    alpha = (argb >> 24) / 255
    rgb = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255)
    return tuple(a * alpha + b * (1 - alpha) for a, b in zip(rgb, under))


def mix(top, bottom, t):
    """The colour a fraction t along a gradient from top to bottom (ARGB)."""
    return (((round(((top >> 24) & 255) * (1 - t) + ((bottom >> 24) & 255) * t)) << 24)
            | (round(((top >> 16) & 255) * (1 - t) + ((bottom >> 16) & 255) * t) << 16)
            | (round(((top >> 8) & 255) * (1 - t) + ((bottom >> 8) & 255) * t) << 8)
            | round((top & 255) * (1 - t) + (bottom & 255) * t))


def distance(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


class StatusWatch:
    """What the launcher's status line shows, and whether an operation runs,
    each time either changes (status_watch.exe polls every 10 ms, so a line
    shown for a moment only may be missed)."""

    def __init__(self, screen):
        if not STATUS_WATCH:
            raise RuntimeError("VORNELA_STATUS_WATCH must name status_watch.exe")
        self.proc = subprocess.Popen(["wine", STATUS_WATCH], env=screen.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.seen = []  # (busy, text); (None, None) while no launcher window exists
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        # Watching before the launcher starts, so that its first lines count.
        wait_until(lambda: self.seen, 120, "the status watcher to start")

    def read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8").rstrip("\n")
            with self.lock:
                self.seen.append((None, None) if line == "-" else (line[0] == "1", line[2:]))

    def now(self):
        with self.lock:
            return self.seen[-1]

    def texts(self):
        """The status texts seen, in order, each once for as long as it stayed."""
        with self.lock:
            texts = [text for _, text in self.seen if text]
        return [text for i, text in enumerate(texts) if i == 0 or texts[i - 1] != text]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class GameFolder:
    """A player's folder with Launcher.exe in it: a new temporary one, or
    `path` as it is."""

    def __init__(self, path=None):
        self.tmp = None
        if path is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="vornela-gui-")
            path = self.tmp.name
        self.path = path
        os.makedirs(os.path.join(self.path, "element"), exist_ok=True)
        self.exe = os.path.join(self.path, "Launcher.exe")
        shutil.copy(LAUNCHER, self.exe)

    @classmethod
    def with_servers(cls, servers, version=0, icon_site=None):
        """A new folder whose launcher.ini (Debug=1) names these servers
        [(name, url)], the first one current; the guild icons come from
        icon_site + "klan/...", and are off without one."""
        folder = cls()
        icons = ["Enabled=0"]
        if icon_site:
            icons = [f"VersionUrl={icon_site}klan/version.txt", f"ListUrl={icon_site}klan/iconlist_guild.txt",
                     f"ImageUrl={icon_site}klan/iconlist_guild.png"]
        # LauncherVer stated: a launcher built as another version starts from that one.
        lines = ["[Options]", f"Version={version}", "LauncherVer=1", "Debug=1", "[GuildIcons]", *icons,
                 "[UpdateServers]", f"ServerCount={len(servers)}", "CurrentServer=1"]
        for number, (name, url) in enumerate(servers, 1):
            lines += [f"UpdateServerName_{number}={name}", f"UpdateServerHost_{number}={url}"]
        folder.write("launcher.ini", "\r\n".join(lines) + "\r\n")
        return folder

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.path, *name.split("/")), "rb") as f:
            return f.read()

    def setting(self, key):
        for line in self.read("launcher.ini").decode("utf-8").splitlines():
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def log(self):
        """The status and engine lines of launcher.log, without their times."""
        try:
            text = self.read("launcher.log").decode("utf-8")
        except FileNotFoundError:
            return []
        return [LOG_LINE.sub("", line) for line in text.split("\r\n") if line]

    def statuses(self):
        """The plain status lines: the log without the tagged and structured
        lines ("[UPDATE]", "[GUILD PERF] ...", "destination=...",
        "ERROR stage=...")."""
        return [line for line in self.log() if not ENGINE_LINE.match(line)]

    def close(self):
        if self.tmp:
            self.tmp.cleanup()


class Launcher:
    """One Launcher.exe process in a game folder, and its window."""

    def __init__(self, screen, folder, *args, started=True, watch=None):
        """Starts Launcher.exe in the folder; with started=False, stands for
        one that something else started (its process is not ours to wait for).
        `watch`, a StatusWatch, reads its status line for wait_status."""
        self.screen, self.folder, self.watch = screen, folder, watch
        self.proc = screen.wine(folder.exe, *args, cwd=folder.path) if started else None

    def wait_window(self, timeout=120):
        self.window = self.screen.wait_window(MAIN_TITLE, timeout)
        self.origin = self.screen.position(self.window)
        return self

    def click(self, point):
        x, y = self.origin[0] + point[0], self.origin[1] + point[1]
        self.screen.xdotool("mousemove", "--sync", x, y, "click", "1")
        time.sleep(0.3)

    def hover(self, point):
        self.screen.xdotool("mousemove", "--sync", self.origin[0] + point[0], self.origin[1] + point[1])
        time.sleep(0.5)

    def pixel(self, picture, x, y):
        return picture.at(self.origin[0] + x, self.origin[1] + y)

    def wait_log(self, line, timeout=120, count=1):
        """Waits until `line` is in launcher.log `count` times; the log then."""
        return wait_until(lambda: self.folder.log() if self.folder.log().count(line) >= count else None, timeout,
                          f"{line!r} in launcher.log (so far: {self.folder.log()[-5:]})")

    def wait_log_start(self, start, timeout=120):
        """Waits until a line of launcher.log begins with `start`; the log then."""
        return wait_until(lambda: self.folder.log() if any(line.startswith(start) for line in self.folder.log())
                          else None, timeout, f"a line {start!r}... in launcher.log (so far: {self.folder.log()[-5:]})")

    def wait_status(self, text, timeout=120):
        """Waits until the status line shows `text` and no operation runs
        (the operation's end has reached the window); the texts seen then."""
        return wait_until(lambda: self.watch.texts() if self.watch.now() == (False, text) else None, timeout,
                          f"{text!r} on the idle window (so far: {self.watch.texts()[-5:]}, now {self.watch.now()})")

    def close(self):
        """The × button; the process must end with exit code 0."""
        self.click(CLOSE)
        return self.proc.wait(timeout=60)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def main_case(module_globals):
    """Runs the test case class named by the third argument (all without one)."""
    import unittest
    names = sys.argv[3:4]
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromTestCase(module_globals[names[0]])
    else:
        suite = loader.loadTestsFromModule(sys.modules[module_globals["__name__"]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
