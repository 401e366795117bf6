"""Running vornela-launcher as a user runs it (natively or under Wine), and
the fault-injecting test server beside it.

A test script is called as: SCRIPT LAUNCHER [EMULATOR]
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import time
import zlib

LAUNCHER = sys.argv[1]
EMULATOR = sys.argv[2:3]
SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers", "http_test_server.py")


def host_dir(path):
    # Under Wine the Unix root is drive Z:.
    return "Z:" + path.replace("/", "\\") if EMULATOR else path


def server_name(virtual_path):
    """The payload's file name on a static server: each component lower-cased
    (ASCII only), as UTF-16LE in Base64 with "/" turned into "~"."""
    parts = []
    for part in virtual_path.replace("\\", "/").split("/"):
        lowered = "".join(c.lower() if "A" <= c <= "Z" else c for c in part)
        parts.append(base64.b64encode(lowered.encode("utf-16-le")).decode().replace("/", "~"))
    return "element/" + "/".join(parts)


def list_bytes(files):
    """An update list or md5files.list naming these files (path -> bytes)."""
    text = "\ufeff" + "".join(f"{path}={hashlib.md5(data).hexdigest()}\r\n" for path, data in files.items())
    return zlib.compress(text.encode("utf-16-le"), 9)


def run(folder, *args):
    proc = subprocess.run(EMULATOR + [LAUNCHER, "--dir", host_dir(folder), *args],
                          capture_output=True, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


class TestServer:
    """The test HTTP server over a fresh folder, for one test."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        os.mkdir(self.root)
        self.port_file = os.path.join(self.tmp.name, "port")
        self.log = os.path.join(self.tmp.name, "requests.log")
        self.proc = subprocess.Popen([sys.executable, SERVER_SCRIPT, "--root", self.root,
                                      "--port-file", self.port_file, "--log", self.log])
        for _ in range(2000):
            if os.path.exists(self.port_file):
                break
            time.sleep(0.01)
        with open(self.port_file) as f:
            self.port = int(f.read())
        self.base_url = f"http://127.0.0.1:{self.port}/"

    def put(self, path, data):
        name = os.path.join(self.root, *path.split("/"))
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(data)

    def fault(self, path, directives):
        self.put(path + ".fault", directives.encode())

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        os.remove(self.port_file)
        self.proc.wait(timeout=30)
        self.tmp.cleanup()
