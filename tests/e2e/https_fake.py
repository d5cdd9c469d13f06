"""A local HTTPS server for the outside services the desktop calls (lyrics, artwork search and
images), with a test certificate authority made for the run. Tests script its answers by path."""
import datetime
import ipaddress
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_test_ca(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost, written into `folder`; the paths of
    the CA file (for SSL_CERT_FILE), the server certificate and its key."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("Korvanet test CA")).issuer_name(_name("Korvanet test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = [os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server-key.pem")]
    with open(paths[0], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


class Answer:
    """What one path answers: status, content type, body, how long it waits before the head and before
    the body, and whether the head announces the body's length (else the closed connection ends it)."""

    def __init__(self, status=200, body=b"", content_type="application/json", delay=0.0, body_delay=0.0,
                 announce_length=True, chunked=None):
        self.status, self.body, self.content_type, self.delay = status, body, content_type, delay
        self.body_delay, self.announce_length = body_delay, announce_length
        # When given: the pieces of a chunked body, written as they are until the reader goes.
        self.chunked = chunked


class HttpsFake:
    """Serves `answers`: a function (path, query dict) -> Answer, replaceable at any time. Records every
    request as (path, query, raw target, user agent), its headers in `headers`, and which requests
    finished sending."""

    def __init__(self, cert, key):
        fake = self
        self.answers = lambda path, query: Answer(404)
        self.requests = []
        self.headers = []
        self.finished = []
        self.lock = threading.Lock()

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
                with fake.lock:
                    fake.requests.append((parts.path, query, self.path, self.headers.get("User-Agent")))
                    fake.headers.append([(k.lower(), v) for k, v in self.headers.items()])
                answer = fake.answers(parts.path, query)
                if answer.delay:
                    time.sleep(answer.delay)
                try:
                    self.send_response(answer.status)
                    self.send_header("Content-Type", answer.content_type)
                    if answer.chunked is not None:
                        self.send_header("Transfer-Encoding", "chunked")
                    elif answer.announce_length:
                        self.send_header("Content-Length", str(len(answer.body)))
                    self.end_headers()
                    for piece in answer.chunked or ():
                        self.wfile.write(piece)
                    if answer.body_delay:
                        self.wfile.flush()
                        time.sleep(answer.body_delay)
                    self.wfile.write(answer.body)
                except OSError:
                    pass
                with fake.lock:
                    fake.finished.append(self.path)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def requests_to(self, path):
        with self.lock:
            return [r for r in self.requests if r[0] == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
