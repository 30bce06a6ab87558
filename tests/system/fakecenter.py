#!/usr/bin/python3
"""A stand-in for the operations center in the system tests: its HTTPS enrollment API behind a test CA,
with scripted answers per test.

As a module: FakeCenter(workdir).start(); point the agent at .endpoint with --ca .ca_path; choose the
answers with .verify_mode / .enroll_mode / .codes / .cert_days; read what the agent sent in .requests.
As a program (`fakecenter.py --workdir DIR`): writes the CA to DIR/ca.pem, prints one JSON line
{"endpoint": ..., "ca": ...} and serves with the default answers until SIGTERM or SIGINT.

Layout: FakeCenter holds the test CA, the scripted behaviours and the routes (method, path) -> handler;
_Server is a ThreadingHTTPServer that does the TLS handshake on each connection's own thread (a stalled
client never blocks the others) and can cut every open connection at stop(). Further routes are added to
FakeCenter.routes; a handler returns a Reply, or SILENT to keep the client waiting until stop().
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import hashlib
import http.server
import ipaddress
import json
import pathlib
import signal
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

# What the center answers.
AGENT_UID = "AGT-0001"
CAFE_ID = 1001
CAFE_NAME = "测试网吧"
CAFE_ADDRESS = "杭州市西湖区文三路 1 号"
SERVER_TYPE = "game_main"
SERVER_TYPE_LABEL = "游戏主服务器"
BLOCKED_REASON = "该服务器槽位仍绑定在另一台机器上"
DEFAULT_CODES = frozenset({"590431", "AB12CD34EF56GH", "590-431"})
CENTER_TZ = datetime.timezone(datetime.timedelta(hours=8))
HUGE_BODY_SIZE = 300 * 1024

# Refusals: (HTTP status, envelope code, message).
REJECTS = {
    "reject403": (403, 40003, "安装码无效或已被使用"),
    "reject403_empty": (403, 40001, ""),
    "reject409": (409, 40900, "该服务器已接入，请勿重复申请"),
}
UNKNOWN_CODE = REJECTS["reject403"]
BAD_REQUEST = (400, 40000, "请求格式错误")
BAD_KIND = (400, 40010, "kind 必须是 server")
BAD_CSR = (400, 40010, "CSR 无效")
NOT_FOUND = (404, 40400, "not found")
NOT_ALLOWED = (405, 40500, "method not allowed")

NONJSON_BODY = (b"<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n"
                b"<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n")

COMMON_MODES = frozenset({"ok", *REJECTS, "nonjson502", "huge", "noexpiry", "silent", "http500_ok",
                          "no_cafe_name"})
VERIFY_MODES = COMMON_MODES | {"blocked"}
ENROLL_MODES = COMMON_MODES | {"no_ws_url", "with_ws_url"}

VERIFY_PATH = "/api/agent/verify-code"
ENROLL_PATH = "/api/agent/enroll"

IO_TIMEOUT = 30        # seconds a connection may stall in the handshake or between reads
STOP_GRACE = 5         # seconds stop() waits for connection threads


@dataclasses.dataclass
class Reply:
    status: int
    body: bytes
    content_type: str = "application/json; charset=utf-8"


SILENT = object()      # a handler's answer: read the request, never answer


def envelope(status, code, message, data=None):
    """The center's JSON envelope as a Reply."""
    text = json.dumps({"code": code, "message": message, "data": data}, ensure_ascii=False)
    return Reply(status, text.encode("utf-8"))


def refusal(reject):
    status, code, message = reject
    return envelope(status, code, message)


def rfc3339_utc(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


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


def _new_key():
    # EC keys: instant to make, so every center gets fresh ones.
    return ec.generate_private_key(ec.SECP256R1())


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


class TestCA:
    """A self-signed certificate authority that issues the center's server certificate and signs the
    agents' certificate requests."""

    __test__ = False   # not a pytest test class

    def __init__(self, common_name):
        self.key = _new_key()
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
        return _pem(self.cert)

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

    def issue_server(self):
        """(key, certificate) of a TLS server for 127.0.0.1 and localhost."""
        key = _new_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        names = x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                             x509.DNSName("localhost")])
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


def spki_pin(cert):
    """Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo."""
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


