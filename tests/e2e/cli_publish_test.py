"""vornela-publish: a client folder into an update server's tree, as an admin
runs it. Lists, payload names and archives are decoded here independently of
the program: zlib and UTF-16 from Python, Base64 names written out by hand,
the archive built byte by byte.

usage: cli_publish_test.py PUBLISH [EMULATOR]
"""
import base64
import hashlib
import os
import pty
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import zlib

from cli_support import EMULATOR, LAUNCHER as PUBLISH, host_dir

KEY1, KEY2 = 3141592653, 1732050807


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


def pe_image(machine=0x8664, magic=0x20B):
    """The headers of a Windows executable as far as the launcher checks a
    new launcher: "MZ", the PE header offset, signature, machine, magic."""
    image = bytearray(0x200)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 60, 0x80)
    image[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", image, 0x84, machine)
    struct.pack_into("<H", image, 0x80 + 24, magic)
    return bytes(image)


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def pck_archive(members):
    """A version 2 archive: members stored as they are, or compressed where
    that is shorter, as the game's tools do; plain table records."""
    data = bytearray(8)
    records = []
    for name, content in members:
        packed = zlib.compress(content, 9)
        stored = packed if len(packed) < len(content) else content
        record = bytearray(276)
        encoded = name.encode("gbk")
        record[:len(encoded)] = encoded
        struct.pack_into("<III", record, 260, len(data), len(content), len(stored))
        records.append(bytes(record))
        data += stored
    table_offset = len(data)
    for record in records:
        data += struct.pack("<II", len(record) ^ KEY1, len(record) ^ KEY2) + record
    tail = bytearray(280)
    struct.pack_into("<IHHI", tail, 0, 0xFDFDFEEE, 2, 2, table_offset ^ KEY1)
    description = b"Angelica File Package, Perfect World."
    tail[16:16 + len(description)] = description
    struct.pack_into("<IiHH", tail, 268, 0xF00DBEEF, len(records), 2, 2)
    data += tail
    struct.pack_into("<II", data, 0, 0x4DCA23EF, len(data))
    return bytes(data)


class Nginx:
    """nginx in the foreground serving `root` on a free loopback port: the
    kind of plain static server a community puts its mirror on."""

    def __init__(self, root, work):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nerror_log %s/error.log;\npid %s/nginx.pid;\n"
                    "events { worker_connections 16; }\nhttp {\n  access_log off;\n"
                    "  client_body_temp_path %s;\n  proxy_temp_path %s;\n  fastcgi_temp_path %s;\n"
                    "  uwsgi_temp_path %s;\n  scgi_temp_path %s;\n"
                    "  server { listen 127.0.0.1:%d; root %s; }\n}\n"
                    % (work, work, work, work, work, work, work, self.port, root))
        nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        self.proc = subprocess.Popen([nginx, "-p", work, "-e", os.path.join(work, "error.log"), "-c", conf])
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def get(self, path):
        with self.opener.open("http://127.0.0.1:%d/%s" % (self.port, path), timeout=30) as response:
            return response.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def publish(*args):
    proc = subprocess.run(EMULATOR + [PUBLISH, *args], capture_output=True, timeout=300)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


