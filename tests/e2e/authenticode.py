"""Authenticode for the tests: a test CA with a code-signing and a
time-stamping certificate it issued, and an RFC 3161 time-stamp server on
127.0.0.1 that answers with `openssl ts`."""
import http.server
import os
import subprocess
import threading


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


TSA_CONFIG = """
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {dir}
serial = $dir/serial
signer_cert = $dir/tsa.crt
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimeStampServer:
    def __init__(self, folder):
        self.requests = 0
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                tsa.requests += 1
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                                        "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                                       input=query, capture_output=True, check=True).stdout
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def make_certificates(folder, password):
    """A test CA; a code-signing certificate it issued, as a PKCS#12 file
    with `password`; a time-stamping certificate it issued."""
    def openssl(*args):
        run("openssl", *args, cwd=folder)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Vornela Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.crt")
    for name, usage in (("code", "codeSigning"), ("tsa", "timeStamping")):
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage=critical,{usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=Vornela Test {name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "30", "-extfile", f"{name}.ext", "-out", f"{name}.crt")
    openssl("pkcs12", "-export", "-inkey", "code.key", "-in", "code.crt", "-certfile", "ca.crt",
            "-passout", f"pass:{password}", "-out", "code.p12")
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(dir=folder))


def sign(source, target, folder, password):
    """`source` signed into `target` with the code-signing certificate of
    make_certificates(folder, password), as scripts/release.sh --sign does."""
    subprocess.run(["osslsigncode", "sign", "-pkcs12", os.path.join(folder, "code.p12"), "-readpass", "/dev/stdin",
                    "-h", "sha256", "-n", "Vornela PW Launcher", "-in", source, "-out", target],
                   input=password, text=True, check=True, capture_output=True)


def verify(image, folder):
    """osslsigncode's verdict on `image` against the test CA of `folder`."""
    return subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(folder, "ca.crt"),
                           "-TSA-CAfile", os.path.join(folder, "ca.crt"), "-in", image],
                          capture_output=True, text=True)