def server_context(tls_max, cert_path, key_path):
    """TLS 1.3 only, or TLS 1.2 only when tls_max is "1.2"."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls_max == "1.3":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    elif tls_max == "1.2":
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        raise ValueError(f"tls_max must be \"1.3\" or \"1.2\", not {tls_max!r}")
    context.load_cert_chain(str(cert_path), str(key_path))
    return context


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakecenter"
    sys_version = ""
    timeout = IO_TIMEOUT

    def do_POST(self):
        self._dispatch()

    def do_GET(self):
        self._dispatch()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _dispatch(self):
        center = self.server.center
        request = {"method": self.command, "path": self.path, "headers": Headers(self.headers.items()),
                   "body": self._read_body()}
        request["json"] = _parse_json(request["body"])
        center.record(request)
        try:
            reply = center.answer(request)
        except Exception:  # a fault of the fake itself: answer so, and let the test see it
            text = traceback.format_exc()
            center.errors.append(text)
            sys.stderr.write(text)
            reply = Reply(500, b"fake center fault\n", "text/plain; charset=utf-8")
        if reply is SILENT:
            self.server.stopping.wait()
            self.close_connection = True
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        self.wfile.write(reply.body)

    def _read_body(self):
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


def _parse_json(body):
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


class _Server(http.server.ThreadingHTTPServer):
    """HTTPS on 127.0.0.1 with a port chosen by the system; TLS per connection on its own thread."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, center, context):
        self.center = center
        self.ssl_context = context
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._connections = set()
        self._workers = set()
        self._closing = False
        super().__init__(("127.0.0.1", 0), _Handler)

    def server_bind(self):
        # The plain bind: no reverse lookup of the address for a server name.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        worker = threading.Thread(target=self.process_request_thread, args=(request, client_address),
                                  name="fakecenter-conn", daemon=True)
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
        connection = self.ssl_context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        try:
            if self._hold(connection):
                connection.do_handshake()
                self.RequestHandlerClass(connection, client_address, self)
        finally:
            self._release(connection)
            connection.close()

    def handle_error(self, request, client_address):
        # Clients that fail the handshake or go away are part of the tests; anything else is a fault.
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            return
        text = traceback.format_exc()
        self.center.errors.append(text)
        sys.stderr.write(text)

    def _hold(self, connection):
        with self._lock:
            if self._closing:
                return False
            self._connections.add(connection)
            return True

    def _release(self, connection):
        with self._lock:
            self._connections.discard(connection)

    def close_all(self):
        """Refuses new connections and cuts the open ones, so that every connection thread ends."""
        self.stopping.set()
        with self._lock:
            self._closing = True
            connections = list(self._connections)
        for connection in connections:
            try:
                # The plain socket's shutdown: the TLS object stays usable for the thread reading it.
                socket.socket.shutdown(connection, socket.SHUT_RDWR)
            except OSError:
                pass
        self.server_close()

    def join_workers(self, grace):
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            with self._lock:
                workers = list(self._workers)
            if not workers:
                return
            workers[0].join(max(0.0, deadline - time.monotonic()))


