"""An update killed while it writes the archives, at every file operation
from the first write into an archive to the end of the run, then started
again: every archive opens with each member old or new, and the second run
brings the client to the server's version. Likewise for loose files, from
the first byte of their download on: each is old or new, never partial.

The killed process is a copy of vornela-launcher built with a kill switch
(tests/support/kill_point.cpp): it ends itself with SIGKILL, or with
TerminateProcess under Wine, just before the chosen operation. Everything
else is the real vornela-launcher and vornela-pck.

usage: cli_kill_test.py LAUNCHER [EMULATOR]; VORNELA_KILL_LAUNCHER names the
copy with the kill switch, VORNELA_PCK_TOOL vornela-pck.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from cli_support import EMULATOR, TestServer, host_dir, run
from cli_update_test import list_bytes, server_name

KILL_LAUNCHER = os.environ["VORNELA_KILL_LAUNCHER"]
PCK_TOOL = os.environ["VORNELA_PCK_TOOL"]
KEY1, KEY2 = 3141592653, 1732050807


def read_archive(path):
    """{lower-case member path: bytes} of a one-part archive, read with this
    file's own reader of the format, or an exception when it does not open."""
    with open(path, "rb") as f:
        data = f.read()
    version = struct.unpack_from("<h", data, len(data) - 4)[0]
    count = struct.unpack_from("<i", data, len(data) - 8)[0]
    if version == 3:
        mask = (KEY1 - (1 << 32) if KEY1 & 0x80000000 else KEY1) & 0xFFFFFFFFFFFFFFFF
        position = struct.unpack_from("<Q", data, len(data) - 280)[0] ^ mask
    else:
        position = struct.unpack_from("<I", data, len(data) - 272)[0] ^ KEY1
    members = {}
    for _ in range(count):
        length = struct.unpack_from("<I", data, position)[0] ^ KEY1
        if struct.unpack_from("<I", data, position + 4)[0] ^ KEY2 != length:
            raise ValueError("record length mismatch")
        record = data[position + 8:position + 8 + length]
        position += 8 + length
        try:
            record = zlib.decompress(record)
        except zlib.error:
            pass
        name = record[:260].split(b"\0")[0].decode("gbk").replace("/", "\\")
        offset, size, stored = struct.unpack_from("<qii" if version == 3 else "<Iii", record,
                                                  264 if version == 3 else 260)
        body = data[offset:offset + stored]
        members[name.lower()] = zlib.decompress(body) if stored < size else body
    return members


