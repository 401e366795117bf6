"""A local HTTP/1.1 file server for tests that misbehaves on request.

usage: http_test_server.py --root DIR --port-file FILE [--log FILE] [--lifetime SECONDS]
                           [--tls CERT KEY]

Serves DIR on 127.0.0.1 at a free port, which it writes to FILE (atomically).
It stops by itself as soon as FILE is gone, which is how the test that started
it ends it (a test under Wine has no other way to reach a Linux process), and
after SECONDS at the latest. Once it no longer listens it creates FILE.stopped,
so the test knows the port is closed. With --tls it speaks HTTPS with that
certificate (PEM files).

A request for a file with "Range: bytes=N-" is answered 206 with the bytes
from N on and "Content-Range: bytes N-LAST/SIZE", or 416 when N is not
before the end; any other Range header is ignored (200, the whole file).

A file NAME.fault beside a served file NAME (it may exist without NAME) makes
requests for NAME misbehave. One directive per line:
  status CODE        answer with this status (the body stays the whole file's;
                     no range is served)
  redirect URL       answer 302 with this Location (no range is served)
  norange            ignore Range: 200 with the whole file
  header NAME VALUE  add this header; VALUE is the rest of the line, as
                     written; repeatable, sent in order
  interim NAME VALUE send "100 Continue" with this one header before the
                     response
  length N           declare Content-Length N, send the body, then close
  nolength           no Content-Length: the body ends when the connection closes
  chunked [SIZE]     chunked transfer encoding, chunks of SIZE bytes (4096)
  trickle BYTES MS   send the body BYTES at a time, MS milliseconds apart
  reset AFTER        reset the connection after AFTER bytes of the body
  close AFTER        end the connection in order (FIN) after AFTER bytes of
                     the body, a chunked one without its last chunk
  stall AFTER        after AFTER bytes send nothing more until the client leaves
  delay MS           wait before sending the headers
  zeros N            the body is N zero bytes, made as they are sent (NAME
                     need not exist): a body of gigabytes without a file
The body these count in is the one the response carries: for a 206, the
bytes from N on.

Every request is appended to the log before it is answered, one line each:
METHOD TAB TARGET TAB CLIENT-PORT TAB "Name: value" TAB ... (headers in the
order received). The same client port twice means a kept-alive connection.
"""
import argparse
import fcntl
import http.server
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse


def parse_faults(path):
    """The directives by name; "header" maps to its (NAME, VALUE) pairs."""
    faults = {"header": []}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if not words:
                    continue
                if words[0] in ("header", "interim"):
                    # The value as written: an HTTP date keeps its blanks.
                    parts = line.strip().split(None, 2)
                    pair = (parts[1], parts[2] if len(parts) > 2 else "")
                    if words[0] == "header":
                        faults["header"].append(pair)
                    else:
                        faults["interim"] = pair
                else:
                    faults[words[0]] = words[1:]
    except FileNotFoundError:
        pass
    return faults


def requested_start(value):
    """N of a single "bytes=N-" range, else None."""
    if value is None or not value.startswith("bytes="):
        return None
    start, dash, end = value[len("bytes="):].strip().partition("-")
    if not dash or end or not start.isdigit():
        return None
    return int(start)


SIOCOUTQ = 0x5411  # Linux: bytes in the send queue not yet acknowledged


def unsent_bytes(sock):
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]
    except OSError:
        return 0


