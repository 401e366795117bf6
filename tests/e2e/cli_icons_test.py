"""vornela-launcher icons: a guild icon set published with vornela-publish,
served by the test server and installed into surfaces.pck.

usage: cli_icons_test.py LAUNCHER [EMULATOR]; VORNELA_PCK_TOOL names
vornela-pck, VORNELA_PUBLISH_TOOL vornela-publish.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from cli_support import EMULATOR, TestServer, host_dir, run

PCK_TOOL = os.environ["VORNELA_PCK_TOOL"]
PUBLISH_TOOL = os.environ["VORNELA_PUBLISH_TOOL"]


def tool(program, *args):
    proc = subprocess.run(EMULATOR + [program, *args], capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def png_rgba(width, height, pixels):
    """A PNG of 8-bit RGBA rows; pixels is a list of (r, g, b, a), row by row."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\x00" + b"".join(bytes(p) for p in pixels[y * width:(y + 1) * width]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class IconsCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "game")
        os.makedirs(os.path.join(self.dir, "element"))
        self.server = TestServer()
        self.site = os.path.join(self.server.root, "klan")
        self.pixels = [(10 * i, 255 - 10 * i, 7 * i, 100 + i) for i in range(6)]
        self.png = self.file("atlas.png", png_rgba(3, 2, self.pixels))
        self.list = self.file("list.txt", "1 Вороны\r\n2 Совы\r\n".encode("utf-8"))
        with open(os.path.join(self.dir, "launcher.ini"), "wb") as f:
            f.write(("[GuildIcons]\r\nVersionUrl=%sklan/version.txt\r\nListUrl=%sklan/iconlist_guild.txt\r\n"
                     "ImageUrl=%sklan/iconlist_guild.png\r\n" % ((self.server.base_url,) * 3)).encode("utf-8"))

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def publish(self, version, list_file=None, png=None):
        return tool(PUBLISH_TOOL, "--guild-icons", host_dir(self.site), "--list", host_dir(list_file or self.list),
                    "--png", host_dir(png or self.png), "--version", str(version))

    def member(self, name):
        out = os.path.join(self.tmp.name, "member")
        code, _, err = tool(PCK_TOOL, "extract", host_dir(os.path.join(self.dir, "element", "surfaces.pck")),
                            "surfaces\\iconset\\" + name, host_dir(out))
        self.assertEqual(code, 0, err)
        with open(out, "rb") as f:
            return f.read()

    def test_installs_a_published_set_into_surfaces_pck(self):
        self.assertEqual(self.publish(3)[0], 0)
        with open(os.path.join(self.site, "version.txt"), "rb") as f:
            self.assertEqual(f.read(), b"3\r\n")
        self.assertEqual(tool(PCK_TOOL, "create", host_dir(os.path.join(self.dir, "element", "surfaces.pck")))[0], 0)

        code, out, err = run(self.dir, "icons")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            "Проверяю обновление иконок кланов...",
            "Версия иконок кланов: локальная 0, серверная 3",
            "Загружаю иконки кланов версии 3...",
            "Иконки кланов записаны в surfaces.pck: surfaces\\iconset\\iconlist_guild.txt/.dds",
            "Иконки кланов обновлены до версии 3",
        ])
        with open(self.list, "rb") as f:
            self.assertEqual(self.member("iconlist_guild.txt"), f.read())
        dds = self.member("iconlist_guild.dds")
        self.assertEqual(dds[:4], b"DDS ")
        self.assertEqual(struct.unpack("<II", dds[12:20]), (2, 3))
        self.assertEqual(dds[128:], b"".join(bytes((b, g, r, a)) for r, g, b, a in self.pixels))
        with open(os.path.join(self.dir, "launcher.ini"), encoding="utf-8") as f:
            self.assertIn("GuildIconVer=3\n", f.read())

        # Current: one request, nothing written.
        before = len(self.server.requests())
        code, out, _ = run(self.dir, "icons")
        self.assertEqual((code, out.splitlines()[-1]), (0, "Версия иконок кланов: локальная 3, серверная 3"))
        self.assertEqual(len(self.server.requests()), before + 1)

        # A newer set whose picture the site lost.
        self.assertEqual(self.publish(4)[0], 0)
        os.remove(os.path.join(self.site, "iconlist_guild.png"))
        code, out, _ = run(self.dir, "icons")
        self.assertEqual((code, out.splitlines()[-1]), (1, "Не удалось обновить иконки кланов: HTTP status 404"))

    def test_loose_files_when_the_client_has_no_surfaces_pck(self):
        self.assertEqual(self.publish(1)[0], 0)
        code, out, _ = run(self.dir, "icons")
        self.assertEqual(code, 0)
        self.assertIn("surfaces.pck не найден — иконки кланов записаны в element\\surfaces\\iconset", out)
        with open(os.path.join(self.dir, "element", "surfaces", "iconset", "iconlist_guild.dds"), "rb") as f:
            self.assertEqual(len(f.read()), 128 + 4 * 6)

    def test_publish_refuses_what_launchers_would_refuse(self):
        self.assertEqual(self.publish(5)[0], 0)
        code, _, err = self.publish(5)
        self.assertEqual((code, err.strip()), (1, "vornela-publish: version 5 is not above the published 5"))
        code, _, err = self.publish(6, list_file=self.file("empty.txt", b""))
        self.assertEqual(code, 1)
        self.assertIn("the icon list is empty", err)
        code, _, err = self.publish(6, png=self.file("fake.png", b"<html>not found</html>"))
        self.assertEqual((code, err.strip()), (1, "vornela-publish: the picture: cannot decode guild icon PNG"))
        with open(os.path.join(self.site, "version.txt"), "rb") as f:
            self.assertEqual(f.read(), b"5\r\n")
        code, _, _ = tool(PUBLISH_TOOL, "--guild-icons", host_dir(self.site), "--list", host_dir(self.list),
                          "--version", "6")
        self.assertEqual(code, 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
