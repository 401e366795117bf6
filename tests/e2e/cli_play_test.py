"""vornela-launcher play: the game started as a player starts it; on Linux
the game, a Windows program, runs under Wine.

usage: cli_play_test.py LAUNCHER [EMULATOR]
VORNELA_GAME_STUB names the Windows program that stands in for the game.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from cli_support import EMULATOR, LAUNCHER, host_dir, run

STUB = os.environ["VORNELA_GAME_STUB"]


class PlayCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.x64 = os.path.join(self.dir, "element", "x64")
        self.started = os.path.join(self.x64, "stub-started.txt")

    def tearDown(self):
        self.tmp.cleanup()

    def put_game(self, source=STUB):
        os.makedirs(self.x64, exist_ok=True)
        shutil.copy(source, os.path.join(self.x64, "elementclient_64.exe"))

    def wait_for_start(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(self.started):
                with open(self.started, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                if lines:
                    return lines
            time.sleep(0.05)
        self.fail("the game did not start")

    def test_starts_the_game_in_its_folder(self):
        self.put_game()
        self.assertEqual(run(self.dir, "play"), (0, "Игра запущена\n", ""))
        lines = self.wait_for_start()
        # The game sees its folder as a Windows path; no arguments by default.
        self.assertTrue(lines[0].endswith("\\" + os.path.basename(self.dir) + "\\element\\x64"), lines[0])
        self.assertEqual(lines[1:], [])

    def game_path(self):
        return host_dir(os.path.join(self.x64, "elementclient_64.exe"))

    def test_missing_game(self):
        self.assertEqual(run(self.dir, "play"), (1, "", "Не удалось запустить игру.\n"
                                                       "element\\x64\\elementclient_64.exe not found\n"
                                                       "Игра не найдена: %s. Лаунчер должен лежать в папке игры, рядом "
                                                       "с папкой element.\n" % self.game_path()))
        # Starting the game changes no setting: no launcher.ini is made.
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_game_that_cannot_be_started(self):
        if EMULATOR:
            # Windows refuses a file that is no program.
            self.put_game(os.path.abspath(__file__))
            result = run(self.dir, "play")
        else:
            # Linux needs wine on PATH.
            self.put_game()
            empty = os.path.join(self.dir, "empty-path")
            os.mkdir(empty)
            proc = subprocess.run([LAUNCHER, "--dir", host_dir(self.dir), "play"], capture_output=True,
                                  timeout=120, env={**os.environ, "PATH": empty})
            result = (proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8"))
        code, out, err = result
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.splitlines()[:2], ["Не удалось запустить игру.", "cannot start game"])
        # Wine finds no program in the file; natively it is wine that is missing.
        says = "не является программой Windows x64" if EMULATOR else "На Linux игра запускается через wine"
        self.assertEqual(len(err.splitlines()), 3, err)
        self.assertIn(self.game_path(), err.splitlines()[2])
        self.assertIn(says, err.splitlines()[2])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
