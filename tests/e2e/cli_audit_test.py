"""vornela-publish audit as an admin runs it after syncing the mirror: the
real vornela-publish publishes a client into the test server's root, so that
server (and an nginx over the same folder) serves exactly the mirror; copies
of the mirror on other servers are then damaged, one fault per file.

usage: cli_audit_test.py PUBLISH [EMULATOR]
environment: VORNELA_FIXTURES (tests/fixtures)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from cli_support import EMULATOR, LAUNCHER as PUBLISH, TestServer, host_dir, server_name
from cli_publish_test import Nginx, pe_image

KEY_A = os.path.join(os.environ["VORNELA_FIXTURES"], "release-key-a.secret")

# In the order the damage test takes them: one missing, one with other bytes
# (raw, and long enough to come in many pieces), one longer, one longer
# without a declared length. Their payload names hold "+", "=" and "~"
# (Base64 of UTF-16LE).
CLIENT = {
    "a.txt": b"first",
    "video\\intro.bik": bytes((i * 7919) % 251 for i in range(300000)),
    "a+b=c\\x.txt": b"plus and equals",
    "\u00f8\u043f\\readme.txt": b"Base64 of the folder name holds +, / and =",
}


def tool(*args):
    proc = subprocess.run(EMULATOR + [PUBLISH, *args], capture_output=True, timeout=300)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def audit(mirror, *urls):
    return tool("audit", "--mirror", host_dir(mirror), *urls)


def free_port():
    # Nothing listens there once the probe is closed.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def mirror_files(root):
    """Every file below root, by its path with "/" separators."""
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root).replace(os.sep, "/") for n in names]
    return sorted(found)


class Usage(unittest.TestCase):
    def test_a_wrong_command_line_is_refused_before_any_request(self):
        server = TestServer()
        try:
            url = server.base_url
            for args, says in [
                (["--mirror", "/m"], "audit needs --mirror OUT and a URL"),
                ([url], "audit needs --mirror OUT and a URL"),
                (["--mirror", "/m", "--connections", "0", url], "--connections needs a number from 1 to 16"),
                (["--mirror", "/m", "--connections", "17", url], "--connections needs a number from 1 to 16"),
                (["--mirror", "/m", "--connections", "four", url], "--connections needs a number from 1 to 16"),
                (["--mirror", "/m", "--mirror", "/n", url], "--mirror given twice"),
                (["--mirror", "/m", "--mirrors", url], "unknown audit option: --mirrors"),
                (["--mirror", "/m", "127.0.0.1:8080"], "not a server's base URL"),
                (["--mirror"], "--mirror needs a value"),
            ]:
                code, out, err = tool("audit", *[host_dir(a) if a.startswith("/") else a for a in args])
                self.assertEqual((code, out), (2, ""), args)
                self.assertIn("vornela-publish: " + says, err, args)
            self.assertEqual(server.requests(), [])
        finally:
            server.close()

    def test_help_gives_the_lines_it_prints(self):
        code, out, err = tool("audit", "--help")
        self.assertEqual((code, err), (0, ""))
        for line in ["vornela-publish audit --mirror OUT [--connections N] URL...",
                     "URL: missing PATH: ERROR", "URL: different PATH: same size, other bytes",
                     "URL: stale version.ini: serves version N, published M", "URL: unreachable: ERROR",
                     "URL: all N files as published", "URL: N files checked, K missing, D different"]:
            self.assertIn(line, out)

    def test_a_folder_that_is_no_mirror_fails_without_a_request(self):
        server = TestServer()
        try:
            with tempfile.TemporaryDirectory() as empty:
                code, out, err = audit(empty, server.base_url)
            self.assertEqual((code, out), (1, ""))
            self.assertIn("has no version.ini: publish a version first", err)
            self.assertEqual(server.requests(), [])
        finally:
            server.close()


class Audit(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.client = os.path.join(self.tmp.name, "element")
        for path, content in CLIENT.items():
            self.write(os.path.join(self.client, *path.split("\\")), content)
        launcher = os.path.join(self.tmp.name, "Launcher.exe")
        self.write(launcher, pe_image())
        self.server = TestServer()
        self.out = self.server.root
        self.publish(1, "--raw", "video/*", "--launcher", host_dir(launcher), "--launcher-version", "3")
        with open(os.path.join(self.out, "version.ini"), "rb") as f:
            self.version1_ini = f.read()
        self.write(os.path.join(self.client, "a.txt"), b"second")
        self.publish(2, "--raw", "video/*", "--sign", host_dir(KEY_A))
        self.files = mirror_files(self.out)
        self.others = []

    def tearDown(self):
        for server in self.others:
            server.close()
        self.server.close()
        self.tmp.cleanup()

    def write(self, name, content):
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(content)

    def publish(self, version, *extra):
        code, out, err = tool("--client", host_dir(self.client), "--mirror", host_dir(self.out),
                              "--version", str(version), *extra)
        # Payloads zlib would make larger go raw, each with its line.
        others = [line for line in err.splitlines() if not line.startswith("vornela-publish: published raw: ")]
        self.assertEqual((code, others), (0, []), out)

    def copy_server(self):
        """Another server holding a copy of the mirror as it was synced."""
        server = TestServer()
        self.others.append(server)
        shutil.copytree(self.out, server.root, dirs_exist_ok=True)
        return server

    def test_servers_that_serve_the_mirror_as_published_pass(self):
        self.assertEqual(len(self.files), 11)
        self.assertIn("vornela-release.sig", self.files)
        self.assertIn("Launcher.exe", self.files)
        work = os.path.join(self.tmp.name, "nginx")
        os.mkdir(work)
        nginx = Nginx(self.out, work)
        try:
            nginx_url = "http://127.0.0.1:%d/" % nginx.port
            code, out, err = audit(self.out, self.server.base_url, nginx_url)
        finally:
            nginx.close()
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(out.splitlines(), [f"{self.server.base_url}: all 11 files as published",
                                            f"{nginx_url}: all 11 files as published"])

        # Each file asked for once, a payload by the path a launcher asks for
        # it: its server name with "+" and "=" escaped, "~" as it is.
        targets = [urllib.parse.urlsplit(r[1]) for r in self.server.requests()]
        expected = ["/" + f for f in self.files if not f.startswith("element/")]
        expected += ["/" + urllib.parse.quote(server_name(p), safe="/-._~") for p in CLIENT]
        self.assertEqual(sorted(t.path for t in targets), sorted(expected))
        payloads = [t.path for t in targets if t.path.startswith("/element/")]
        self.assertTrue(any("%2B" in p for p in payloads) and any("%3D" in p for p in payloads)
                        and any("~" in p for p in payloads), payloads)
        # Past any cache, as the launcher asks for them.
        self.assertEqual(sorted(t.path for t in targets if "_vornela_nc=" in t.query),
                         ["/Launcher.exe", "/version.ini", "/vornela-release.sig", "/vornela-release.txt"])

    def test_each_worker_keeps_its_own_connection(self):
        for connections, most in [("1", 1), ("3", 3)]:
            before = len(self.server.requests())
            code, out, err = tool("audit", "--mirror", host_dir(self.out), "--connections", connections,
                                  self.server.base_url)
            self.assertEqual((code, err), (0, ""), out)
            ports = {r[2] for r in self.server.requests()[before:]}
            self.assertGreaterEqual(most, len(ports), connections)

    def test_each_damaged_file_and_an_unreachable_server_are_named(self):
        damaged = self.copy_server()
        root = damaged.root
        missing, corrupted, longer, chunked = (server_name(p) for p in CLIENT)
        size = {name: os.path.getsize(os.path.join(self.out, name)) for name in (longer, chunked)}
        os.remove(os.path.join(root, missing))
        with open(os.path.join(root, corrupted), "r+b") as f:
            f.seek(150000)
            f.write(b"\0\0\0")
        with open(os.path.join(root, longer), "ab") as f:
            f.write(b"tail")
        # Without a length the body is cut where it passes the published size.
        with open(os.path.join(root, chunked), "ab") as f:
            f.write(b"x" * 100000)
        damaged.fault(chunked, "chunked 1000")
        damaged.put("version.ini", self.version1_ini)
        dead = "http://127.0.0.1:%d/" % free_port()

        code, out, err = audit(self.out, self.server.base_url, damaged.base_url, dead)
        self.assertEqual((code, err), (1, ""), out)
        url = damaged.base_url
        problems = sorted([
            (missing, f"{url}: missing {missing}: HTTP status 404"),
            (corrupted, f"{url}: different {corrupted}: same size, other bytes"),
            (longer, f"{url}: different {longer}: {size[longer] + 4} bytes served, {size[longer]} published"),
            (chunked, f"{url}: different {chunked}: more than {size[chunked]} bytes served, "
                      f"{size[chunked]} published"),
            ("version.ini", f"{url}: stale version.ini: serves version 1, published 2"),
        ])
        self.assertEqual(out.splitlines(), [
            f"{self.server.base_url}: all 11 files as published",
            *[line for _, line in problems],
            f"{url}: 11 files checked, 1 missing, 4 different",
            f"{dead}: unreachable: WinHttpSendRequest (Win32=12029)",
            f"{dead}: 11 files checked, 11 missing, 0 different",
        ])

    def test_an_edited_version_ini_and_failed_transfers_are_told_apart(self):
        damaged = self.copy_server()
        with open(os.path.join(self.out, "version.ini"), "rb") as f:
            ini = f.read()
        edit = b"; edited on the server\r\n"
        damaged.put("version.ini", ini + edit)
        damaged.fault("update2.list", "status 503")
        damaged.fault("md5files.list", "reset 10")
        url = damaged.base_url
        code, out, err = audit(self.out, url)
        self.assertEqual((code, err), (1, ""), out)
        lines = out.splitlines()
        self.assertEqual(len(lines), 4, lines)
        # A body cut by the connection is a failed transfer, not other content.
        self.assertTrue(lines[0].startswith(f"{url}: missing md5files.list: "), lines[0])
        self.assertNotIn("HTTP status", lines[0])
        self.assertEqual(lines[1:], [
            f"{url}: missing update2.list: HTTP status 503",
            f"{url}: different version.ini: {len(ini) + len(edit)} bytes served, {len(ini)} published",
            f"{url}: 11 files checked, 2 missing, 1 different",
        ])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