def pck(*args):
    proc = subprocess.run(EMULATOR + [PCK_TOOL, *args], capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def blob(seed, size):
    return random.Random(seed).randbytes(size)


# Version 1 and the files version 2 changes: members rewritten in place
# (same size, smaller), grown past the old end, new; a loose file.
V1 = {
    "configs.pck": {"configs\\a.txt": blob(1, 3000), "configs\\b.txt": blob(2, 500),
                    "configs\\c.txt": blob(3, 100), "configs\\keep.txt": blob(4, 700)},
    "models.pck": {"models\\m1.ski": blob(5, 10000), "models\\m2.ski": blob(6, 4000),
                   "models\\keep.ski": blob(7, 900)},
}
V2_CHANGES = {
    "configs\\a.txt": blob(11, 3000), "configs\\b.txt": blob(12, 200), "configs\\c.txt": blob(13, 20000),
    "configs\\new.txt": blob(14, 1000), "models\\m1.ski": blob(15, 12000), "models\\m2.ski": blob(16, 4000),
    "data\\loose.data": blob(17, 5000),
}


def expected(files_by_archive, changes, archive):
    prefix = archive[:-4] + "\\"
    out = dict(files_by_archive[archive])
    out.update({path: data for path, data in changes.items() if path.startswith(prefix)})
    return out


def update_killed_at(folder, point, env):
    """`update` by the copy with the kill switch set to `point`: the process,
    its standard error and whether it was killed there."""
    env = dict(env, VORNELA_KILL_AT=str(point))
    proc = subprocess.run(EMULATOR + [KILL_LAUNCHER, "--dir", host_dir(folder), "update"],
                          capture_output=True, timeout=120, env=env)
    err = proc.stderr.decode("utf-8", "replace")
    return proc, err, f"killed at point {point}" in err


def write_launcher_ini(folder, base_url):
    """A player at version 1 with the test server as the one update server."""
    with open(os.path.join(folder, "launcher.ini"), "wb") as f:
        f.write(("[Options]\r\nVersion=1\r\n[UpdateServers]\r\nServerCount=1\r\nCurrentServer=1\r\n"
                 "UpdateServerName_1=Local\r\nUpdateServerHost_1=%s\r\n" % base_url).encode())


def announce(server, files):
    """Version 2 on the server, whose list holds `files` (their payloads are put by the caller)."""
    server.put("update2.list", list_bytes({path.replace("\\", "/"): data for path, data in files.items()}))
    server.put("version.ini", b"Version=2\r\nLauncherVer=1\r\n")


class KilledUpdate(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.server = TestServer()
        self.template = os.path.join(self.tmp.name, "template")
        element = os.path.join(self.template, "element")
        os.makedirs(os.path.join(element, "data"))
        for archive, members in V1.items():
            path = os.path.join(element, archive)
            self.assertEqual(pck("create", host_dir(path))[0], 0)
            args = []
            for member, data in members.items():
                source = os.path.join(self.tmp.name, member.replace("\\", "_"))
                with open(source, "wb") as f:
                    f.write(data)
                args += [member, host_dir(source)]
            code, _, err = pck("add", host_dir(path), *args)
            self.assertEqual(code, 0, err)
        with open(os.path.join(element, "data", "loose.data"), "wb") as f:
            f.write(b"version 1")
        write_launcher_ini(self.template, self.server.base_url)
        for path, data in V2_CHANGES.items():
            self.server.put(server_name(path), zlib.compress(data))
        announce(self.server, V2_CHANGES)

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def player(self, name):
        folder = os.path.join(self.tmp.name, name)
        shutil.copytree(self.template, folder)
        return folder

    def stored_version(self, folder):
        with open(os.path.join(folder, "launcher.ini"), encoding="utf-8") as f:
            return [line.strip() for line in f if line.startswith("Version=")][0]

    def assert_each_member_old_or_new(self, folder, point):
        for archive in V1:
            path = os.path.join(folder, "element", archive)
            code, out, err = pck("check", host_dir(path))
            self.assertEqual(code, 0, f"point {point}, {archive}: {out}{err}")
            members = read_archive(path)
            old, new = V1[archive], expected(V1, V2_CHANGES, archive)
            self.assertIn(set(members), (set(old), set(new)), f"point {point}, {archive}")
            for member, data in members.items():
                self.assertIn(data, (old.get(member), new.get(member)), f"point {point}, {member}")

    def test_every_point_of_the_archive_writes(self):
        points = openable = completed = 0
        env = dict(os.environ)
        for point in range(1, 500):
            folder = self.player(f"player-{point}")
            proc, err, killed = update_killed_at(folder, point, env)
            if not killed:
                # Past the last operation: the run ends on its own.
                self.assertEqual(proc.returncode, 0, err)
                self.assertGreater(point, 20, "too few operations to kill at")
                shutil.rmtree(folder)
                break
            self.assertNotEqual(proc.returncode, 0)
            points += 1

            # As the archives stand once a launcher has run again: the
            # recover command undoes the journal and finds nothing damaged.
            look = os.path.join(self.tmp.name, "look")
            shutil.copytree(folder, look)
            code, out, err = run(look, "recover")
            self.assertEqual((code, out), (0, ""), f"point {point}: {err}")
            self.assert_each_member_old_or_new(look, point)
            self.assertEqual([name for name in os.listdir(os.path.join(look, "element")) if "journal" in name], [])
            openable += 1
            shutil.rmtree(look)

            code, out, err = run(folder, "update")
            self.assertEqual(code, 0, f"point {point}: {out}{err}")
            self.assertEqual(self.stored_version(folder), "Version=2")
            for archive in V1:
                self.assertEqual(read_archive(os.path.join(folder, "element", archive)),
                                 expected(V1, V2_CHANGES, archive), f"point {point}, {archive}")
            with open(os.path.join(folder, "element", "data", "loose.data"), "rb") as f:
                self.assertEqual(f.read(), V2_CHANGES["data\\loose.data"])
            self.assertEqual([name for name in os.listdir(os.path.join(folder, "element"))
                              if "journal" in name or ".vornela_tmp_" in name], [], f"point {point}")
            completed += 1
            shutil.rmtree(folder)
        kill = "TerminateProcess" if EMULATOR else "SIGKILL"
        print(f"kill points tried: {points} ({kill}); archives openable after: {openable}; "
              f"second runs completed: {completed}")
        self.assertGreater(points, 20)

    @unittest.skipIf(EMULATOR, "a program under Wine cannot send itself Ctrl-C; the engine test "
                               "Operations.AStopThatCameTooLate... covers that build")
    def test_a_stop_at_every_point_is_told_as_what_it_left(self):
        """Ctrl-C at each file operation from the first archive journal on:
        "stopped" (exit 3) only with the old version recorded, and a run
        that went on to record the new one says it finished (exit 0)."""
        endings = {}
        for point in range(1, 500):
            folder = self.player(f"stopped-{point}")
            proc = subprocess.run([KILL_LAUNCHER, "--dir", host_dir(folder), "update"], capture_output=True,
                                  timeout=120, env=dict(os.environ, VORNELA_STOP_AT=str(point)))
            err = proc.stderr.decode("utf-8", "replace")
            last = proc.stdout.decode("utf-8").splitlines()[-1]
            version = self.stored_version(folder)
            if f"stopped at point {point}" not in err:
                self.assertEqual((proc.returncode, version), (0, "Version=2"), err)
                break
            ending = (proc.returncode, last, version)
            self.assertIn(ending, [(3, "Операция остановлена", "Version=1"),
                                   (0, "Обновление клиента завершено", "Version=2")], f"point {point}: {err}")
            endings[ending[0]] = endings.get(ending[0], 0) + 1
            self.assert_each_member_old_or_new(folder, point)
            shutil.rmtree(folder)
        print(f"stop points: {endings.get(3, 0)} stopped with version 1, {endings.get(0, 0)} finished with version 2")
        # Both endings are met: before the version is recorded and after.
        self.assertGreater(endings.get(3, 0), 0)
        self.assertGreater(endings.get(0, 0), 0)


# Loose files only: one sent as zlib, one as it is, each longer than one
# piece of the download.
LOOSE_V1 = {"x64\\game.dll": blob(21, 300000), "userdata\\raw.cfg": blob(22, 200000)}
LOOSE_V2 = {"x64\\game.dll": blob(31, 310000), "userdata\\raw.cfg": blob(32, 190000)}


class KilledLooseUpdate(unittest.TestCase):
    """Killed at every file operation from the first byte of the first
    download on: each loose file is whole, old or new, and the next run
    brings the new ones."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.server = TestServer()
        self.template = os.path.join(self.tmp.name, "template")
        for path, data in LOOSE_V1.items():
            local = os.path.join(self.template, "element", *path.split("\\"))
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "wb") as f:
                f.write(data)
        write_launcher_ini(self.template, self.server.base_url)
        self.server.put(server_name("x64\\game.dll"), zlib.compress(LOOSE_V2["x64\\game.dll"]))
        self.server.put(server_name("userdata\\raw.cfg"), LOOSE_V2["userdata\\raw.cfg"])
        announce(self.server, LOOSE_V2)

    def tearDown(self):
        self.server.close()
        self.tmp.cleanup()

    def loose(self, folder, path):
        with open(os.path.join(folder, "element", *path.split("\\")), "rb") as f:
            return f.read()

    def test_every_point_of_the_loose_writes(self):
        points = 0
        env = dict(os.environ, VORNELA_KILL_FROM="loose")
        for point in range(1, 200):
            folder = os.path.join(self.tmp.name, f"player-{point}")
            shutil.copytree(self.template, folder)
            proc, err, killed = update_killed_at(folder, point, env)
            if not killed:
                self.assertEqual(proc.returncode, 0, err)
                shutil.rmtree(folder)
                break
            points += 1
            for path in LOOSE_V1:
                self.assertIn(self.loose(folder, path), (LOOSE_V1[path], LOOSE_V2[path]), f"point {point}, {path}")

            code, out, err = run(folder, "update")
            self.assertEqual(code, 0, f"point {point}: {out}{err}")
            for path in LOOSE_V2:
                self.assertEqual(self.loose(folder, path), LOOSE_V2[path], f"point {point}, {path}")
            shutil.rmtree(folder)
        print(f"loose kill points tried: {points}")
        # Several writes of each of the two downloads, a flush and a rename.
        self.assertGreater(points, 10)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