class Zeros:
    """N zero bytes: a slice to the end is the rest of them, any other
    slice the bytes themselves."""

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size

    def __getitem__(self, part):
        start, stop, _ = part.indices(self.size)
        if part.stop is None:
            return Zeros(self.size - start)
        return bytes(max(0, stop - start))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VornelaTest/1"
    sys_version = ""

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):
        pass

    def record(self):
        fields = [self.command, self.path, str(self.client_address[1])] + [f"{k}: {v}" for k, v in self.headers.items()]
        with self.server.log_lock:
            if self.server.log_path:
                with open(self.server.log_path, "a", encoding="utf-8", newline="\n") as f:
                    f.write("\t".join(fields) + "\n")

    def local_file(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [p for p in path.split("/") if p not in ("", ".", "..")]
        return os.path.join(self.server.root, *parts)

    def do_GET(self):
        self.record()
        name = self.local_file()
        faults = parse_faults(name + ".fault")
        body = b""
        if "zeros" in faults:
            body = Zeros(int(faults["zeros"][0]))
        elif os.path.isfile(name):
            with open(name, "rb") as f:
                body = f.read()
        elif "status" not in faults and "redirect" not in faults:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        if "delay" in faults:
            time.sleep(int(faults["delay"][0]) / 1000)
        status = int(faults["status"][0]) if "status" in faults else 200
        if "redirect" in faults:
            status = int(faults["status"][0]) if "status" in faults else 302
        content_range = None
        start = requested_start(self.headers.get("Range"))
        if start is not None and not any(k in faults for k in ("status", "redirect", "norange")):
            if start >= len(body):
                status, content_range, body = 416, f"bytes */{len(body)}", b""
            else:
                status, content_range = 206, f"bytes {start}-{len(body) - 1}/{len(body)}"
                body = body[start:]
        if "interim" in faults:
            name, value = faults["interim"]
            self.wfile.write(f"HTTP/1.1 100 Continue\r\n{name}: {value}\r\n\r\n".encode("latin-1"))
        self.send_response(status)
        if "redirect" in faults:
            self.send_header("Location", faults["redirect"][0])
        if content_range:
            self.send_header("Content-Range", content_range)
        for name, value in faults["header"]:
            self.send_header(name, value)

        chunked = "chunked" in faults
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif "nolength" in faults:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif status not in (204, 304):
            declared = int(faults["length"][0]) if "length" in faults else len(body)
            self.send_header("Content-Length", str(declared))
            if declared != len(body):
                self.close_connection = True
        self.end_headers()
        if status in (204, 304):
            return
        self.send_body(body, faults, chunked)

    def send_body(self, body, faults, chunked):
        step = min(len(body), 1 << 20) or 1
        pause = 0.0
        if "trickle" in faults:
            step, pause = int(faults["trickle"][0]), int(faults["trickle"][1]) / 1000
        elif chunked and faults["chunked"]:
            step = int(faults["chunked"][0])
        elif chunked:
            step = 4096
        cut = None
        for kind in ("reset", "stall", "close"):
            if kind in faults:
                cut = (kind, int(faults[kind][0]))
        sent = 0
        while sent < len(body):
            piece = body[sent:sent + step]
            if cut and sent + len(piece) >= cut[1]:
                piece = piece[:cut[1] - sent]
                self.write_piece(piece, chunked)
                self.cut(cut[0])
                return
            self.write_piece(piece, chunked)
            sent += len(piece)
            if pause and sent < len(body):
                time.sleep(pause)
        if cut:
            self.cut(cut[0])
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def write_piece(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.wfile.flush()

    def cut(self, kind):
        self.close_connection = True
        if kind == "close":
            return  # the handler ends, and the server closes the socket
        if kind == "reset":
            # A reset that overtakes the headers fails the request earlier
            # than the test means to (Wine's WinHTTP then errs in
            # WinHttpReceiveResponse): wait until the client has acknowledged
            # every byte sent, and a moment more for it to read them.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and unsent_bytes(self.connection) > 0:
                time.sleep(0.01)
            time.sleep(0.1)
            # SO_LINGER with a zero time-out makes close() send RST.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        deadline = time.monotonic() + 120
        self.connection.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if self.connection.recv(1) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up in the middle of a body (a download it
        # refused) is no error of the server's.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--lifetime", type=float, default=900)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.root = os.path.abspath(args.root)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    port = str(server.server_address[1])
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(port)
    os.replace(tmp, args.port_file)

    def stop_when_port_file_is_gone():
        deadline = time.monotonic() + args.lifetime
        while os.path.exists(args.port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        server.socket.close()
        try:
            open(args.port_file + ".stopped", "w").close()
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=stop_when_port_file_is_gone, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
