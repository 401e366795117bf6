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

    def test_lists_servers_and_creates_the_file(self):
        code, out, _ = run(self.dir, "servers")
        self.assertEqual(code, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^\* 1\tVornela\thttp://\S+/$")
        self.assertRegex(lines[1], r"^  2\tVornela2\thttp://\S+/$")
        self.assertIn("ServerCount=2\r\nCurrentServer=1\r\n", self.read_ini())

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
        run(self.dir, "servers")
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
