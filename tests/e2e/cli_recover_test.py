"""vornela-launcher recover on archives damaged with vornela-pck, the way an
interrupted write leaves them.

usage: cli_recover_test.py LAUNCHER [EMULATOR]; VORNELA_PCK_TOOL names vornela-pck.
"""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

from cli_support import EMULATOR, host_dir, run

PCK_TOOL = os.environ["VORNELA_PCK_TOOL"]


def pck(*args):
    proc = subprocess.run(EMULATOR + [PCK_TOOL, *args], capture_output=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(f"vornela-pck {args}: {proc.stderr.decode('utf-8')}")
    return proc.stdout.decode("utf-8")


class Recover(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        os.mkdir(os.path.join(self.dir, "element"))
        self.archive = os.path.join(self.dir, "element", "configs.pck")

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return host_dir(path)

    def damage(self, keep_older_table):
        archive = host_dir(self.archive)
        pck("create", archive)
        pck("add", archive, "configs\\a.txt", self.file("a", b"alpha"))
        pck("add", *(["--keep-tables"] if keep_older_table else []), archive, "configs\\b.txt", self.file("b", b"bravo"))
        # Longer than the table and tail it lands on; the journal dropped, as
        # a writer that keeps none (an older launcher, another tool) leaves it.
        pck("add", "--no-save", archive, "configs\\new.txt", self.file("new", os.urandom(8192)))
        os.remove(self.archive + "-journal")
        with open(self.archive, "rb") as f:
            return f.read()

    def test_recovers_from_the_older_table(self):
        damaged = self.damage(keep_older_table=True)
        code, out, err = run(self.dir, "recover")
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual([line for line in lines if line.startswith(("Восстанавливаем", "Проверяем", "Файлы"))],
                         ["Восстанавливаем файлы клиента: configs.pck",
                          "Проверяем восстановленные файлы: configs.pck",
                          "Файлы клиента восстановлены. Продолжаем обновление..."])
        originals = glob.glob(os.path.join(self.dir, "pck-recovery-*", "originals", "configs.pck"))
        self.assertEqual(len(originals), 1)
        with open(originals[0], "rb") as f:
            self.assertEqual(f.read(), damaged)
        members = [line.split("\t")[0] for line in pck("list", host_dir(self.archive)).splitlines()]
        self.assertEqual(sorted(members), ["configs\\a.txt", "configs\\interface\\hotkeys.txt",
                                           "configs\\vornela_defaults.ini"])
        # Intact now: nothing to do.
        code, out, err = run(self.dir, "recover")
        self.assertEqual((code, out), (0, ""), err)

    def test_without_an_intact_table_it_fails_and_changes_nothing(self):
        damaged = self.damage(keep_older_table=False)
        code, out, err = run(self.dir, "recover")
        self.assertEqual(code, 1, out)
        self.assertIn("Ошибка: восстановление файлов клиента: no intact PCK table available for automatic recovery",
                      err)
        self.assertEqual(glob.glob(os.path.join(self.dir, "pck-recovery-*")), [])
        with open(self.archive, "rb") as f:
            self.assertEqual(f.read(), damaged)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