class Publish(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.client = os.path.join(self.tmp.name, "element")
        self.out = os.path.join(self.tmp.name, "mirror")
        self.files = {}  # virtual path -> content, loose files and members
        os.mkdir(self.client)

    def tearDown(self):
        self.tmp.cleanup()

    def put(self, path, content):
        name = os.path.join(self.client, *path.split("\\"))
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(content)
        self.files[path] = content

    def put_archive(self, name, members, published):
        with open(os.path.join(self.client, name), "wb") as f:
            f.write(pck_archive(members))
        for path, content in members:
            if path in published:
                self.files[path] = content

    def run_publish(self, version, *extra):
        return publish("--client", host_dir(self.client), "--mirror", host_dir(self.out),
                       "--version", str(version), *extra)

    def read(self, name):
        with open(os.path.join(self.out, name), "rb") as f:
            return f.read()

    def read_list(self, name):
        text = zlib.decompress(self.read(name))
        self.assertEqual(text[:2], b"\xff\xfe")
        lines = text[2:].decode("utf-16-le").split("\r\n")
        self.assertEqual(lines[-1], "")  # every line ends with CR LF
        return [tuple(line.split("=")) for line in lines[:-1]]

    def expected_list(self, paths):
        # Sorted by UTF-16 code units of the ASCII lower case.
        ordered = sorted(paths, key=lambda p: ascii_lower(p).encode("utf-16-be"))
        return [(p, md5(self.files[p])) for p in ordered]

    def lengthened(self, path):
        """Whether zlib at its best level makes the file longer."""
        return len(zlib.compress(self.files[path], 9)) > len(self.files[path])

    def payload(self, path):
        names = [base64.b64encode(ascii_lower(c).encode("utf-16-le")).decode().replace("/", "~")
                 for c in path.split("\\")]
        with open(os.path.join(self.out, "element", *names), "rb") as f:
            return f.read()

    def test_publishes_the_client_then_each_version_step(self):
        self.put("a.txt", b"first")
        self.put("Данные\\Файл.txt", "кириллица".encode())
        self.put("øп\\readme.txt", b"Base64 of the folder name holds +, / and =")
        self.put("video\\intro.bik", bytes(range(256)) * 8)
        self.put_archive("configs.pck", [("configs\\skills.txt", b"skill=1\r\n" * 200),
                                         ("configs\\Папка\\b.txt", b"member"),
                                         ("surfaces\\stray.dds", b"outside its folder")],
                         published={"configs\\skills.txt", "configs\\Папка\\b.txt"})
        launcher = os.path.join(self.tmp.name, "Launcher.exe")
        with open(launcher, "wb") as f:
            f.write(pe_image())

        code, out, err = self.run_publish(1, "--raw", "VIDEO/*.bik", "--launcher", host_dir(launcher),
                                          "--launcher-version", "3")
        self.assertEqual(code, 0, err)
        # The member outside its archive's folder, a hint what to do about
        # it, then each payload that goes raw because zlib would lengthen it.
        raw_lines = ["vornela-publish: published raw: %s (zlib would make its %d bytes %d)"
                     % (p, len(self.files[p]), len(zlib.compress(self.files[p], 9)))
                     for p, _ in self.expected_list(self.files) if self.lengthened(p)]
        self.assertEqual(len(raw_lines), 4)  # a.txt, the Cyrillic file, the readme and the short member
        self.assertEqual(err.splitlines(), [
            "vornela-publish: left out configs.pck member surfaces\\stray.dds: not inside the archive's folder configs",
            "vornela-publish: hint: only the members of configs.pck below configs\\ reach players (as "
            "element\\configs\\...); add the 1 left out above to the archive of their own folder, or publish them "
            "as loose files"] + raw_lines)
        self.assertEqual(out.strip(), "version 1: 6 files in md5files.list, 6 in update1.list, 6 payloads written")
        everything = self.expected_list(self.files)
        self.assertEqual(self.read_list("md5files.list"), everything)
        self.assertEqual(self.read_list("update1.list"), everything)
        for path, content in self.files.items():
            if path.endswith(".bik") or self.lengthened(path):
                self.assertEqual(self.payload(path), content)
            else:
                self.assertEqual(zlib.decompress(self.payload(path)), content, path)
        self.assertEqual(self.read("Launcher.exe"), pe_image())
        launcher_keys = "LauncherFile=Launcher.exe\r\nLauncherVer=3\r\nLauncherMD5=%s\r\n" % md5(pe_image())
        self.assertEqual(self.read("version.ini").decode(), "Version=1\r\n" + launcher_keys)
        update1 = self.read("update1.list")

        # One file changed, one added: only they make the step; the launcher
        # keys stay without --launcher.
        self.put("a.txt", b"second")
        self.put("new\\added.txt", b"added")
        code, out, err = self.run_publish(2)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.read_list("update2.list"), self.expected_list(["a.txt", "new\\added.txt"]))
        self.assertEqual(self.read_list("md5files.list"), self.expected_list(self.files))
        self.assertEqual(self.payload("a.txt"), b"second")  # raw: zlib would lengthen it
        self.assertEqual(self.payload("video\\intro.bik")[:2], b"\x78\xda")  # no --raw this time: zlib
        self.assertEqual(self.read("update1.list"), update1)
        self.assertEqual(self.read("version.ini").decode(), "Version=2\r\n" + launcher_keys)

        # The same client again: an empty step, and the very same lists.
        md5files = self.read("md5files.list")
        code, out, err = self.run_publish(3)
        self.assertEqual(code, 0, err)
        self.assertEqual(zlib.decompress(self.read("update3.list")), b"\xff\xfe")
        self.assertEqual(self.read("md5files.list"), md5files)
        self.assertIn("0 in update3.list, 0 payloads written", out)

        # Only the next version is accepted.
        for wrong in ("3", "5"):
            code, out, err = self.run_publish(wrong)
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err.strip(), "vornela-publish: version %s refused: the mirror is at version 3, "
                                          "so the next one is 4" % wrong)
        self.assertIn("Version=3\r\n", self.read("version.ini").decode())
        self.assertFalse(os.path.exists(os.path.join(self.out, "update5.list")))

    def test_a_plain_nginx_serves_each_payload_at_the_url_the_launcher_requests(self):
        for path in ["Данные\\Файл.txt", "øп\\readme.txt", "a+b=c\\x.txt", "data\\Models.PCK"]:
            self.put(path, path.encode())
        code, _, err = self.run_publish(1)
        self.assertEqual(code, 0, err)
        work = os.path.join(self.tmp.name, "nginx")
        os.mkdir(work)
        nginx = Nginx(self.out, work)
        try:
            urls = []
            for path, content in self.files.items():
                # "element/" + the server path: per component ASCII lower
                # case, UTF-16LE, Base64 with "/" as "~", percent-encoded.
                url = "element/" + "/".join(
                    urllib.parse.quote(base64.b64encode(ascii_lower(c).encode("utf-16-le")).decode()
                                       .replace("/", "~"), safe="-._~")
                    for c in path.split("\\"))
                body = nginx.get(url)
                self.assertEqual(body if self.lengthened(path) else zlib.decompress(body), content, path)
                urls.append(url)
            self.assertTrue(any("%2B" in u and "~" in u for u in urls) and any("%3D" in u for u in urls), urls)
            self.assertEqual(zlib.decompress(nginx.get("md5files.list"))[:2], b"\xff\xfe")
        finally:
            nginx.close()

    def test_a_name_the_launcher_refuses_fails_the_run_before_anything_is_written(self):
        self.put("good.txt", b"good")
        self.put_archive("configs.pck", [("configs\\con.txt", b"device name"), ("configs\\ok.txt", b"ok")],
                         published=set())
        code, out, err = self.run_publish(1)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err.splitlines(), [
            "vornela-publish: cannot publish configs.pck member configs\\con.txt: "
            "reserved Windows device name in virtual path",
            "vornela-publish: the client folder holds 1 file(s) that cannot be published"])
        self.assertFalse(os.path.exists(self.out))

    def test_a_launcher_the_launcher_would_refuse_fails_the_run_before_anything_is_written(self):
        self.put("good.txt", b"good")
        cases = [
            (b"<html>Not Found</html>" * 4, "Файл обновления не является Windows EXE"),
            (pe_image(machine=0x14C, magic=0x10B), "Обновление лаунчера должно быть x64"),
        ]
        for image, reason in cases:
            launcher = os.path.join(self.tmp.name, "Launcher.exe")
            with open(launcher, "wb") as f:
                f.write(image)
            code, out, err = self.run_publish(1, "--launcher", host_dir(launcher), "--launcher-version", "2")
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err.strip(), "vornela-publish: the launcher file Launcher.exe is not a 64-bit Windows "
                                          "executable the launcher accepts (%s)" % reason)
            self.assertFalse(os.path.exists(self.out))

    def test_usage_errors(self):
        client, out = host_dir(self.client), host_dir(self.out)
        both = ["--client", client, "--mirror", out]
        cases = [
            ([], "--client, --mirror and --version are required"),
            (both, "--client, --mirror and --version are required"),
            (both + ["--version", "0"], "--version needs a number of 1 or more"),
            (both + ["--version", "x1"], "--version needs a number of 1 or more"),
            (both + ["--version", "1", "--launcher", "L.exe"], "--launcher and --launcher-version go together"),
            (both + ["--version", "1", "--launcher-version", "2"], "--launcher and --launcher-version go together"),
            (both + ["--version", "1", "--version", "1"], "--version given twice"),
            (both + ["--version", "1", "--key1", "pi"], "--key1 and --key2 take a decimal or 0x-hexadecimal number"),
            (both + ["--version", "1", "--frobnicate", "1"], "unknown option: --frobnicate"),
            # Last on the line, an unknown option is named as one all the same.
            (both + ["--version", "1", "--frobnicate"], "unknown option: --frobnicate"),
            (both + ["--version"], "--version needs a value"),
            (["keygen", "--secret", "s", "--bogus"], "unknown keygen option: --bogus"),
            (["keygen", "--secret"], "--secret needs a value"),
            (["show-list"], "show-list needs one FILE"),
            (["show-list", "a.list", "b.list"], "show-list needs one FILE"),
            (["show-list", "--bogus"], "unknown option: --bogus"),
        ]
        for args, problem in cases:
            code, _, err = publish(*args)
            self.assertEqual(code, 2, args)
            self.assertTrue(err.startswith("vornela-publish: " + problem + "\nusage: vornela-publish"), err)
        self.assertFalse(os.path.exists(self.out))
        code, out, _ = publish("--help")
        self.assertEqual(code, 0)
        self.assertIn("--raw PATTERN", out)
        self.assertIn("vornela-publish show-list FILE", out)

    def test_the_game_folder_above_element_is_refused(self):
        game = os.path.join(self.tmp.name, "game")
        os.makedirs(os.path.join(game, "element", "data"))
        with open(os.path.join(game, "element", "data", "a.txt"), "wb") as f:
            f.write(b"a")
        code, out, err = publish("--client", host_dir(game), "--mirror", host_dir(self.out), "--version", "1")
        self.assertEqual((code, out), (1, ""))
        element = host_dir(os.path.join(game, "element"))
        self.assertEqual(err, f"vornela-publish: the client folder {host_dir(game)} holds an element folder, so it is "
                              f"the game folder above the client: give --client {element} (from here players would "
                              "get element\\element\\...)\n")
        self.assertFalse(os.path.exists(self.out))
        # Given as it says, it publishes.
        code, _, err = publish("--client", element, "--mirror", host_dir(self.out), "--version", "1")
        self.assertEqual(code, 0, err)

    def test_show_list_prints_what_a_launcher_reads_from_a_list(self):
        self.put("a.txt", b"alpha")
        self.put("Данные\\Файл.txt", "кириллица".encode())
        self.put("数据\\图.dds", b"\x01\x02")
        self.assertEqual(self.run_publish(1)[0], 0)
        first = self.expected_list(self.files)
        self.put("a.txt", b"changed")
        self.assertEqual(self.run_publish(2)[0], 0)
        for name, entries in (("update1.list", first), ("update2.list", self.expected_list(["a.txt"])),
                              ("md5files.list", self.expected_list(self.files))):
            code, out, err = publish("show-list", host_dir(os.path.join(self.out, name)))
            self.assertEqual((code, err), (0, ""), name)
            self.assertEqual(out, "".join(f"{p}={m}\n" for p, m in entries), name)
        # A list as a launcher would refuse it, with the launcher's reason.
        not_a_list = os.path.join(self.tmp.name, "plain.list")
        with open(not_a_list, "wb") as f:
            f.write(("a.txt=%s\r\n" % md5(b"x")).encode("utf-16-le"))
        code, out, err = publish("show-list", host_dir(not_a_list))
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(f"vornela-publish: {host_dir(not_a_list)}: "), err)
        unsafe = os.path.join(self.tmp.name, "unsafe.list")
        with open(unsafe, "wb") as f:
            f.write(zlib.compress(("\ufeffdata/../x=%s\r\n" % md5(b"x")).encode("utf-16-le")))
        self.assertEqual(publish("show-list", host_dir(unsafe)),
                         (1, "", f"vornela-publish: {host_dir(unsafe)}: unsafe virtual path component\n"))
        missing = host_dir(os.path.join(self.tmp.name, "missing.list"))
        code, _, err = publish("show-list", missing)
        self.assertEqual((code, err), (1, f"vornela-publish: {missing}: cannot open {missing} (Win32=2)\n"))

    @unittest.skipIf(EMULATOR, "a Unix terminal is no Windows console")
    def test_a_terminal_sees_progress_and_a_pipe_does_not(self):
        self.put("big.bin", bytes(range(256)) * (10 << 12))  # 10 MiB: named before it starts
        self.put("small.txt", b"small" * 100)
        secret, public = (os.path.join(self.tmp.name, name) for name in ("release.secret", "release.pub"))
        self.assertEqual(publish("keygen", "--secret", secret, "--public", public)[0], 0)
        master, slave = pty.openpty()
        seen = bytearray()

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed
                    return
                if not chunk:
                    return
                seen.extend(chunk)

        drainer = threading.Thread(target=drain, daemon=True)
        drainer.start()
        try:
            proc = subprocess.run([PUBLISH, "--client", self.client, "--mirror", self.out, "--version", "1",
                                   "--raw", "big.bin", "--sign", secret],
                                  stdout=subprocess.PIPE, stderr=slave, timeout=300)
        finally:
            os.close(slave)
            drainer.join(timeout=30)
            os.close(master)
        self.assertEqual(proc.returncode, 0)
        # The summary on stdout, a pipe, is as it always was.
        self.assertEqual(proc.stdout.decode().splitlines()[0],
                         "version 1: 2 files in md5files.list, 2 in update1.list, 2 payloads written")
        self.assertTrue(proc.stdout.decode().splitlines()[1].startswith("signed release: client 1"), proc.stdout)
        text = seen.decode("utf-8")
        publishing, signing = text.split("\rsigning ", 1)
        signing = "\rsigning " + signing
        self.assertIn("\rpublishing 0% big.bin, 10 MB", publishing)
        # The 10 MB payload (raw) is named as it is hashed.
        big = base64.b64encode("big.bin".encode("utf-16-le")).decode()
        self.assertRegex(signing, r"\rsigning \d+%% element/%s, 10 MB" % re.escape(big))
        # Each cleared at its end: blanks over the line, the cursor back at its start.
        self.assertRegex(publishing, r"\r +\r$")
        self.assertRegex(signing, r"\r +\r$")
        self.assertNotIn("\n", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
