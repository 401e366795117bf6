#!/usr/bin/env python3
"""Pictures of the real Launcher.exe, run under Wine on a virtual screen
(Xvfb) and driven with xdotool, as the window tests drive it.

  window_shots.py LAUNCHER.EXE WINEPREFIX readme OUT.png
      the README's picture: a client brought from version 1 to 2 by a local
      mirror (the test server), the window as the update leaves it
  window_shots.py LAUNCHER.EXE WINEPREFIX demo FOLDER BEFORE.png AFTER.png
      the demo's end: the launcher in FOLDER (with its launcher.ini), the
      update prompt declined, the window before and after pressing ОБНОВИТЬ

WINEPREFIX is made when missing. scripts/readme_picture.sh and
scripts/demo.sh build Launcher.exe and call this.
"""
import os
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from cli_support import TestServer, list_bytes, server_name  # noqa: E402
from gui_support import UPDATE, GameFolder, Launcher, Screen  # noqa: E402

PROMPT = "Vornela PW — обновление"
AWAY = (600, 300)  # a point of the window off every button
UPDATED = "Все обновления применены."  # how the update run's last line begins


def save_window(screen, launcher, path):
    launcher.hover(AWAY)
    time.sleep(1)
    subprocess.run(["import", "-display", screen.display, "-window", str(launcher.window), path], check=True,
                   timeout=60)
    print(f"window picture: {os.path.abspath(path)}")


def readme(screen, out):
    server = TestServer()
    folder = GameFolder.with_servers([("Vornela", server.base_url), ("Vornela2", server.base_url)], version=1)
    try:
        files = {f"data/world{i}.dat": f"world {i}\n".encode() for i in range(12)}
        for path, data in files.items():
            server.put(server_name(path), zlib.compress(data))
        server.put("update2.list", list_bytes(files))
        server.put("version.ini", b"[Version]\r\nVersion=2\r\nLauncherVer=1\r\n")
        launcher = Launcher(screen, folder).wait_window()
        screen.answer(PROMPT, "Return")
        # The run's last line in the log; the window's own last line follows
        # at once, and save_window waits a moment.
        launcher.wait_log_start(UPDATED)
        save_window(screen, launcher, out)
        launcher.close()
    finally:
        folder.close()
        server.close()


def demo(screen, path, before, after):
    folder = GameFolder(path)
    launcher = Launcher(screen, folder).wait_window()
    print(f"Launcher.exe started on the virtual screen {screen.display}")
    screen.answer(PROMPT, "Tab", "space", timeout=120)  # not now
    print(f"the prompt \"{PROMPT}\" offering the update answered Нет")
    save_window(screen, launcher, before)
    launcher.click(UPDATE)
    print("ОБНОВИТЬ pressed")
    launcher.wait_log_start(UPDATED, timeout=600)
    save_window(screen, launcher, after)
    code = launcher.close()
    if code != 0:
        raise SystemExit(f"Launcher.exe ended with exit code {code}")
    print("× pressed: Launcher.exe ended with exit code 0")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # each line as it happens, also into a pipe
    mode = sys.argv[3]
    screen = Screen()
    try:
        if mode == "readme":
            readme(screen, sys.argv[4])
        elif mode == "demo":
            demo(screen, *sys.argv[4:7])
        else:
            raise SystemExit(f"unknown mode {mode}")
    finally:
        screen.close()


if __name__ == "__main__":
    main()
