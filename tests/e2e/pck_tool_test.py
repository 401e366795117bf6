"""vornela-pck: run as an admin runs it, natively or under Wine.

usage: pck_tool_test.py PCK_TOOL [EMULATOR]
"""
import os
import pty
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import tty
import unittest
import zlib

TOOL = sys.argv[1]
EMULATOR = sys.argv[2:3]
KEY1, KEY2 = 3141592653, 1732050807


def host_path(path):
    # Under Wine the Unix root is drive Z:.
    return "Z:" + path.replace("/", "\\") if EMULATOR else path


def run(*args):
    proc = subprocess.run(EMULATOR + [TOOL, *args], capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def build_v3(members, key1=KEY1, key2=KEY2):
    """A version 3 archive as the game's tools write it: members are
    (gbk name, data, compress[, size the record gives]); records are
    zlib-compressed."""
    out = bytearray(struct.pack("<IQ", 0x4DCA23EF, 0))
    table = bytearray()
    for name, data, compress, *size in members:
        stored = zlib.compress(data) if compress else data
        record = bytearray(288)
        record[:len(name)] = name
        struct.pack_into("<qii", record, 264, len(out), size[0] if size else len(data), len(stored))
        out += stored
        packed = zlib.compress(bytes(record))
        table += struct.pack("<II", len(packed) ^ key1, len(packed) ^ key2) + packed
    table_offset = len(out)
    out += table
    mask = (key1 - (1 << 32) if key1 & 0x80000000 else key1) & 0xFFFFFFFFFFFFFFFF
    tail = bytearray(288)
    struct.pack_into("<IHHQ", tail, 0, 0xFDFDFEEE, 3, 2, table_offset ^ mask)
    tail[20:57] = b"Angelica File Package, Perfect World."
    struct.pack_into("<I", tail, 272, 0xF00DBEEF)
    struct.pack_into("<iHH", tail, 280, len(members), 3, 2)
    out += tail
    struct.pack_into("<Q", out, 4, len(out))
    return bytes(out)


class PckTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self, archive, *keys):
        code, out, err = run(*keys, "list", host_path(self.path(archive)))
        self.assertEqual(code, 0, err)
        return [line.split("\t") for line in out.splitlines()]

    def test_create_add_list_extract_check(self):
        for version, header in (("2", 8), ("3", 12)):
            archive = f"v{version}.pck"
            code, out, err = run("create", host_path(self.path(archive)), "--version", version)
            self.assertEqual((code, out, err), (0, "", ""))
            self.assertEqual(len(self.read(archive)), header + (280 if version == "2" else 288))
            self.assertEqual(self.listing(archive), [])

            self.write("a.txt", b"alpha" * 100)
            self.write("b.bin", bytes(range(256)))
            code, out, err = run("add", host_path(self.path(archive)), "Configs/A.txt", host_path(self.path("a.txt")),
                                 "数据\\Б.bin", host_path(self.path("b.bin")))
            self.assertEqual(code, 0, err)
            # Only ASCII letters fold: the Cyrillic capital stays.
            self.assertEqual(out.splitlines(), ["added\tconfigs\\a.txt", "added\t数据\\Б.bin"])
            self.assertEqual(self.listing(archive), [["configs\\a.txt", "500", "500", str(header)],
                                                     ["数据\\Б.bin", "256", "256", str(header + 500)]])

            # A smaller replacement stays where the member was.
            self.write("a2.txt", b"short")
            code, out, _ = run("add", host_path(self.path(archive)), "CONFIGS\\a.txt", host_path(self.path("a2.txt")))
            self.assertEqual((code, out), (0, "replaced\tconfigs\\a.txt\n"))
            self.assertEqual(self.listing(archive)[0], ["configs\\a.txt", "5", "5", str(header)])

            code, _, err = run("extract", host_path(self.path(archive)), " /数据/Б.BIN ", host_path(self.path("out.bin")))
            self.assertEqual(code, 0, err)
            self.assertEqual(self.read("out.bin"), bytes(range(256)))
            self.assertEqual(run("check", host_path(self.path(archive)))[:2], (0, "members: 2, unreadable: 0\n"))

    def test_keep_tables_and_no_save_shape_the_archive_for_recovery(self):
        archive = host_path(self.path("history.pck"))
        self.write("a.txt", b"a" * 1000)
        self.write("b.txt", b"b" * 3000)
        self.assertEqual(run("create", archive)[0], 0)
        self.assertEqual(run("add", archive, "configs\\a.txt", host_path(self.path("a.txt")))[0], 0)
        first = self.read("history.pck")
        code, _, err = run("add", "--keep-tables", archive, "configs\\b.txt", host_path(self.path("b.txt")))
        self.assertEqual(code, 0, err)
        # Past the header's length field, the first table and its tail are
        # still there, untouched, before the new data.
        self.assertEqual(self.read("history.pck")[12:len(first)], first[12:])
        self.assertEqual([row[0] for row in self.listing("history.pck")], ["configs\\a.txt", "configs\\b.txt"])

        kept = self.read("history.pck")
        code, _, err = run("add", "--no-save", archive, "configs\\c.txt", host_path(self.path("b.txt")))
        self.assertEqual(code, 0, err)
        self.assertNotEqual(self.read("history.pck"), kept)
        self.assertEqual(run("list", archive)[0], 1)  # as after an interrupted write
        self.assertEqual(run("list", "--no-save", archive)[0], 2)
        # Its journal is pending: check reports it, rollback undoes the write.
        code, out, err = run("check", archive)
        self.assertEqual(code, 1)
        self.assertEqual(out, f"pending journal: {archive}-journal (an interrupted write; rollback, any write or "
                              "the launcher's next run undoes it)\n")
        self.assertNotEqual(err, "")  # the archive does not open
        self.assertEqual(run("rollback", archive)[:2], (0, "rolled back\n"))
        self.assertEqual(self.read("history.pck"), kept)
        self.assertEqual(run("check", archive)[:2], (0, "members: 2, unreadable: 0\n"))
        self.assertEqual(run("rollback", archive)[:2], (0, "no journal\n"))

    def test_a_write_into_an_archive_with_a_pending_journal_rolls_it_back_first(self):
        archive = host_path(self.path("a.pck"))
        self.write("a.txt", b"a" * 100)
        self.write("big.bin", os.urandom(5000))
        self.assertEqual(run("create", archive)[0], 0)
        self.assertEqual(run("add", archive, "configs\\a.txt", host_path(self.path("a.txt")))[0], 0)
        # Replaced in place: the archive still opens with the pending journal.
        self.write("short.txt", b"short")
        self.assertEqual(run("add", "--no-save", archive, "configs\\a.txt", host_path(self.path("short.txt")))[0], 0)
        code, out, _ = run("check", archive)
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("pending journal: "), out)
        self.assertTrue(out.endswith("members: 1, unreadable: 0\n"), out)
        code, _, err = run("add", archive, "configs\\b.bin", host_path(self.path("big.bin")))
        self.assertEqual(code, 0, err)
        self.assertFalse(os.path.exists(self.path("a.pck-journal")))
        self.assertEqual(self.read("a.pck")[12:112], b"a" * 100)  # the old bytes back, then saved
        self.assertEqual(run("extract", archive, "configs\\a.txt", host_path(self.path("out.txt")))[0], 0)
        self.assertEqual(self.read("out.txt"), b"a" * 100)
        self.assertEqual(run("check", archive)[:2], (0, "members: 2, unreadable: 0\n"))

    def test_reads_archives_of_the_games_tools_and_reports_damage(self):
        text = b"configs text " * 400
        image = build_v3([("configs\\Text.txt".encode("gbk"), text, True),
                          ("数据\\图.dds".encode("gbk"), b"\x01\x02\x03", False)])
        self.write("game.pck", image)
        self.assertEqual([row[:3] for row in self.listing("game.pck")],
                         [["configs\\Text.txt", str(len(text)), str(len(zlib.compress(text)))],
                          ["数据\\图.dds", "3", "3"]])
        code, _, _ = run("extract", host_path(self.path("game.pck")), "configs/text.txt", host_path(self.path("t")))
        self.assertEqual(code, 0)
        self.assertEqual(self.read("t"), text)

        # A broken stream, and a well-formed one shorter than its record says.
        damaged = bytearray(build_v3([("configs\\Text.txt".encode("gbk"), text, True),
                                      ("数据\\图.dds".encode("gbk"), b"\x01\x02\x03", False),
                                      (b"short.txt", text, True, len(text) + 1)]))
        damaged[12 + 20] ^= 0xFF  # inside the first compressed member
        self.write("game.pck", bytes(damaged))
        code, out, err = run("check", host_path(self.path("game.pck")))
        self.assertEqual((code, out), (1, "members: 3, unreadable: 2\n"))
        self.assertIn("configs\\Text.txt: ", err)
        self.assertIn("short.txt: inflated length differs from the member's size", err)

    def test_keys_come_from_the_options(self):
        self.write("k.pck", build_v3([(b"a.txt", b"keyed", False)], key1=0x80000001, key2=7))
        code, _, err = run("list", host_path(self.path("k.pck")))
        self.assertEqual((code, err), (1, "invalid PCK table offset\n"))
        self.assertEqual(self.listing("k.pck", "--key1", "0x80000001", "--key2", "7"), [["a.txt", "5", "5", "12"]])
        code, _, err = run("--key1", "nonsense", "list", host_path(self.path("k.pck")))
        self.assertEqual((code, err), (1, "invalid stoull argument\n"))

    def test_failures_leave_the_archive_alone(self):
        archive = host_path(self.path("x.pck"))
        self.assertEqual(run("create", archive)[0], 0)
        before = self.read("x.pck")
        code, _, err = run("create", archive)
        self.assertEqual((code, err), (1, f"cannot create PCK part: {archive} (Win32=80)\n"
                                          f"архив {archive} уже существует\n"))
        # A continuation part left from an earlier archive of that name.
        self.write("y.pkx", b"part")
        code, _, err = run("create", host_path(self.path("y.pck")))
        part = host_path(self.path("y.pkx"))
        self.assertEqual((code, err), (1, f"cannot create PCK part: {part} (Win32=80)\n"
                                          f"архив {host_path(self.path('y.pck'))} не создан: уже существует его часть "
                                          f"{part}\n"))
        self.assertFalse(os.path.exists(self.path("y.pck")))
        self.write("in.txt", b"data")
        code, _, err = run("add", archive, "a.txt", host_path(self.path("in.txt")), "b.txt",
                           host_path(self.path("missing.txt")))
        self.assertEqual(code, 1)
        self.assertIn("(Win32=2)", err)
        self.assertEqual(self.read("x.pck"), before)
        code, _, err = run("extract", archive, "a.txt", host_path(self.path("out")))
        self.assertEqual((code, err), (1, "no such member: a.txt\n"))
        code, _, err = run("check", host_path(self.path("none.pck")))
        self.assertEqual((code, err), (1, "PCK archive not found\n"))
        code, _, err = run("add", archive, "../" + "n" * 300, host_path(self.path("in.txt")))
        self.assertEqual((code, err), (1, "PCK path too long\n"))
        self.assertEqual(self.read("x.pck"), before)

    def test_usage_errors_exit_with_2(self):
        archive = host_path(self.path("x.pck"))
        for args, problem in ((["frobnicate"], "unknown command: frobnicate"),
                              (["list"], "wrong number of arguments for list"),
                              (["list", archive, "extra"], "wrong number of arguments for list"),
                              (["add", archive, "a.txt"], "wrong number of arguments for add"),
                              (["create", archive, "--version", "4"], "--version must be 2 or 3"),
                              (["list", archive, "--version", "3"], "--version applies to create only"),
                              (["--key1"], "--key1 needs a value"),
                              (["--bogus", "list", archive], "unknown option: --bogus"),
                              # Last on the line, an unknown option is still named as one.
                              (["list", archive, "--bogus"], "unknown option: --bogus")):
            code, out, err = run(*args)
            self.assertEqual((code, out), (2, ""), args)
            self.assertTrue(err.startswith(problem + "\nusage: vornela-pck"), err)
        code, out, err = run()
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.startswith("usage: vornela-pck"), err)
        self.assertFalse(os.path.exists(self.path("x.pck")))

    def test_add_warns_of_a_member_outside_the_archives_folder(self):
        self.write("in.txt", b"data")
        source = host_path(self.path("in.txt"))
        warning = ("warning: {} lies outside {}\\, the folder of {}: vornela-publish will leave it out, and "
                   "players will not get it\n")
        for name, member, warned in (("configs.pck", "textures\\x.dds", True),
                                     ("configs.pck", "Configs/a.txt", False),
                                     ("Surfaces.PCK", "surfaces\\b.txt", False),
                                     ("configs.pck", "configs.txt", True),  # no folder at all
                                     ("configs.pck", "configsx\\c.txt", True),
                                     ("backup.bin", "textures\\x.dds", False)):  # no client archive's name
            with self.subTest(name=name, member=member):
                archive = host_path(self.path(name))
                if not os.path.exists(self.path(name)):
                    self.assertEqual(run("create", archive)[0], 0)
                code, out, err = run("add", archive, member, source)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.endswith("\t" + member.replace("/", "\\").lower() + "\n"), out)
                folder = name[:-4]
                key = member.replace("/", "\\").lower()
                self.assertEqual(err, warning.format(key, folder, name) if warned else "")
        self.assertEqual(self.listing("configs.pck")[0][0], "textures\\x.dds")  # stored all the same

    def test_extract_writes_through_devices_and_pipes_and_refuses_links(self):
        archive = host_path(self.path("a.pck"))
        data = b"\r\n\x1a\x00line\n" + bytes(range(256)) * 40
        self.write("in.bin", data)
        self.assertEqual(run("create", archive)[0], 0)
        self.assertEqual(run("add", archive, "a\\m.bin", host_path(self.path("in.bin")))[0], 0)

        # "-": standard output, byte for byte (no CR before LF on Windows).
        proc = subprocess.run(EMULATOR + [TOOL, "extract", archive, "a\\m.bin", "-"], capture_output=True,
                              timeout=120)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, data, b""))
        self.assertFalse(os.path.exists(self.path("-")))

        # A folder is refused by name.
        os.mkdir(self.path("folder"))
        code, _, err = run("extract", archive, "a\\m.bin", host_path(self.path("folder")))
        self.assertEqual((code, err), (1, f"cannot write {host_path(self.path('folder'))}: it is a folder\n"))

        # A regular file is replaced.
        self.write("old.bin", b"old")
        self.assertEqual(run("extract", archive, "a\\m.bin", host_path(self.path("old.bin")))[0], 0)
        self.assertEqual(self.read("old.bin"), data)

        if EMULATOR:
            # Wine shows a Unix link as the file it points to and cannot
            # open a FIFO at all: those cases are the native build's.
            return
        # A link, and the file it points to, stay as they are; so does a
        # dangling one, which creates nothing.
        self.write("target.bin", b"target")
        for link, target in (("link.bin", "target.bin"), ("dangling.bin", "nowhere.bin")):
            os.symlink(target, self.path(link))
            code, _, err = run("extract", archive, "a\\m.bin", self.path(link))
            self.assertEqual(code, 1)
            self.assertEqual(err, f"cannot write {self.path(link)}: it is a symbolic link, which is left as it is, and "
                                  "so is the file it points to; give that file itself, or - for standard output\n")
            self.assertEqual(os.readlink(self.path(link)), target)
        self.assertEqual(self.read("target.bin"), b"target")
        self.assertFalse(os.path.exists(self.path("nowhere.bin")))

        # A FIFO is written through to the program reading it.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        got = []

        def read_fifo():
            with open(fifo, "rb") as f:
                got.append(f.read())

        reader = threading.Thread(target=read_fifo, daemon=True)
        reader.start()
        code, _, err = run("extract", archive, "a\\m.bin", fifo)
        reader.join(timeout=60)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(got, [data])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

        # A character device too: a terminal, raw so that it passes bytes as
        # they are.
        master, slave = pty.openpty()
        try:
            tty.setraw(slave)
            device = os.ttyname(slave)
            received = bytearray()

            def drain():
                while len(received) < len(data):
                    received.extend(os.read(master, 65536))

            drainer = threading.Thread(target=drain, daemon=True)
            drainer.start()
            code, _, err = run("extract", archive, "a\\m.bin", device)
            drainer.join(timeout=60)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(bytes(received), data)
            self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        finally:
            os.close(slave)
            os.close(master)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
