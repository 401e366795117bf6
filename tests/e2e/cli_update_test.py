"""vornela-launcher update and verify against a mirror on the test server.

usage: cli_update_test.py LAUNCHER [EMULATOR]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zlib

from cli_support import EMULATOR, LAUNCHER, TestServer, host_dir, list_bytes, run, server_name


class UpdateAndVerify(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.server = TestServer()
        with open(os.path.join(self.dir, "launcher.ini"), "wb") as f:
            # verify refreshes the guild icons first; these tests leave them off.
            f.write(("[Options]\r\nVersion=0\r\n[GuildIcons]\r\nEnabled=0\r\n[UpdateServers]\r\nServerCount=1\r\n"
                     "CurrentServer=1\r\nUpdateServerName_1=Local\r\nUpdateServerHost_1=%s\r\n"
                     % self.server.base_url).encode())

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def publish(self, version, files, all_files):
        for path, data in files.items():
            self.server.put(server_name(path), zlib.compress(data))
        self.server.put(f"update{version}.list", list_bytes(files))
        self.server.put("md5files.list", list_bytes(all_files))
        self.server.put("version.ini", f"Version={version}\r\nLauncherVer=1\r\n".encode())

    def client_file(self, path):
        with open(os.path.join(self.dir, "element", *path.split("/")), "rb") as f:
            return f.read()

    def stored_version(self):
        with open(os.path.join(self.dir, "launcher.ini"), encoding="utf-8") as f:
            return [line.strip() for line in f if line.startswith("Version=")][0]

    def test_update_brings_the_client_to_the_servers_version(self):
        v1 = {"data/a.data": b"first a", "x64/Игра.dll": b"library"}
        v2 = {"data/a.data": b"second a", "userdata/b.cfg": b"b"}
        self.publish(1, v1, {})
        self.publish(2, v2, {**v1, **v2})
        code, out, err = run(self.dir, "update")
        self.assertEqual((code, err), (0, ""), out)
        lines = out.splitlines()
        self.assertIn("Загружаю update1.list", lines)
        self.assertIn("Применен файл: x64\\Игра.dll", lines)
        self.assertEqual(lines[-2:], ["Все обновления применены. Локальная версия теперь 2.",
                                      "Обновление клиента завершено"])
        self.assertEqual(self.client_file("data/a.data"), b"second a")
        self.assertEqual(self.client_file("x64/Игра.dll"), b"library")
        self.assertEqual(self.stored_version(), "Version=2")

        code, out, _ = run(self.dir, "update")
        self.assertEqual((code, out.splitlines()[-1]), (0, "Клиент готов к игре"))

    def test_debug_holds_for_the_run_whatever_it_saves(self):
        self.publish(1, {"data/a.data": b"a"}, {})
        code, out, _ = run(self.dir, "--debug", "update")
        self.assertEqual(code, 0, out)
        # The run saved the new version, and with it every stored field: the
        # stored Debug is still the one the file had.
        self.assertEqual(self.stored_version(), "Version=1")
        with open(os.path.join(self.dir, "launcher.ini"), encoding="utf-8") as f:
            self.assertIn("Debug=0", [line.strip() for line in f])
        with open(os.path.join(self.dir, "launcher.log"), encoding="utf-8") as f:
            self.assertIn("] virtual=data\\a.data", f.read())
        os.remove(os.path.join(self.dir, "launcher.log"))
        # The next run without --debug logs nothing.
        self.publish(2, {"data/a.data": b"a2"}, {})
        self.assertEqual(run(self.dir, "update")[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "launcher.log")))

    def test_verify_repairs_and_summarises(self):
        files = {"data/a.data": b"a", "x64/b.dll": b"b"}
        self.publish(1, files, files)
        self.assertEqual(run(self.dir, "update")[0], 0)
        with open(os.path.join(self.dir, "element", "x64", "b.dll"), "wb") as f:
            f.write(b"damaged")
        code, out, _ = run(self.dir, "verify")
        self.assertEqual(code, 0, out)
        self.assertIn("Отличается — скачиваю заново: x64\\b.dll", out.splitlines())
        self.assertEqual(out.splitlines()[-1],
                         "Проверено: 2; исправлено: 1; ошибок: 0; актуальны: 1; изменено: 1; отсутствовало: 0.")
        self.assertEqual(self.client_file("x64/b.dll"), b"b")

        self.server.fault(server_name("x64/b.dll"), "status 500")
        os.remove(os.path.join(self.dir, "element", "x64", "b.dll"))
        code, out, _ = run(self.dir, "verify")
        self.assertEqual(code, 1)
        self.assertIn("ошибок: 1", out.splitlines()[-1])

    def test_failures_end_with_the_error_line(self):
        code, out, _ = run(self.dir, "update")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[-1], "Ошибка: HTTP status 404")

        self.publish(1, {"data/a.data": b"a"}, {})
        self.server.fault(server_name("data/a.data"), "status 404")
        code, out, _ = run(self.dir, "update")
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[-1], "Ошибка обновления: update1, data\\a.data: HTTP status 404")
        self.assertEqual(self.stored_version(), "Version=0")

    def test_update_waits_for_the_game_to_close(self):
        self.publish(1, {"data/a.data": b"a"}, {})
        game = os.path.join(self.dir, "elementclient_64" + (".exe" if EMULATOR else ""))
        shutil.copy(os.environ["VORNELA_PROCESS_STUB"], game)
        stop = os.path.join(self.dir, "stub-running")
        open(stop, "w").close()
        stub = subprocess.Popen(EMULATOR + [game, "--until-removed", host_dir(stop)], cwd=self.dir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            started = os.path.join(self.dir, "stub-started.txt")
            deadline = time.monotonic() + 60
            while not os.path.exists(started) and time.monotonic() < deadline:
                time.sleep(0.05)
            code, out, _ = run(self.dir, "update")
            self.assertEqual((code, out.splitlines()), (4, ["Закройте игру перед обновлением"]))
            self.assertEqual(self.stored_version(), "Version=0")
        finally:
            os.remove(stop)
            stub.wait(timeout=60)
        self.assertEqual(run(self.dir, "update")[0], 0)

    @unittest.skipIf(EMULATOR, "signals reach a Windows program under Wine differently")
    def test_interrupt_stops_the_run(self):
        big = os.urandom(400000)
        self.publish(1, {"data/big.data": big}, {})
        self.server.fault(server_name("data/big.data"), "trickle 4000 50")
        proc = subprocess.Popen([LAUNCHER, "--dir", host_dir(self.dir), "update"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b""
        deadline = time.monotonic() + 30
        while b"\xd0\xa1\xd0\xba\xd0\xb0\xd1\x87" not in seen and time.monotonic() < deadline:  # "Скач"
            seen += os.read(proc.stdout.fileno(), 4096)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 3)
        self.assertEqual((seen + out).decode().splitlines()[-1], "Операция остановлена")
        self.assertEqual(self.stored_version(), "Version=0")

    @unittest.skipIf(EMULATOR, "killing the Wine wrapper does not kill the Windows program; the engine test "
                               "Failover.ABodyAKilledRunLeftIs... covers that build")
    def test_a_killed_download_goes_on_where_it_stopped(self):
        big = os.urandom(6 << 20)
        payload = zlib.compress(big, 1)
        self.publish(1, {"data/big.data": big}, {})
        self.server.put(server_name("data/big.data"), payload)
        self.server.fault(server_name("data/big.data"), "trickle 65536 20")
        folder = os.path.join(self.dir, "element", "data")
        proc = subprocess.Popen(EMULATOR + [LAUNCHER, "--dir", host_dir(self.dir), "update"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Killed once a good part of the body is on the disk.
            deadline = time.monotonic() + 60
            kept = 0
            while kept < (2 << 20) and time.monotonic() < deadline and proc.poll() is None:
                names = os.listdir(folder) if os.path.isdir(folder) else []
                sizes = [os.path.getsize(os.path.join(folder, n)) for n in names
                         if ".vornela_tmp_" in n and not n.endswith(".resume")]
                kept = max(sizes, default=0)
                time.sleep(0.02)
        finally:
            proc.kill()
            proc.wait(timeout=60)
        self.assertGreaterEqual(kept, 2 << 20)
        asked = len(self.server.requests())

        self.server.fault(server_name("data/big.data"), "")
        code, out, _ = run(self.dir, "update")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.client_file("data/big.data"), big)
        ranges = [r for r in self.server.requests()[asked:]
                  if urllib.parse.unquote(r[1]) == "/" + server_name("data/big.data")]
        self.assertEqual(len(ranges), 1)
        header = [h for h in ranges[0][3:] if h.lower().startswith("range: ")]
        self.assertEqual(len(header), 1, ranges[0])
        start = int(header[0].split("=")[1].rstrip("-"))
        self.assertGreaterEqual(start, 1 << 20)
        self.assertLessEqual(start, len(payload))
        self.assertEqual(sorted(n for n in os.listdir(folder)), ["big.data"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
