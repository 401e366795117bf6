"""vornela-launcher servers: run as a user runs it, natively or under Wine.

usage: cli_servers_test.py LAUNCHER [EMULATOR]
"""
import os
import sys
import tempfile
import unittest

from cli_support import host_dir, run


class ServersCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.ini = os.path.join(self.dir, "launcher.ini")

    def tearDown(self):
        self.tmp.cleanup()

    def write_ini(self, text, encoding="utf-8"):
        with open(self.ini, "wb") as f:
            f.write(text.encode(encoding))

    def read_ini(self):
        with open(self.ini, "rb") as f:
            return f.read().decode("utf-8")

    def read_bytes(self, path=None):
        with open(path or self.ini, "rb") as f:
            return f.read()

    def backups(self):
        return sorted(name for name in os.listdir(self.dir) if name.startswith("launcher.ini.bad-"))

    def test_lists_the_built_in_servers_and_writes_nothing(self):
        code, out, err = run(self.dir, "servers")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^\* 1\tVornela\thttp://\S+/$")
        self.assertRegex(lines[1], r"^  2\tVornela2\thttp://\S+/$")
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_listing_leaves_the_file_as_it_is(self):
        # Normalised in memory only: the current server becomes the first.
        self.write_ini("[Options]\r\nLauncherVer=0\r\nColour=blue\r\n[UpdateServers]\r\nServerCount=2\r\n"
                       "CurrentServer=7\r\nUpdateServerName_1=Первый\r\nUpdateServerHost_1=http://127.0.0.1:1/\r\n"
                       "UpdateServerHost_2=http://127.0.0.1:2/\r\n", "cp1251")
        before = self.read_bytes()
        code, out, err = run(self.dir, "servers")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines(), ["* 1\tПервый\thttp://127.0.0.1:1/", "  2\tPatch_2\thttp://127.0.0.1:2/"])
        self.assertEqual(self.read_bytes(), before)
        self.assertEqual(os.listdir(self.dir), ["launcher.ini"])

    def test_an_unreadable_file_is_said_kept_and_never_overwritten(self):
        junk = bytes((i * 73 + 41) % 256 for i in range(600))
        with open(self.ini, "wb") as f:
            f.write(junk)
        code, out, err = run(self.dir, "servers")
        self.assertEqual((code, len(out.splitlines())), (0, 2))
        self.assertEqual(err.splitlines(),
                         ["launcher.ini не удалось прочитать; файл не изменён, используются настройки по умолчанию"])
        self.assertEqual(self.read_bytes(), junk)
        self.assertEqual(self.backups(), [])

        # A selection saves: the file is kept first, under a name it names.
        code, out, err = run(self.dir, "servers", "--select", "2")
        self.assertEqual(code, 0)
        [backup] = self.backups()
        self.assertRegex(backup, r"^launcher\.ini\.bad-\d{4}-\d\d-\d\d-\d{6}$")
        self.assertEqual(err.splitlines(),
                         ["launcher.ini не удалось прочитать; копия сохранена как %s, настройки сброшены" % backup])
        self.assertEqual(self.read_bytes(os.path.join(self.dir, backup)), junk)
        self.assertIn("CurrentServer=2\r\n", self.read_ini())
        self.assertEqual(out.splitlines()[1][:4], "* 2\t")

        # Spoilt again: a second copy beside the first, which stays as it was.
        second = bytes((i * 29 + 7) % 256 for i in range(500))
        with open(self.ini, "wb") as f:
            f.write(second)
        code, _, err = run(self.dir, "servers", "--select", "1")
        self.assertEqual(code, 0)
        self.assertEqual(len(self.backups()), 2)
        [new] = [name for name in self.backups() if name != backup]
        self.assertEqual(err.splitlines(),
                         ["launcher.ini не удалось прочитать; копия сохранена как %s, настройки сброшены" % new])
        self.assertEqual(self.read_bytes(os.path.join(self.dir, new)), second)
        self.assertEqual(self.read_bytes(os.path.join(self.dir, backup)), junk)

        # A single value that does not convert is its default, silently.
        self.write_ini("[UpdateServers]\r\nServerCount=x\r\nUpdateServerHost_1=http://127.0.0.1:1/\r\n")
        code, _, err = run(self.dir, "servers", "--select", "1")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(self.backups()), 2)

    def test_select_makes_a_server_current_and_saves(self):
        self.write_ini("[UpdateServers]\r\nServerCount=3\r\nCurrentServer=1\r\n"
                       "UpdateServerName_1=Первый\r\nUpdateServerHost_1=http://127.0.0.1:1/\r\n"
                       "UpdateServerName_3=Третий\r\nUpdateServerHost_3=http://127.0.0.1:3/\r\n", "cp1251")
        code, out, _ = run(self.dir, "servers", "--select", "3")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), ["  1\tПервый\thttp://127.0.0.1:1/",
                                            "* 3\tТретий\thttp://127.0.0.1:3/"])
        self.assertIn("CurrentServer=3\r\n", self.read_ini())
        code, out, _ = run(self.dir, "servers")
        self.assertTrue(out.splitlines()[1].startswith("* 3\t"))

    def test_unknown_server_is_refused(self):
        run(self.dir, "servers", "--select", "1")
        before = self.read_ini()
        code, out, err = run(self.dir, "servers", "--select", "9")
        self.assertEqual(code, 2)
        self.assertEqual(out, "")
        self.assertIn("9", err)
        self.assertEqual(self.read_ini(), before)
        self.assertEqual(run(self.dir, "servers", "--select", "x")[0], 2)
        self.assertEqual(run(self.dir, "frobnicate")[0], 2)

    def test_unreadable_settings_fail_with_the_error_text(self):
        os.mkdir(self.ini)
        code, _, err = run(self.dir, "servers")
        self.assertEqual(code, 1)
        self.assertEqual(err.splitlines(), [
            "Ошибка: cannot read launcher.ini",
            "Файл %s не читается: нет прав на чтение или на его месте папка. Разрешите чтение или уберите папку с "
            "этим именем." % host_dir(self.ini)])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
