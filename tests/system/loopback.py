"""The plumbing of the system tests' servers (the fake center, the download server, the CONNECT proxy):
a test CA and TLS server contexts, a threaded TCP server on 127.0.0.1 with a port chosen by the system,
its orderly stop, and the parsing of HTTP request heads and bodies.

    server = LoopbackServer(handler_class, errors, context=None).start("name")
    server.port ... server.stop()

LoopbackServer runs each connection on a thread of its own (the TLS handshake too, so a stalled client
blocks no other), keeps the open sockets so that stop() can cut them, and waits a bounded time for the
connection threads. Faults of a server's own code go to its `errors` list; clients that go away are part
of the tests. Nothing here is specific to one server.
"""

from __future__ import annotations

import datetime
import http.server
import ipaddress
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HOST = "127.0.0.1"
IO_TIMEOUT = 30          # seconds a connection may stall in the handshake or between reads
STOP_GRACE = 5           # seconds stop() waits for connection threads
HEAD_LIMIT = 64 * 1024   # bytes of request line and headers read by read_head


# ---- TLS -------------------------------------------------------------------------------------------

def new_key():
    """A fresh EC key: instant to make, so every server gets its own."""
    return ec.generate_private_key(ec.SECP256R1())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


class TestCA:
    """A self-signed certificate authority that issues test servers' certificates and signs the agents'
    certificate requests."""

    __test__ = False   # not a pytest test class

    def __init__(self, common_name):
        self.key = new_key()
        name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "vexoser tests"),
                          x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        now = datetime.datetime.now(datetime.timezone.utc)
        public = self.key.public_key()
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .sign(self.key, hashes.SHA256()))

    @property
    def pem(self):
        return pem(self.cert)

    def issue(self, subject, public_key, not_before, not_after, usage, extra=()):
        """A leaf certificate for the key, with extended key usage `usage` and further extensions."""
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject).issuer_name(self.cert.subject).public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                           critical=False))
        for extension in extra:
            builder = builder.add_extension(extension, critical=False)
        return builder.sign(self.key, hashes.SHA256())

    def issue_server(self, dns_names=()):
        """(key, certificate) of a TLS server for 127.0.0.1, localhost and the further names."""
        key = new_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        names = x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(HOST)), x509.DNSName("localhost"),
                                             *(x509.DNSName(name) for name in dns_names)])
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
        cert = self.issue(subject, key.public_key(), now - datetime.timedelta(days=1),
                          now + datetime.timedelta(days=365), ExtendedKeyUsageOID.SERVER_AUTH, [names])
        return key, cert

    def sign_request(self, csr, days):
        """The client certificate for a verified request: its subject, a random serial, `days` of validity
        from now (none or fewer: already expired)."""
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        not_after = now + datetime.timedelta(days=days)
        not_before = min(now - datetime.timedelta(minutes=5), not_after - datetime.timedelta(days=1))
        return self.issue(csr.subject, csr.public_key(), not_before, not_after,
                          ExtendedKeyUsageOID.CLIENT_AUTH)


def write_server_files(issuer, folder, stem, dns_names=()):
    """Issues a server certificate and writes it and its key as folder/<stem>.pem and
    folder/<stem>-key.pem; returns (certificate, cert_path, key_path)."""
    key, cert = issuer.issue_server(dns_names)
    cert_path, key_path = folder / f"{stem}.pem", folder / f"{stem}-key.pem"
    cert_path.write_text(pem(cert), encoding="ascii")
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert, cert_path, key_path


