"""vornela-bundle, run as a build runs it (natively or under Wine), and the
bundle that the build embeds.

usage: bundle_tool_test.py TOOL [EMULATOR]
Environment: VORNELA_RECOVERY_SOURCES (resources/recovery),
VORNELA_EMBEDDED_BUNDLE (the bundle the build made), VORNELA_LAUNCHER.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

from cli_support import EMULATOR, host_dir

TOOL = sys.argv[1]


def tool(*args):
    proc = subprocess.run(EMULATOR + [TOOL, *args], capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def decode(bundle):
    """The members of a bundle, read here independently of the launcher."""
    magic, version, count = struct.unpack_from("<4sII", bundle)
    assert (magic, version) == (b"VPR1", 24)
    at, members = 12, []
    for _ in range(count):
        (units,) = struct.unpack_from("<I", bundle, at)
        path = bundle[at + 4:at + 4 + 2 * units].decode("utf-16-le")
        at += 4 + 2 * units
        md5 = bundle[at:at + 32].decode("ascii")
        (size,) = struct.unpack_from("<I", bundle, at + 32)
        data = zlib.decompress(bundle[at + 36:at + 36 + size])
        at += 36 + size
        members.append((path, md5, data))
    assert at == len(bundle)
    return members


class BundleTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.tmp.name, "src")
        self.out = os.path.join(self.tmp.name, "out.vpr")

    def tearDown(self):
        self.tmp.cleanup()

    def put(self, path, data):
        name = os.path.join(self.src, *path.split("/"))
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(data)

    def build(self):
        return tool("build", "--from", host_dir(self.src), "--out", host_dir(self.out))

    def test_build_writes_every_file_in_path_order_and_list_shows_them(self):
        files = {
            "surfaces/ui/badge.dds": bytes(range(256)) * 3,
            "configs/Тексты/привет.txt": "привет".encode("utf-8"),
            "configs/a b/empty.ini": b"",
            "configs/z.txt": b"z" * 5000,
        }
        for path, data in files.items():
            self.put(path, data)
        code, out, err = self.build()
        want = sorted((p.replace("/", "\\"), d) for p, d in files.items())
        # The members zlib makes longer are named: a bundle cannot hold them raw.
        self.assertEqual(err, "".join(f"vornela-bundle: {p}: zlib makes it larger, and it stays so: a bundle holds "
                                      "every member as a zlib stream\n"
                                      for p, d in want if len(zlib.compress(d, 9)) > len(d)))
        self.assertEqual(err.count("\n"), 2)  # the empty file and the short Cyrillic one
        self.assertEqual(code, 0)
        self.assertIn("4 members", out)

        members = decode(read(self.out))
        self.assertEqual([(p, d) for p, _, d in members], want)
        for _, md5, data in members:
            self.assertEqual(md5, hashlib.md5(data).hexdigest().upper())

        code, out, err = tool("list", host_dir(self.out))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines(),
                         [f"{p}\t{hashlib.md5(d).hexdigest().upper()}\t{len(d)}" for p, d in want])

    def test_the_same_folder_gives_the_same_bytes(self):
        self.put("surfaces/b.txt", b"b")
        self.put("configs/a.txt", b"a" * 1000)
        self.build()
        first = read(self.out)
        # Other creation order, other times.
        os.remove(os.path.join(self.src, "configs", "a.txt"))
        self.put("configs/a.txt", b"a" * 1000)
        os.utime(os.path.join(self.src, "surfaces", "b.txt"), (1, 1))
        self.build()
        self.assertEqual(read(self.out), first)

    def test_the_build_embeds_the_bundle_of_its_sources(self):
        self.src = os.environ["VORNELA_RECOVERY_SOURCES"]
        self.assertEqual(self.build()[0], 0)
        embedded = read(os.environ["VORNELA_EMBEDDED_BUNDLE"])
        # Under Wine this tool is the Windows build: both systems give these bytes.
        self.assertEqual(read(self.out), embedded)
        self.assertIn(embedded, read(os.environ["VORNELA_LAUNCHER"]))

    def test_what_the_launcher_would_refuse_is_not_written(self):
        for files, error in [
            ({}, "invalid embedded recovery file count"),
            ({"configs/a.txt": b"a", "data/b.txt": b"b"}, "unexpected recovery archive"),
            ({"configs/ui/A.txt": b"a", "configs/ui/a.txt": b"b"}, "duplicate recovery path"),
        ]:
            with self.subTest(error=error):
                self.tmp.cleanup()
                self.tmp = tempfile.TemporaryDirectory()
                self.src = os.path.join(self.tmp.name, "src")
                self.out = os.path.join(self.tmp.name, "out.vpr")
                os.mkdir(self.src)
                for path, data in files.items():
                    self.put(path, data)
                self.assertEqual(self.build(), (1, "", f"vornela-bundle: {error}\n"))
                self.assertFalse(os.path.exists(self.out))

    def test_list_names_the_defect_of_a_broken_bundle(self):
        self.put("configs/a.txt", b"alpha")
        self.build()
        good = read(self.out)
        for data, error in [(good[:-1], "embedded recovery bundle truncated"),
                            (good + b"\0", "unexpected recovery bundle trailing data"),
                            (b"VPR2" + good[4:], "unsupported embedded recovery bundle")]:
            with self.subTest(error=error):
                with open(self.out, "wb") as f:
                    f.write(data)
                self.assertEqual(tool("list", host_dir(self.out)), (1, "", f"vornela-bundle: {error}\n"))
        code, out, err = tool("list", host_dir(self.out + ".missing"))
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^vornela-bundle: cannot read .*out\.vpr\.missing \(Win32=2\)\n$")

    def test_output_to_stdout_a_pipe_and_never_through_a_link(self):
        self.put("configs/a.txt", b"alpha" * 100)
        proc = subprocess.run(EMULATOR + [TOOL, "build", "--from", host_dir(self.src), "--out", "-"],
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([(p, d) for p, _, d in decode(proc.stdout)], [("configs\\a.txt", b"alpha" * 100)])
        # The summary goes beside the bundle, not into it.
        self.assertEqual(proc.stderr.decode(), f"-: 1 members, {len(proc.stdout)} bytes\n")
        self.assertFalse(os.path.exists("-"))
        if EMULATOR:
            return  # Wine knows neither Unix links nor FIFOs as such
        target = os.path.join(self.tmp.name, "target.vpr")
        with open(target, "wb") as f:
            f.write(b"old")
        os.symlink(target, self.out)
        self.assertEqual(self.build(), (1, "", f"vornela-bundle: cannot write {self.out}: it is a symbolic link, "
                                              "which is left as it is, and so is the file it points to; give that "
                                              "file itself, or - for standard output\n"))
        self.assertEqual(read(target), b"old")
        os.remove(self.out)
        os.mkfifo(self.out)
        got = []

        def read_fifo():
            with open(self.out, "rb") as f:
                got.append(f.read())

        reader = threading.Thread(target=read_fifo, daemon=True)
        reader.start()
        code, _, err = self.build()
        reader.join(timeout=60)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(got, [proc.stdout])

    def test_usage_errors(self):
        for args, problem in ((["build", "--from", "x"], "build needs --from DIR and --out FILE"),
                              (["build", "--from"], "--from needs a value"),
                              (["build", "--from", "x", "--out"], "--out needs a value"),
                              (["build", "--bogus", "x"], "unknown option: --bogus"),
                              (["build", "stray"], "unknown argument: stray"),
                              (["list", "--bogus"], "unknown option: --bogus"),
                              (["frobnicate"], "unknown command: frobnicate")):
            code, out, err = tool(*args)
            self.assertEqual((code, out), (2, ""), args)
            self.assertTrue(err.startswith(f"vornela-bundle: {problem}\nusage: vornela-bundle"), err)
        self.assertEqual(tool()[0], 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
