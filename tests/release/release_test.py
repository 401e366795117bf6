"""scripts/release.sh as a community runs it, twice: once plain in one folder,
once signed in another folder, later, with another time zone and umask. The
two unsigned builds must be the same bytes; the file must be small, carry no
build folder, no link time and the community's version resource and
manifest; the signed one must verify against the test's certificate and its
RFC 3161 time stamp, which a time-stamp server on 127.0.0.1 issues.

usage: release_test.py   (from anywhere; it copies the checkout it lives in)
VORNELA_RELEASE_COPY, when set, names a file to copy the unsigned build to.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from authenticode import TimeStampServer, make_certificates, run, verify  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZE_LIMIT = 1_500_000
COMMUNITY = "Тестовое сообщество"
VERSION = 3
PASSWORD = "пароль и пробелы"
SUPPORTED_OS = ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"]


def copy_checkout(to):
    """The checkout's files as they are now (committed or not), without its
    build output and history."""
    names = run("git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", cwd=ROOT).stdout
    for name in filter(None, names.split("\0")):
        source = os.path.join(ROOT, name)
        if not os.path.isfile(source):
            continue  # deleted but not yet committed
        os.makedirs(os.path.dirname(os.path.join(to, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(to, name))


# --- reading a PE file, independently of the launcher's own code -----------

def sections(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0"
    count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    table = pe + 24 + optional_size
    out = []
    for i in range(count):
        name, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", image, table + 40 * i)
        out.append((name.rstrip(b"\0").decode(), vaddr, vsize, raw, rsize))
    return pe, out


def resources(image):
    """{(type, name): bytes} of the resource tree (first language of each)."""
    _, secs = sections(image)
    rsrc = next(s for s in secs if s[0] == ".rsrc")
    _, vaddr, _, raw, _ = rsrc
    base = raw

    def entries(offset):
        named, ids = struct.unpack_from("<HH", image, base + offset + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", image, base + offset + 16 + 8 * i)
            yield ident, target

    out = {}
    for kind, t in entries(0):
        for name, n in entries(t & 0x7FFFFFFF):
            for _, leaf in entries(n & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", image, base + leaf)
                out[(kind, name)] = image[rva - vaddr + raw:rva - vaddr + raw + size]
                break
    return out


def version_info(block):
    """(fixed file version tuple, {string name: value}) of a VS_VERSIONINFO."""
    strings = {}
    fixed = None

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = at + length
        key_at = at + 6
        key_end = key_at
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[key_at:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value = block[value_at:value_at + (value_length * 2 if kind == 1 else value_length)]
        children = []
        child = (value_at + len(value) + 3) & ~3
        while child < end:
            children.append(node(child))
            child = (child + struct.unpack_from("<H", block, child)[0] + 3) & ~3
        return key, value, kind, children

    key, value, _, children = node(0)
    assert key == "VS_VERSION_INFO"
    signature, _, ms, ls = struct.unpack_from("<IIII", value, 0)
    assert signature == 0xFEEF04BD
    fixed = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    for child_key, _, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, _, pairs in tables:
                for name, text, _, _ in pairs:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    return fixed, strings


class Release(unittest.TestCase):
    def test_two_folders_give_the_same_small_described_launcher_and_the_signed_one_verifies(self):
        work = tempfile.mkdtemp(prefix="vornela-release-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        first = os.path.join(work, "a")
        second = os.path.join(work, "second checkout", "with a longer name")
        certificates = os.path.join(work, "certificates")
        for folder in (first, second, certificates):
            os.makedirs(folder)
        copy_checkout(first)
        copy_checkout(second)
        make_certificates(certificates, PASSWORD)
        tsa = TimeStampServer(certificates)
        self.addCleanup(tsa.close)

        epoch = run("git", "log", "-1", "--format=%ct", cwd=ROOT).stdout.strip()
        options = [f"-DVORNELA_COMMUNITY_NAME={COMMUNITY}", f"-DVORNELA_LAUNCHER_VERSION={VERSION}"]
        env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
        plain = subprocess.run(["bash", "scripts/release.sh", *options], cwd=first, env=env,
                               capture_output=True, text=True)
        self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr)
        time.sleep(2)

        # No password in the environment: refused before anything is built.
        refused = subprocess.run(["bash", "scripts/release.sh", "--sign", os.path.join(certificates, "code.p12")],
                                 cwd=second, env=env, capture_output=True, text=True)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("VORNELA_SIGN_PASSWORD", refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(second, "dist")))

        signed = subprocess.run(["bash", "-c", "umask 077; exec bash scripts/release.sh \"$@\"", "release",
                                 "--sign", os.path.join(certificates, "code.p12"), "--timestamp", tsa.url, *options],
                                cwd=second, env=dict(env, TZ="Asia/Vladivostok", VORNELA_SIGN_PASSWORD=PASSWORD),
                                capture_output=True, text=True)
        self.assertEqual(signed.returncode, 0, signed.stdout + signed.stderr)
        self.assertNotIn(PASSWORD, signed.stdout + signed.stderr)
        self.assertEqual(tsa.requests, 1)

        with open(os.path.join(first, "dist", "Launcher.exe"), "rb") as f:
            image = f.read()
        if os.environ.get("VORNELA_RELEASE_COPY"):  # for the window tests of scripts/test.sh
            shutil.copy(os.path.join(first, "dist", "Launcher.exe"), os.environ["VORNELA_RELEASE_COPY"])
        with open(os.path.join(second, "build", "windows-release", "src", "Launcher.exe"), "rb") as f:
            unsigned_second = f.read()
        with open(os.path.join(second, "dist", "Launcher.exe"), "rb") as f:
            signed_image = f.read()
        print(f"Launcher.exe: {len(image)} bytes, SHA-256 {hashlib.sha256(image).hexdigest()} in both folders",
              file=sys.stderr)
        self.assertEqual(hashlib.sha256(unsigned_second).hexdigest(), hashlib.sha256(image).hexdigest())
        with open(os.path.join(first, "dist", "SHA256SUMS")) as f:
            self.assertEqual(f.read(), f"{hashlib.sha256(image).hexdigest()}  Launcher.exe\n")
        with open(os.path.join(second, "dist", "SHA256SUMS")) as f:
            self.assertEqual(f.read(), f"{hashlib.sha256(signed_image).hexdigest()}  Launcher.exe\n")

        pe, secs = sections(image)
        self.assertEqual(struct.unpack_from("<I", image, pe + 8)[0], 0, "PE time stamp")
        self.assertFalse([s[0] for s in secs if s[0].startswith((".debug", "/"))], "debug sections")
        for folder in (first, second, work):
            for encoding in ("utf-8", "utf-16-le"):
                self.assertNotIn(folder.encode(encoding), image, f"{folder} in the binary")

        res = resources(image)
        fixed, strings = version_info(res[(16, 1)])
        self.assertEqual(fixed, (VERSION, 0, 0, 0))
        self.assertEqual(strings["CompanyName"], COMMUNITY)
        self.assertEqual(strings["ProductName"], COMMUNITY)
        self.assertEqual(strings["FileVersion"], str(VERSION))
        self.assertEqual(strings["ProductVersion"], str(VERSION))
        self.assertEqual(strings["OriginalFilename"], "Launcher.exe")
        self.assertTrue(strings["FileDescription"])
        manifest = res[(24, 1)].decode("utf-8")
        self.assertIn('level="asInvoker"', manifest)
        self.assertIn(f'version="{VERSION}.0.0.0"', manifest)
        for guid in SUPPORTED_OS:
            self.assertIn(guid, manifest)
        self.assertIn(COMMUNITY, manifest)
        for ident in (101, 102, 103, 104):
            self.assertTrue(any(name == ident for _, name in res), f"resource {ident}")

        # The signature is only added: taken off again, what is left is the
        # unsigned build, so a signed release can be checked by rebuilding.
        bare = os.path.join(work, "bare.exe")
        run("osslsigncode", "remove-signature", "-in", os.path.join(second, "dist", "Launcher.exe"), "-out", bare)
        with open(bare, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(image).hexdigest())
        verdict = verify(os.path.join(second, "dist", "Launcher.exe"), certificates)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        self.assertIn("Signature verification: ok", verdict.stdout)
        self.assertIn("Vornela Test code", verdict.stdout)
        self.assertIn("Timestamp", verdict.stdout)
        # ... and a certificate from elsewhere does not verify it.
        other = os.path.join(certificates, "other")
        os.makedirs(other)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Other CA",
            "-keyout", os.path.join(other, "ca.key"), "-out", os.path.join(other, "ca.crt"))
        stranger = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(other, "ca.crt"), "-in",
                                   os.path.join(second, "dist", "Launcher.exe")], capture_output=True, text=True)
        self.assertNotEqual(stranger.returncode, 0)
        self.assertLessEqual(len(image), SIZE_LIMIT)


if __name__ == "__main__":
    unittest.main()
