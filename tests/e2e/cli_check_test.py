"""vornela-launcher check: asks an update server for its versions.

usage: cli_check_test.py LAUNCHER [EMULATOR]
"""
import os
import re
import sys
import tempfile
import unittest

from cli_support import TestServer, run


class CheckCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.first = TestServer()
        self.second = TestServer()
        self.first.put("version.ini", b"\xef\xbb\xbfVersion=12\r\nLauncherVer=3\r\n")
        self.second.put("version.ini", "[Main]\nVersion=20\nLauncherVer=4\n".encode("utf-16"))

    def tearDown(self):
        self.first.close()
        self.second.close()
        self.tmp.cleanup()

    def write_ini(self, debug=0):
        text = ("[Options]\r\nVersion=10\r\nLauncherVer=1\r\nDebug=%d\r\n"
                "[UpdateServers]\r\nServerCount=2\r\nCurrentServer=1\r\n"
                "UpdateServerName_1=Первый\r\nUpdateServerHost_1=%s\r\n"
                "UpdateServerName_2=Второй\r\nUpdateServerHost_2=%s\r\n"
                % (debug, self.first.base_url, self.second.base_url.rstrip("/")))
        with open(os.path.join(self.dir, "launcher.ini"), "wb") as f:
            f.write(text.encode("utf-8"))

    def read_log(self):
        path = os.path.join(self.dir, "launcher.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()

    def test_reports_both_versions_of_the_current_and_the_chosen_server(self):
        self.write_ini()
        code, out, err = run(self.dir, "check")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[-1], "client: local 10 server 12; launcher: local 1 server 3")
        code, out, _ = run(self.dir, "--server", "2", "check")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines()[-1], "client: local 10 server 20; launcher: local 1 server 4")

        request = self.first.requests()[0]
        self.assertRegex(request[1], r"^/version\.ini\?_vornela_nc=[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")
        self.assertIn("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) VornelaLauncher/1.2", request)
        self.assertEqual(self.read_log(), "")

    def test_debug_writes_the_version_lines_to_the_log(self):
        self.write_ini()
        self.assertEqual(run(self.dir, "--debug", "check")[0], 0)
        log = self.read_log()
        self.assertRegex(log, r"\[\d\d:\d\d:\d\d\] \[VERSION\] url=%s\r\n" % re.escape(self.first.base_url + "version.ini"))
        self.assertRegex(log, r"\[\d\d:\d\d:\d\d\] \[VERSION\] client=12 launcher=3\r\n")
        # --debug is for one run; the stored setting is unchanged.
        with open(os.path.join(self.dir, "launcher.ini"), encoding="utf-8", newline="") as f:
            self.assertIn("Debug=0\r\n", f.read())

        os.remove(os.path.join(self.dir, "launcher.log"))
        self.write_ini(debug=1)
        self.assertEqual(run(self.dir, "--server", "2", "check")[0], 0)
        self.assertIn("[VERSION] url=%sversion.ini\r\n" % self.second.base_url, self.read_log())

    def test_the_file_is_left_as_it_is_and_an_unreadable_one_said(self):
        ini = os.path.join(self.dir, "launcher.ini")
        self.write_ini()
        with open(ini, "rb") as f:
            before = f.read()
        self.assertEqual(run(self.dir, "check")[0], 0)
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), before)

        # A value that does not convert takes its default without a word,
        # and the file stays as it is.
        spoilt = before.replace(b"Version=10\r\n", b"Version=abc\r\n").replace(b"Debug=0", b"Debug=1")
        with open(ini, "wb") as f:
            f.write(spoilt)
        code, out, err = run(self.dir, "check")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[-1], "client: local 0 server 12; launcher: local 1 server 3")
        self.assertNotIn("launcher.ini", self.read_log())
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), spoilt)
        self.assertEqual(sorted(os.listdir(self.dir)), ["launcher.ini", "launcher.log"])

    def test_failures_print_the_error_text(self):
        self.write_ini()
        self.first.fault("version.ini", "status 503")
        code, out, err = run(self.dir, "check")
        self.assertEqual((code, out), (1, ""))
        # The error's own line first; cli_errors_test.py reads the sentence after it.
        self.assertEqual(err.splitlines()[0], "Ошибка: HTTP status 503")

        self.first.close()
        code, _, err = run(self.dir, "check")
        self.assertEqual(code, 1)
        self.assertEqual(err.splitlines()[0], "Ошибка: WinHttpSendRequest (Win32=12029)")
        self.first = TestServer()

        code, _, err = run(self.dir, "--server", "7", "check")
        self.assertEqual(code, 2)
        self.assertIn("7", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
