"""vornela-launcher explains its errors: after the error's own line comes one
sentence on stderr in plain words, naming the URL or folder it concerns.

usage: cli_errors_test.py LAUNCHER [EMULATOR]
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from cli_support import EMULATOR, TestServer, host_dir, list_bytes, run

LOG_LINE = r"\[\d\d:\d\d:\d\d\] "


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_unwritable(folder):
    """Takes the right to create files in `folder` away, as a player's folder
    without write permission: the mode bits for a user, and for root, whom
    they do not stop, the immutable attribute. False when neither holds."""
    os.chmod(folder, 0o555)
    if os.geteuid() == 0 and shutil.which("chattr"):
        subprocess.run(["chattr", "+i", folder], capture_output=True)
    probe = os.path.join(folder, "probe")
    try:
        open(probe, "w").close()
    except OSError:
        return True
    os.remove(probe)
    return False


def make_writable(folder):
    if os.geteuid() == 0 and shutil.which("chattr"):
        subprocess.run(["chattr", "-i", folder], capture_output=True)
    os.chmod(folder, 0o755)


class Explanations(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write_ini(self, host, folder=None, icons=None):
        guild = "Enabled=0\r\n" if icons is None else "Enabled=1\r\nVersionUrl=%s\r\n" % icons
        text = ("[Options]\r\nVersion=10\r\n[GuildIcons]\r\n%s[UpdateServers]\r\nServerCount=1\r\nCurrentServer=1\r\n"
                "UpdateServerName_1=Local\r\nUpdateServerHost_1=%s\r\n" % (guild, host))
        with open(os.path.join(folder or self.dir, "launcher.ini"), "wb") as f:
            f.write(text.encode())

    def read_log(self):
        with open(os.path.join(self.dir, "launcher.log"), encoding="utf-8", newline="") as f:
            return f.read()

    def test_a_refused_connection_names_the_url(self):
        port = closed_port()
        url = "http://127.0.0.1:%d/version.ini" % port
        self.write_ini("http://127.0.0.1:%d/" % port)
        sentence = ("Не удалось подключиться к %s: соединение отклонено. Проверьте, что сервер работает и адрес с "
                    "портом верен, или выберите другой сервер (vornela-launcher servers --select N)." % url)
        code, out, err = run(self.dir, "--debug", "check")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.splitlines(), ["Ошибка: WinHttpSendRequest (Win32=12029)", sentence])
        # The log has the failed request with its URL, as the debug line of each run.
        self.assertRegex(self.read_log(), LOG_LINE + re.escape(
            "ERROR stage=version url=%s reason=WinHttpSendRequest (Win32=12029)" % url) + "\r\n")

        # An update says the error on stdout as a status line, as the window
        # does; the sentence comes on stderr all the same.
        code, out, err = run(self.dir, "update")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[-1], "Ошибка: WinHttpSendRequest (Win32=12029)")
        self.assertEqual(err.splitlines(), [sentence])

    def test_a_server_address_without_its_scheme(self):
        with TestServer() as server:
            self.write_ini("127.0.0.1:%d/" % server.port)
            code, out, err = run(self.dir, "check")
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err.splitlines(), [
                "Ошибка: WinHttpCrackUrl (Win32=12006)",
                "Адрес сервера без http:// или https://: 127.0.0.1:%d/version.ini. Допишите http:// или https:// "
                "в начало адреса в launcher.ini." % server.port])
            self.assertEqual(server.requests(), [])

    def test_a_missing_folder(self):
        missing = os.path.join(self.dir, "нет такой")
        code, out, err = run(missing, "servers", "--select", "1")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.splitlines(), [
            "Ошибка: cannot create launcher.ini temporary file",
            "Папка %s не существует. Проверьте путь (--dir) или создайте папку." % host_dir(missing)])

    def test_a_folder_without_write_permission(self):
        folder = os.path.join(self.dir, "только чтение")
        os.mkdir(folder)
        self.write_ini("http://127.0.0.1:1/", folder)
        with open(os.path.join(folder, "launcher.ini"), "rb") as f:
            before = f.read()
        try:
            if not make_unwritable(folder):
                self.skipTest("this user can write into any folder here")
            code, out, err = run(folder, "servers", "--select", "1")
        finally:
            make_writable(folder)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.splitlines(), [
            "Ошибка: cannot create launcher.ini temporary file",
            "Папка %s недоступна для записи. Разрешите запись в неё или держите лаунчер в папке, куда можно писать."
            % host_dir(folder)])
        self.assertEqual(os.listdir(folder), ["launcher.ini"])
        with open(os.path.join(folder, "launcher.ini"), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_file_missing_on_the_server(self):
        with TestServer() as server:
            self.write_ini(server.base_url)
            server.put("version.ini", b"Version=11\r\nLauncherVer=1\r\n")

            def sentence(name):
                return ("На сервере нет файла %s%s (HTTP 404). Возможно, зеркало ещё не обновлено: повторите позже "
                        "или выберите другой сервер." % (server.base_url, name))

            # Without the list nothing was compared, and the last line says so.
            code, out, err = run(self.dir, "--debug", "verify")
            self.assertEqual(code, 1)
            self.assertEqual(out.splitlines()[-2:], [
                "Не удалось загрузить md5files.list: HTTP status 404",
                "Проверка не выполнена: ни один файл не проверен (md5files.list: HTTP status 404)"])
            self.assertEqual(err.splitlines(), [sentence("md5files.list")])
            self.assertRegex(self.read_log(), LOG_LINE + re.escape(
                "ERROR stage=list url=%smd5files.list reason=HTTP status 404" % server.base_url) + "\r\n")

            code, out, err = run(self.dir, "update")
            self.assertEqual(code, 1)
            self.assertEqual(out.splitlines()[-1], "Ошибка обновления: update11.list: HTTP status 404")
            self.assertEqual(err.splitlines(), [sentence("update11.list")])

            # A list whose file is missing on every server: the payload's URL.
            server.put("update11.list", list_bytes({"data/a.data": b"a"}))
            code, out, err = run(self.dir, "update")
            self.assertEqual(code, 1)
            self.assertEqual(out.splitlines()[-1], "Ошибка обновления: update11, data\\a.data: HTTP status 404")
            payload = [r[1] for r in server.requests() if r[1].startswith("/element/")][-1]
            self.assertEqual(err.splitlines(), [sentence(payload[1:])])

    def test_guild_icons_from_a_site_that_cannot_be_reached(self):
        url = "http://127.0.0.1:%d/klan/version.txt" % closed_port()
        self.write_ini("http://127.0.0.1:1/", icons=url)
        code, out, err = run(self.dir, "icons")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[-1], "Не удалось обновить иконки кланов: WinHttpSendRequest (Win32=12029)")
        self.assertEqual(len(err.splitlines()), 1)
        self.assertTrue(err.startswith("Не удалось подключиться к %s: соединение отклонено." % url), err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