class FakeCenter:
    """The scripted center. Modes (.verify_mode, .enroll_mode):
    "ok", "blocked" (verify only), "reject403", "reject403_empty", "reject409", "nonjson502", "huge",
    "noexpiry", "silent", "http500_ok", "no_cafe_name", "no_ws_url" and "with_ws_url" (enroll only).
    A code outside .codes is refused as "reject403". .consumed: the codes of every enrollment answered
    with code 0. .requests: one dict per request: method, path, headers (Headers), body (bytes), json
    (the parsed body or None). .errors: faults of the fake itself (tracebacks)."""

    def __init__(self, workdir):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.ca = TestCA("vexoser test center CA")
        self.ca_path = self.workdir / "ca.pem"
        self.ca_path.write_text(self.ca.pem, encoding="ascii")
        self.codes = set(DEFAULT_CODES)
        self.cert_days = 365
        self.code_expires_at = (datetime.datetime.now(CENTER_TZ).replace(microsecond=0)
                                + datetime.timedelta(days=2))
        self._verify_mode = "ok"
        self._enroll_mode = "ok"
        self.requests = []
        self.consumed = set()
        self.errors = []
        self.server_cert = None
        self.routes = {("POST", VERIFY_PATH): self._verify, ("POST", ENROLL_PATH): self._enroll}
        self._seen = threading.Condition()
        self._server = None
        self._thread = None

    # Scripting.

    @property
    def verify_mode(self):
        return self._verify_mode

    @verify_mode.setter
    def verify_mode(self, mode):
        self._verify_mode = _checked_mode(mode, VERIFY_MODES, "verify")

    @property
    def enroll_mode(self):
        return self._enroll_mode

    @enroll_mode.setter
    def enroll_mode(self, mode):
        self._enroll_mode = _checked_mode(mode, ENROLL_MODES, "enroll")

    # Life cycle.

    def start(self, tls_max="1.3", unknown_ca=False):
        """Serves on a new port; a running center is stopped first. unknown_ca: the server certificate
        comes from another CA, which is written nowhere."""
        self.stop()
        issuer = TestCA("vexoser unknown CA") if unknown_ca else self.ca
        key, cert = issuer.issue_server()
        cert_path, key_path = self.workdir / "server.pem", self.workdir / "server-key.pem"
        cert_path.write_text(_pem(cert), encoding="ascii")
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        self.server_cert = cert
        self._server = _Server(self, server_context(tls_max, cert_path, key_path))
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="fakecenter", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Ends serving: cuts open connections (silent answers included) and waits for their threads."""
        server, thread = self._server, self._thread
        if server is None:
            return
        self._server = self._thread = None
        server.shutdown()
        thread.join()
        server.close_all()
        server.join_workers(STOP_GRACE)

    @property
    def port(self):
        if self._server is None:
            raise RuntimeError("the fake center is not running")
        return self._server.server_address[1]

    @property
    def endpoint(self):
        return f"https://127.0.0.1:{self.port}"

    @property
    def ws_url(self):
        return f"wss://127.0.0.1:{self.port}/ws/agent"

    @property
    def server_pin(self):
        """The pin of the certificate the server presents."""
        return spki_pin(self.server_cert)

    # Requests.

    def record(self, request):
        with self._seen:
            self.requests.append(request)
            self._seen.notify_all()

    def wait_requests(self, count, timeout=30):
        """True once at least `count` requests have arrived (False after `timeout` seconds)."""
        with self._seen:
            return self._seen.wait_for(lambda: len(self.requests) >= count, timeout)

    def requests_to(self, path):
        return [request for request in list(self.requests) if request["path"] == path]

    def answer(self, request):
        path = request["path"].split("?", 1)[0]
        handler = self.routes.get((request["method"], path))
        if handler is not None:
            return handler(request)
        if any(route_path == path for _, route_path in self.routes):
            return refusal(NOT_ALLOWED)
        return refusal(NOT_FOUND)

    # The enrollment API.

    def _verify(self, request):
        mode = self.verify_mode
        failure = self._forced_failure(mode)
        if failure is not None:
            return failure
        body = request["json"]
        if not isinstance(body, dict) or not isinstance(body.get("code"), str):
            return refusal(BAD_REQUEST)
        if body["code"] not in self.codes:
            return refusal(UNKNOWN_CODE)
        data = {"cafe_id": CAFE_ID, "cafe_name": CAFE_NAME, "cafe_address": CAFE_ADDRESS,
                "server_type": SERVER_TYPE, "server_type_label": SERVER_TYPE_LABEL, "note": "",
                "expires_at": self.code_expires_at.isoformat(), "blocked": False, "blocked_reason": ""}
        if mode == "blocked":
            data.update(blocked=True, blocked_reason=BLOCKED_REASON)
        return self._success(mode, data, "expires_at")

    def _enroll(self, request):
        mode = self.enroll_mode
        failure = self._forced_failure(mode)
        if failure is not None:
            return failure
        body = request["json"]
        if not isinstance(body, dict) or not isinstance(body.get("code"), str):
            return refusal(BAD_REQUEST)
        if body["code"] not in self.codes:
            return refusal(UNKNOWN_CODE)
        if body.get("kind") != "server":
            return refusal(BAD_KIND)
        csr = _verified_csr(body.get("csr"))
        if csr is None:
            return refusal(BAD_CSR)
        cert = self.ca.sign_request(csr, self.cert_days)
        data = {"agent_uid": AGENT_UID, "cafe_id": CAFE_ID, "server_type": SERVER_TYPE, "cert": _pem(cert),
                "ca": self.ca.pem, "policy": {}, "cafe_name": CAFE_NAME,
                "server_type_label": SERVER_TYPE_LABEL, "cert_serial": format(cert.serial_number, "x"),
                "cert_expires_at": rfc3339_utc(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc))}
        if mode == "with_ws_url":
            data["ws_url"] = self.ws_url
        self.consumed.add(body["code"])
        return self._success(mode, data, "cert_expires_at")

    @staticmethod
    def _forced_failure(mode):
        if mode in REJECTS:
            return refusal(REJECTS[mode])
        if mode == "nonjson502":
            return Reply(502, NONJSON_BODY, "text/html")
        if mode == "silent":
            return SILENT
        return None

    @staticmethod
    def _success(mode, data, expiry_key):
        if mode == "noexpiry":
            del data[expiry_key]
        if mode == "no_cafe_name":
            del data["cafe_name"]
        if mode == "huge":
            return _huge(data)
        return envelope(500 if mode == "http500_ok" else 200, 0, "", data)


def _checked_mode(mode, allowed, what):
    if mode not in allowed:
        raise ValueError(f"unknown {what} mode {mode!r}; one of {sorted(allowed)}")
    return mode


def _verified_csr(text):
    if not isinstance(text, str):
        return None
    try:
        csr = x509.load_pem_x509_csr(text.encode("ascii"))
        return csr if csr.is_signature_valid else None
    except (ValueError, UnicodeEncodeError):
        return None


def _huge(data):
    """A code-0 envelope of exactly HUGE_BODY_SIZE bytes: the payload padded so that only the whole
    body parses."""
    padded = dict(data, padding="")
    size = len(envelope(200, 0, "", padded).body)
    padded["padding"] = "x" * (HUGE_BODY_SIZE - size)
    return envelope(200, 0, "", padded)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fake operations center for trying the agent by hand.")
    parser.add_argument("--workdir", required=True, help="folder for the CA (ca.pem) and server files")
    args = parser.parse_args(argv)
    # Block the signals before any thread starts, so that only the wait below receives them.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    center = FakeCenter(args.workdir).start()
    try:
        print(json.dumps({"endpoint": center.endpoint, "ca": str(center.ca_path)}), flush=True)
        signal.sigwait(stop_signals)
    finally:
        center.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