def server_context(tls_max, cert_path, key_path, client_ca=None, require_client=False):
    """TLS 1.3 only, or TLS 1.2 only when tls_max is "1.2". With client_ca (a PEM file) client
    certificates are asked for and verified against it: required when require_client, else optional."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if client_ca is not None:
        context.load_verify_locations(cafile=str(client_ca))
        context.verify_mode = ssl.CERT_REQUIRED if require_client else ssl.CERT_OPTIONAL
    if tls_max == "1.3":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    elif tls_max == "1.2":
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        raise ValueError(f"tls_max must be \"1.3\" or \"1.2\", not {tls_max!r}")
    context.load_cert_chain(str(cert_path), str(key_path))
    return context


# ---- requests --------------------------------------------------------------------------------------

class Headers(dict):
    """Request headers by name in their usual capitalisation, looked up without regard to case."""

    def __init__(self, pairs=()):
        super().__init__()
        for name, value in pairs:
            key = self.canonical(name)
            self[key] = f"{self[key]}, {value}" if key in self else value

    @staticmethod
    def canonical(name):
        return "-".join(part[:1].upper() + part[1:].lower() for part in str(name).split("-"))

    def __setitem__(self, name, value):
        super().__setitem__(self.canonical(name), value)

    def __getitem__(self, name):
        return super().__getitem__(self.canonical(name))

    def __contains__(self, name):
        return super().__contains__(self.canonical(name))

    def get(self, name, default=None):
        return super().get(self.canonical(name), default)


def read_head(sock, limit=HEAD_LIMIT):
    """(request line and headers, bytes read after them) from a socket; OSError when the client goes away
    first or the head grows past the limit."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > limit:
            raise OSError("request head too long")
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("client went away before the request ended")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def parse_head(head):
    """(request line, [method, target, version] or [] when malformed, Headers) of a request head."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    pairs = [line.split(":", 1) for line in lines[1:] if ":" in line]
    return lines[0], parts if len(parts) == 3 else [], Headers((name.strip(), value.strip()) for name, value in pairs)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 request handling that logs nothing and gives up on a client that stalls."""

    protocol_version = "HTTP/1.1"
    sys_version = ""
    timeout = IO_TIMEOUT

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        """The request's body: Content-Length bytes, or the chunks of a chunked body."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return self._read_chunked()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _read_chunked(self):
        parts = []
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            parts.append(self.rfile.read(size))
            self.rfile.readline()


# ---- the server ------------------------------------------------------------------------------------

class LoopbackServer(socketserver.ThreadingTCPServer):
    """TCP on 127.0.0.1 with a port chosen by the system; one tracked thread per connection, with the
    TLS handshake of `context` (if any) on that thread. The handler class gets the (TLS) socket as usual.
    .stopping is set once stop() begins, for handlers that wait."""

    daemon_threads = True
    block_on_close = False
    thread_name = "loopback-conn"

    def __init__(self, handler, errors, context=None):
        self.errors = errors
        self.ssl_context = context
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._workers = set()
        self._sockets = set()
        self._closing = False
        self._serving = None
        super().__init__((HOST, 0), handler)

    def server_bind(self):
        # The plain bind: no reverse lookup of the address for a server name.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    @property
    def port(self):
        return self.server_address[1]

    def start(self, name):
        """Serves on a thread of that name; returns the server."""
        self._serving = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                                         name=name, daemon=True)
        self._serving.start()
        return self

    def stop(self, grace=STOP_GRACE):
        """Refuses new connections, cuts the open ones (sockets that handlers hold included) and waits up
        to `grace` seconds for the connection threads."""
        self.stopping.set()
        if self._serving is not None:
            self.shutdown()
            self._serving.join()
            self._serving = None
        with self._lock:
            self._closing = True
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                # The plain socket's shutdown: a TLS object stays usable for the thread reading it.
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        self.server_close()
        self._join_workers(grace)

    def hold(self, sock):
        """Keeps the socket to be cut at stop(); False once stopping (the caller then lets it go)."""
        with self._lock:
            if self._closing:
                return False
            self._sockets.add(sock)
            return True

    def release(self, sock):
        with self._lock:
            self._sockets.discard(sock)

    def process_request(self, request, client_address):
        worker = threading.Thread(target=self.process_request_thread, args=(request, client_address),
                                  name=self.thread_name, daemon=True)
        with self._lock:
            self._workers.add(worker)
        worker.start()

    def process_request_thread(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)
            with self._lock:
                self._workers.discard(threading.current_thread())

    def finish_request(self, request, client_address):
        request.settimeout(IO_TIMEOUT)
        connection = request
        if self.ssl_context is not None:
            connection = self.ssl_context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        try:
            if not self.hold(connection):
                return
            if self.ssl_context is not None:
                connection.do_handshake()
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            self.release(connection)
            if connection is not request:
                connection.close()

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], OSError):
            return
        text = traceback.format_exc()
        self.errors.append(text)
        sys.stderr.write(text)

    def _join_workers(self, grace):
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            with self._lock:
                workers = list(self._workers)
            if not workers:
                return
            workers[0].join(max(0.0, deadline - time.monotonic()))


class ClosedPort:
    """A port on 127.0.0.1 that refuses connections: bound, never listening, and so taken by no other
    server while it is held (tests in parallel bind ports too).

        with ClosedPort() as port: ...
    """

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind((HOST, 0))
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self.port

    def __exit__(self, *exc):
        self.close()
