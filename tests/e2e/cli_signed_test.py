"""A community's signed releases as its admin and its players meet them:
vornela-publish keygen and --sign, and a console launcher built with the
test key a (tests/fixtures/release-key-a.pub) updating from the test server,
then refusing what an attacker or a stale mirror serves. The release files
are read here with Python alone.

usage: cli_signed_test.py SIGNED_LAUNCHER [EMULATOR]
environment: VORNELA_PUBLISH_TOOL (vornela-publish), VORNELA_FIXTURES (tests/fixtures)
"""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from cli_support import EMULATOR, TestServer, host_dir, run, server_name

PUBLISH = os.environ["VORNELA_PUBLISH_TOOL"]
FIXTURES = os.environ["VORNELA_FIXTURES"]
KEY_A = os.path.join(FIXTURES, "release-key-a.secret")
KEY_B = os.path.join(FIXTURES, "release-key-b.secret")

UNSIGNED = "Ошибка: обновление не подписано ключом сообщества"
EXPIRED = "Ошибка: подпись обновления просрочена"
ROLLBACK = "Ошибка: сервер предлагает более старую версию"


def publish(*args):
    proc = subprocess.run(EMULATOR + [PUBLISH, *args], capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def folder_bytes(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if name == "launcher.log":
                continue
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


class Keygen(unittest.TestCase):
    def test_a_key_pair_is_made_once_and_its_secret_kept_private(self):
        with tempfile.TemporaryDirectory() as tmp:
            secret, public = os.path.join(tmp, "community.secret"), os.path.join(tmp, "community.pub")
            code, out, err = publish("keygen", "--secret", host_dir(secret), "--public", host_dir(public))
            self.assertEqual((code, err), (0, ""), out)
            with open(public) as f:
                public_text = f.read()
            with open(secret) as f:
                secret_text = f.read()
            words = public_text.split()
            self.assertEqual(words[:2], ["vornela-release-key", "p256"])
            self.assertEqual(len(words[2]), 128)
            self.assertEqual(secret_text.split()[3], words[2], "the secret file carries its public key")
            key_id = hashlib.sha256(bytes.fromhex(words[2])).hexdigest()[:16]
            self.assertIn(f"release key {key_id}", out)
            if not EMULATOR:
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)

            # Never over a key that exists: a lost secret cannot be made again.
            for existing in (secret, public):
                other = os.path.join(tmp, "other")
                args = (existing, other) if existing == secret else (other, existing)
                code, _, err = publish("keygen", "--secret", host_dir(args[0]), "--public", host_dir(args[1]))
                self.assertEqual(code, 1)
                self.assertIn("exists already", err)
                self.assertFalse(os.path.exists(other))
            with open(secret) as f:
                self.assertEqual(f.read(), secret_text)

            code, _, err = publish("--mirror", host_dir(os.path.join(tmp, "mirror")), "--sign", host_dir(public))
            self.assertEqual(code, 1)
            self.assertIn("is a public key", err)


class Usage(unittest.TestCase):
    def test_signing_options_that_do_not_go_together_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            for args, says in [
                (["--mirror", tmp, "--expires", "60"], "--expires goes with --sign"),
                (["--mirror", tmp, "--sign", KEY_A, "--expires", "0"], "--expires needs a number of seconds"),
                (["--mirror", tmp, "--sign", KEY_A, "--raw", "*.bik"], "--raw needs --client"),
                (["--guild-icons", tmp, "--sign", KEY_A], "--sign does not go with --guild-icons"),
                (["keygen", "--secret", os.path.join(tmp, "s")], "keygen needs --secret FILE and --public FILE"),
            ]:
                code, out, err = publish(*[host_dir(a) if a.startswith("/") else a for a in args])
                self.assertEqual((code, out), (2, ""), args)
                self.assertIn(says, err, args)
            code, _, err = publish("--mirror", host_dir(tmp), "--sign", host_dir(KEY_A))
            self.assertEqual(code, 1)
            self.assertIn("has no version.ini to sign", err)
            self.assertEqual(os.listdir(tmp), [])
            # A secret kept in the mirror would reach every server with it.
            inside = os.path.join(tmp, "keys", "release.secret")
            os.makedirs(os.path.dirname(inside))
            shutil.copy(KEY_A, inside)
            code, _, err = publish("--mirror", host_dir(tmp), "--sign", host_dir(inside))
            self.assertEqual(code, 1)
            self.assertIn("lies inside the mirror", err)


class SignedMirror(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.client = os.path.join(self.tmp.name, "client")
        self.game = os.path.join(self.tmp.name, "game")
        os.makedirs(os.path.join(self.client, "data"))
        os.makedirs(self.game)
        self.write_client(b"first")
        self.server = TestServer()
        self.mirror = self.server.root
        code, out, err = publish("--client", host_dir(self.client), "--mirror", host_dir(self.mirror),
                                 "--version", "1", "--sign", host_dir(KEY_A), "--expires", "3600")
        # The client's one file is so short that zlib would make it longer.
        raw = "vornela-publish: published raw: data\\a.txt (zlib would make its 5 bytes 13)\n"
        self.assertEqual((code, err), (0, raw), out)
        self.assertIn("signed release: client 1, launcher 0, 4 files, key ", out)
        self.set_version(0)

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def write_client(self, content):
        with open(os.path.join(self.client, "data", "a.txt"), "wb") as f:
            f.write(content)

    def set_version(self, version):
        with open(os.path.join(self.game, "launcher.ini"), "wb") as f:
            f.write(("[Options]\r\nVersion=%d\r\n[GuildIcons]\r\nEnabled=0\r\n[UpdateServers]\r\nServerCount=1\r\n"
                     "CurrentServer=1\r\nUpdateServerName_1=Local\r\nUpdateServerHost_1=%s\r\n"
                     % (version, self.server.base_url)).encode())

    def release_lines(self):
        with open(os.path.join(self.mirror, "vornela-release.txt"), encoding="utf-8") as f:
            return f.read().split("\n")

    def assert_refused(self, refusal):
        run(self.game, "servers", "--select", "1")  # launcher.ini in the form the launcher writes it
        before = folder_bytes(self.game)
        for command in ("check", "update", "verify"):
            code, out, err = run(self.game, command)
            self.assertEqual((code, out.splitlines()[-1:], err), (1, [refusal], ""), command)
        self.assertEqual(folder_bytes(self.game), before)

    def test_the_release_lists_every_file_as_served_and_the_launcher_takes_it(self):
        lines = self.release_lines()
        self.assertEqual(lines[:3], ["vornela-release 1", "client 1", "launcher 0"])
        self.assertTrue(lines[3].startswith("expires 20") and lines[3].endswith("Z"), lines[3])
        files = {}
        for line in lines[4:-1]:
            keyword, size, digest, path = line.split(" ", 3)
            self.assertEqual(keyword, "file")
            files[path] = (int(size), digest)
        self.assertEqual(lines[-1], "")
        self.assertEqual(sorted(files), sorted(["version.ini", "update1.list", "md5files.list",
                                                server_name("data/a.txt")]))
        for path, (size, digest) in files.items():
            with open(os.path.join(self.mirror, *path.split("/")), "rb") as f:
                data = f.read()
            self.assertEqual((len(data), hashlib.sha256(data).hexdigest()), (size, digest), path)

        code, out, err = run(self.game, "check")
        self.assertEqual((code, out, err), (0, "client: local 0 server 1; launcher: local 1 server 0\n", ""))
        code, out, err = run(self.game, "update")
        self.assertEqual((code, err), (0, ""), out)
        with open(os.path.join(self.game, "element", "data", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"first")
        code, out, err = run(self.game, "verify")
        self.assertEqual((code, err), (0, ""), out)

    def test_a_payload_replaced_on_the_mirror_is_refused(self):
        # The content the list names, in other bytes: MD5 alone would take it.
        with open(os.path.join(self.mirror, *server_name("data/a.txt").split("/")), "wb") as f:
            f.write(zlib.compress(b"first", 1))
        code, out, _ = run(self.game, "update")
        self.assertEqual(code, 1, out)
        self.assertIn("Обновление остановлено на: data\\a.txt. Версия не повышена.", out.splitlines())
        self.assertFalse(os.path.exists(os.path.join(self.game, "element", "data", "a.txt")))

    def test_no_release_a_foreign_key_an_expired_or_older_release_are_refused(self):
        shutil.copy(os.path.join(self.mirror, "vornela-release.txt"), os.path.join(self.tmp.name, "release.txt"))
        os.remove(os.path.join(self.mirror, "vornela-release.sig"))
        self.assert_refused(UNSIGNED)

        code, _, err = publish("--mirror", host_dir(self.mirror), "--sign", host_dir(KEY_B))
        self.assertEqual((code, err), (0, ""))
        self.assert_refused(UNSIGNED)

        code, _, err = publish("--mirror", host_dir(self.mirror), "--sign", host_dir(KEY_A), "--expires", "1")
        self.assertEqual((code, err), (0, ""))
        time.sleep(2.1)
        self.assert_refused(EXPIRED)

        code, _, err = publish("--mirror", host_dir(self.mirror), "--sign", host_dir(KEY_A))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.release_lines()[3].split(" ")[0], "file", "no expiry unless asked for")
        self.set_version(2)
        self.assert_refused(ROLLBACK)
        self.set_version(1)
        code, _, _ = run(self.game, "check")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
