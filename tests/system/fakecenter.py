#!/usr/bin/python3
"""A stand-in for the operations center in the system tests: its HTTPS API (enrollment and certificate
renewal) behind a test CA and its WebSocket link, with scripted answers per test.

As a module: FakeCenter(workdir).start(); point the agent at .endpoint with --ca .ca_path; choose the
answers with .verify_mode / .enroll_mode / .renew_mode / .codes / .cert_days / .server_type; read what
the agent sent in .requests. The link listens at .ws_url (its own port, the same server certificate,
the agent's device certificate required); .frames and .connections record what arrives, .ack_mode /
.policy / .upgrade_status script the handshake, and .push / .send_task / .close_conn / .drop act on
the open connection.
As a program (`fakecenter.py --workdir DIR`): writes the CA to DIR/ca.pem, prints one JSON line
{"endpoint": ..., "ca": ..., "ws_url": ...} and serves with the default answers until SIGTERM or SIGINT;
--report-interval sets the policy's interval, --client adds its `client` section, --frames logs every frame
received, --tasks/--results/--files push tasks once the agent has reported and log their results, and
--push-dir sends the messages dropped into a folder (see main()).

Layout: FakeCenter holds the test CA, the scripted behaviours and the routes (method, path) -> handler;
_Server is the tests' LoopbackServer (loopback.py: the TLS handshake on each connection's own thread, so
a stalled client never blocks the others, and every open connection cut at stop()). Further routes are added to
FakeCenter.routes; a handler returns a Reply, or SILENT to keep the client waiting until stop().
_WsListener runs one WebSocket server on an asyncio loop of its own thread; the link's state (frames,
connections, the open connections) lives in FakeCenter under one condition.
"""

from __future__ import annotations

import argparse
import asyncio
import copy
import dataclasses
import datetime
import hashlib
import http
import json
import logging
import pathlib
import secrets
import signal
import ssl
import sys
import threading
import time
import traceback

import websockets
from websockets.legacy.server import WebSocketServerProtocol
from websockets.legacy.server import serve as ws_serve
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from loopback import (STOP_GRACE, Headers, LoopbackServer, QuietHandler, TestCA, pem, server_context,
                      write_server_files)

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
# The enroll answer carries ws_url unless "no_ws_url"; "with_ws_url" is the same as "ok".
ENROLL_MODES = COMMON_MODES | {"no_ws_url", "with_ws_url"}
# hello.ack variants: "ok" (the hello's nonce and .policy), "empty_nonce", "upper_nonce", "wrong_nonce",
# "none" (no answer), "binary" (the ack in a binary frame), "bad_json" (cut in half), "wrong_type".
ACK_MODES = frozenset({"ok", "empty_nonce", "upper_nonce", "wrong_nonce", "none", "binary", "bad_json",
                       "wrong_type"})
# Renewal: "ok" (a new certificate, the same addresses), "move" (also a new endpoint and the ws_url of a
# second link listener), "reject" (revoked), "no_cert" (code 0 without a certificate).
RENEW_MODES = frozenset({"ok", "move", "reject", "no_cert"})

VERIFY_PATH = "/api/agent/verify-code"
ENROLL_PATH = "/api/agent/enroll"
RENEW_PATH = "/api/agent/renew"
WS_PATH = "/ws/agent"

PROXY_ONLY_HOST = "center.test"   # a name of the center that only the tests' CONNECT proxy resolves
DEFAULT_POLICY = {"report_interval": 30}
RENEW_REJECTED = (401, 40100, "证书已吊销")
NO_CLIENT_CERT = (401, 40101, "缺少设备证书")
CSR_KEY_MISMATCH = (400, 40011, "CSR 与设备证书的密钥不一致")

WS_CLOSE_TIMEOUT = 2   # seconds a close waits for the peer's close frame
LOOP_CALL_TIMEOUT = 10 # seconds a call into the link's loop may take

# The WebSocket library logs every failed handshake; those are part of the tests, not faults. Faults of
# the fake's own link code are caught where they happen and kept in FakeCenter.errors.
_WS_LOGGER = logging.getLogger("fakecenter.ws")
_WS_LOGGER.addHandler(logging.NullHandler())
_WS_LOGGER.propagate = False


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


def spki_pin(cert):
    """Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo."""
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


class _Handler(QuietHandler):
    server_version = "fakecenter"

    def do_POST(self):
        self._dispatch()

    def do_GET(self):
        self._dispatch()

    def _dispatch(self):
        center = self.server.center
        request = {"t": time.monotonic(), "method": self.command, "path": self.path,
                   "headers": Headers(self.headers.items()), "client_cert": self._client_cert(),
                   "body": self.read_body()}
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

    def _client_cert(self):
        der = self.connection.getpeercert(binary_form=True)
        return x509.load_der_x509_certificate(der) if der else None


def _parse_json(body):
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


class _Server(LoopbackServer):
    """The center's HTTPS (TLS on each connection's own thread; stop() cuts the open connections)."""

    thread_name = "fakecenter-conn"

    def __init__(self, center, context):
        self.center = center
        super().__init__(_Handler, center.errors, context)


class _WsProtocol(WebSocketServerProtocol):
    """The link's server side of one connection: the upgrade request goes to the center first, which
    records it and may refuse it with an HTTP status."""

    listener = None   # set on the subclass each listener makes

    def __init__(self, *args, **kwargs):
        # Made when the TCP connection is accepted, before the TLS handshake.
        super().__init__(*args, **kwargs)
        self.listener.center._accepted(self.listener)

    def connection_made(self, transport):
        # Called once the TLS handshake is done, before any byte of the upgrade request.
        self.listener.center._handshake_done(self.listener, transport)
        super().connection_made(transport)

    async def process_request(self, path, request_headers):
        return self.listener.center._upgrade(self, path, request_headers)


class _WsListener:
    """One WebSocket server over TLS on 127.0.0.1, on an asyncio loop in a thread of its own."""

    def __init__(self, center, context):
        self.center = center
        self.context = context
        self.loop = None
        self.port = None
        self._server = None
        self._thread = None
        self._ready = threading.Event()
        self._failure = None

    def start(self):
        self._thread = threading.Thread(target=self._run, name="fakecenter-ws", daemon=True)
        self._thread.start()
        if not self._ready.wait(LOOP_CALL_TIMEOUT):
            raise RuntimeError("the link listener did not start")
        if self._failure is not None:
            self._thread.join()
            raise self._failure
        return self

    def _run(self):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        loop.set_exception_handler(self._loop_exception)
        try:
            self._server = loop.run_until_complete(self._serve())
            self.port = self._server.sockets[0].getsockname()[1]
            self.loop = loop
        except Exception as error:  # no port: the caller gets the failure
            self._failure = error
            loop.close()
            self._ready.set()
            return
        self._ready.set()
        try:
            loop.run_forever()
        finally:
            pending = [task for task in asyncio.all_tasks(loop) if not task.done()]
            for task in pending:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.close()

    async def _serve(self):
        protocol = type("_BoundWsProtocol", (_WsProtocol,), {"listener": self})
        return await ws_serve(self.center._session, "127.0.0.1", 0, ssl=self.context,
                              create_protocol=protocol, logger=_WS_LOGGER, server_header="fakecenter",
                              compression=None, ping_interval=None, close_timeout=WS_CLOSE_TIMEOUT,
                              max_size=4 * 1024 * 1024)

    def _loop_exception(self, loop, context):
        # Failed TLS handshakes and cut connections are what the tests do; anything else is a fault.
        error = context.get("exception")
        if isinstance(error, (OSError, ssl.SSLError, asyncio.CancelledError)):
            return
        self.center.errors.append(f"link loop: {context.get('message')}: {error!r}")

    def call(self, coroutine, timeout=LOOP_CALL_TIMEOUT):
        """Runs the coroutine on the loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def stop(self):
        if self.loop is None:
            return
        try:
            self.call(self._shutdown(), timeout=STOP_GRACE + WS_CLOSE_TIMEOUT)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join()
            self.loop = None

    async def _shutdown(self):
        # Stop accepting, cut the connections and let their handlers end, so that closing the server
        # waits for no closing handshake (and meets no connection that never opened).
        self._server.server.close()
        connections = list(self._server.websockets)
        for connection in connections:
            abort_transport(connection.transport)
        if connections:
            await asyncio.wait([connection.handler_task for connection in connections], timeout=STOP_GRACE)
        self._server.close()
        await self._server.wait_closed()


class FakeCenter:
    """The scripted center. Modes (.verify_mode, .enroll_mode):
    "ok", "blocked" (verify only), "reject403", "reject403_empty", "reject409", "nonjson502", "huge",
    "noexpiry", "silent", "http500_ok", "no_cafe_name", "no_ws_url" and "with_ws_url" (enroll only).
    .server_type: the server_type of both answers (default "game_main").
    A code outside .codes is refused as "reject403". .consumed: the codes of every enrollment answered
    with code 0; .enrollments: the hex serial of every certificate they issued. .requests: one dict per
    request: t (monotonic time), method, path, headers (Headers),
    client_cert (the presented certificate or None), body (bytes), json (the parsed body or None).
    .errors: faults of the fake itself (tracebacks).

    Renewal (/api/agent/renew; the device certificate must be presented): .renew_mode (RENEW_MODES),
    .renew_cert_days; .renewals: {t, client_serial, serial} per certificate issued.

    The link (wss://<.ws_host>:<.ws_port>/ws/agent): .accepts: one dict {t, port} per TCP connection;
    .handshakes: one dict {t, port, serial} per completed TLS handshake (also of clients that then send
    nothing); .connections: one dict per upgrade request: id, t,
    port, path, headers, serial (hex serial of the client certificate), status (101 once upgraded, the
    refusal's status, None while pending or when the upgrade failed), ack_mode, ack (what was sent),
    close_code / close_reason (what the agent sent, 1006 when cut), close_sent, ended_t. .frames: one
    dict per frame received: t, conn (the connection's id), kind ("text", "binary", "close"), data (the
    parsed JSON, else the raw text; bytes; {code, reason}). Scripting: .ack_mode for every connection,
    queue_acks(...) for the next ones, .policy (in the ack), .upgrade_status (refuse upgrades with it;
    None accepts), .silence (stop reading the open connections and the new ones)."""

    def __init__(self, workdir):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.ca = TestCA("vexoser test center CA")
        self.ca_path = self.workdir / "ca.pem"
        self.ca_path.write_text(self.ca.pem, encoding="ascii")
        self.codes = set(DEFAULT_CODES)
        self.server_type = SERVER_TYPE
        self.cert_days = 365
        self.renew_cert_days = 365
        self.code_expires_at = (datetime.datetime.now(CENTER_TZ).replace(microsecond=0)
                                + datetime.timedelta(days=2))
        self._verify_mode = "ok"
        self._enroll_mode = "ok"
        self._renew_mode = "ok"
        self.requests = []
        self.consumed = set()
        self.enrollments = []
        self.renewals = []
        self.errors = []
        self.server_cert = None
        self.routes = {("POST", VERIFY_PATH): self._verify, ("POST", ENROLL_PATH): self._enroll,
                       ("POST", RENEW_PATH): self._renew}
        self._seen = threading.Condition()
        self._server = None
        self._issuer = self.ca
        self._https_context = None
        self._ws_context = None
        # The link.
        self.ws_host = "127.0.0.1"
        self.policy = copy.deepcopy(DEFAULT_POLICY)
        self.upgrade_status = None
        self._ack_mode = "ok"
        self._ack_queue = []
        self._silence = False
        self.frames = []
        self.accepts = []
        self.handshakes = []
        self.connections = []
        self._open = {}                 # connection id -> (listener, protocol), while open
        self._link = threading.Condition()
        self._listeners = []            # [main link listener, moved listener once started]
        self._listeners_lock = threading.Lock()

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

    @property
    def renew_mode(self):
        return self._renew_mode

    @renew_mode.setter
    def renew_mode(self, mode):
        self._renew_mode = _checked_mode(mode, RENEW_MODES, "renew")

    @property
    def ack_mode(self):
        return self._ack_mode

    @ack_mode.setter
    def ack_mode(self, mode):
        self._ack_mode = _checked_mode(mode, ACK_MODES, "ack")

    def queue_acks(self, *modes):
        """The ack modes of the next connections, one each, in order; later ones get .ack_mode."""
        checked = [_checked_mode(mode, ACK_MODES, "ack") for mode in modes]
        with self._link:
            self._ack_queue.extend(checked)

    @property
    def silence(self):
        return self._silence

    @silence.setter
    def silence(self, value):
        """True: stop reading from the open connections and from new ones, so that the agent's writes
        stall once the buffers are full (best effort); False reads again."""
        self._silence = bool(value)
        with self._link:
            opened = list(self._open.values())
        for listener, protocol in opened:
            loop = listener.loop
            if loop is not None:
                loop.call_soon_threadsafe(self._apply_silence, protocol)

    # Life cycle.

    def start(self, tls_max="1.3", unknown_ca=False):
        """Serves on new ports; a running center is stopped first. unknown_ca: the server certificate
        comes from another CA, which is written nowhere. The link always speaks TLS 1.3."""
        self.stop()
        self._issuer = TestCA("vexoser unknown CA") if unknown_ca else self.ca
        cert_path, key_path = self._write_server_cert()
        self._https_context = server_context(tls_max, cert_path, key_path, client_ca=self.ca_path)
        self._ws_context = server_context("1.3", cert_path, key_path, client_ca=self.ca_path,
                                          require_client=True)
        self._server = _Server(self, self._https_context).start("fakecenter")
        with self._listeners_lock:
            self._listeners = [_WsListener(self, self._ws_context).start()]
        return self

    def rekey(self):
        """A new server key and certificate on the same ports, for the connections from now on (the pin
        recorded at enrollment no longer matches)."""
        cert_path, key_path = self._write_server_cert()
        for context in (self._https_context, self._ws_context):
            context.load_cert_chain(str(cert_path), str(key_path))

    def _write_server_cert(self):
        self.server_cert, cert_path, key_path = write_server_files(self._issuer, self.workdir, "server",
                                                                   [PROXY_ONLY_HOST])
        return cert_path, key_path

    def stop(self):
        """Ends serving: cuts open connections (silent answers and link connections included) and waits
        for their threads."""
        with self._listeners_lock:
            listeners, self._listeners = self._listeners, []
        for listener in listeners:
            listener.stop()
        with self._link:
            self._open.clear()
        server, self._server = self._server, None
        if server is not None:
            server.stop()

    @property
    def port(self):
        if self._server is None:
            raise RuntimeError("the fake center is not running")
        return self._server.port

    @property
    def endpoint(self):
        return f"https://127.0.0.1:{self.port}"

    @property
    def ws_port(self):
        return self._listener(0).port

    @property
    def ws_url(self):
        """The link's URL as the enroll answer gives it, with .ws_host as its host."""
        return f"wss://{self.ws_host}:{self.ws_port}{WS_PATH}"

    @property
    def moved_endpoint(self):
        """The endpoint that a "move" renewal answers: the same API under another name."""
        return f"https://localhost:{self.port}"

    @property
    def moved_ws_url(self):
        """The URL of a second link listener (started on first use) that a "move" renewal answers."""
        return f"wss://{self.ws_host}:{self._listener(1).port}{WS_PATH}"

    def _listener(self, index):
        with self._listeners_lock:
            if not self._listeners:
                raise RuntimeError("the fake center is not running")
            if index == 1 and len(self._listeners) == 1:
                self._listeners.append(_WsListener(self, self._ws_context).start())
            return self._listeners[index]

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
                "server_type": self.server_type, "server_type_label": SERVER_TYPE_LABEL, "note": "",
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
        data = {"agent_uid": AGENT_UID, "cafe_id": CAFE_ID, "server_type": self.server_type, "cert": pem(cert),
                "ca": self.ca.pem, "policy": {}, "cafe_name": CAFE_NAME,
                "server_type_label": SERVER_TYPE_LABEL, "cert_serial": format(cert.serial_number, "x"),
                "cert_expires_at": rfc3339_utc(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc))}
        if mode != "no_ws_url":
            data["ws_url"] = self.ws_url
        self.consumed.add(body["code"])
        self.enrollments.append(data["cert_serial"])
        return self._success(mode, data, "cert_expires_at")

    # Certificate renewal.

    def _renew(self, request):
        mode = self.renew_mode
        if mode == "reject":
            return refusal(RENEW_REJECTED)
        presented = request["client_cert"]
        if presented is None:
            return refusal(NO_CLIENT_CERT)
        body = request["json"]
        if not isinstance(body, dict):
            return refusal(BAD_REQUEST)
        csr = _verified_csr(body.get("csr"))
        if csr is None:
            return refusal(BAD_CSR)
        if _spki(csr.public_key()) != _spki(presented.public_key()):
            return refusal(CSR_KEY_MISMATCH)
        cert = self.ca.sign_request(csr, self.renew_cert_days)
        moved = mode == "move"
        data = {"agent_uid": AGENT_UID, "cafe_id": CAFE_ID, "cert": pem(cert), "ca": self.ca.pem,
                "ws_url": self.moved_ws_url if moved else self.ws_url,
                "endpoint": self.moved_endpoint if moved else self.endpoint}
        if mode == "no_cert":
            del data["cert"]
        else:
            self.renewals.append({"t": time.monotonic(), "client_serial": format(presented.serial_number, "x"),
                                  "serial": format(cert.serial_number, "x")})
        return envelope(200, 0, "", data)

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

    # The link: server side (runs on a listener's loop).

    def _accepted(self, listener):
        with self._link:
            self.accepts.append({"t": time.monotonic(), "port": listener.port})
            self._link.notify_all()

    def _handshake_done(self, listener, transport):
        with self._link:
            self.handshakes.append({"t": time.monotonic(), "port": listener.port, "serial": _peer_serial(transport)})
            self._link.notify_all()

    def _upgrade(self, protocol, path, request_headers):
        """Records the upgrade request; answers the refusal of .upgrade_status or of a wrong path."""
        record = {"id": None, "t": time.monotonic(), "port": protocol.listener.port, "path": path,
                  "headers": Headers(request_headers.raw_items()), "serial": _peer_serial(protocol.transport),
                  "status": None,
                  "ack_mode": None, "ack": None, "close_code": None, "close_reason": None,
                  "close_sent": None, "ended_t": None}
        status = self.upgrade_status
        if path.split("?", 1)[0] != WS_PATH:
            status = 404
        with self._link:
            record["id"] = len(self.connections)
            if status is not None:
                record["status"] = status
            self.connections.append(record)
            self._link.notify_all()
        protocol.fake_record = record
        if status is None:
            return None
        body = f"{status} {http.HTTPStatus(status).phrase}\n".encode("ascii")
        return http.HTTPStatus(status), [("Content-Type", "text/plain")], body

    async def _session(self, protocol):
        record = protocol.fake_record
        with self._link:
            mode = self._ack_queue.pop(0) if self._ack_queue else self._ack_mode
            record.update(status=101, ack_mode=mode)
            self._open[record["id"]] = (protocol.listener, protocol)
            self._link.notify_all()
        if self._silence:
            protocol.transport.pause_reading()
        acknowledged = False
        try:
            async for message in protocol:
                frame = self._record_frame(record["id"], message)
                if not acknowledged:
                    acknowledged = True
                    await self._acknowledge(protocol, record, mode, frame["data"])
        except websockets.ConnectionClosed:
            pass
        except Exception:
            self.errors.append(traceback.format_exc())
        finally:
            self._record_end(protocol, record)

    def _apply_silence(self, protocol):
        if protocol.transport.is_closing():
            return
        if self._silence:
            protocol.transport.pause_reading()
        else:
            protocol.transport.resume_reading()

    def _record_frame(self, conn, message):
        if isinstance(message, str):
            kind, data = "text", _parse_text(message)
        else:
            kind, data = "binary", bytes(message)
        frame = {"t": time.monotonic(), "conn": conn, "kind": kind, "data": data}
        with self._link:
            self.frames.append(frame)
            self._link.notify_all()
        return frame

    def _record_end(self, protocol, record):
        received, sent = protocol.close_rcvd, protocol.close_sent
        with self._link:
            if received is not None:
                self.frames.append({"t": time.monotonic(), "conn": record["id"], "kind": "close",
                                    "data": {"code": received.code, "reason": received.reason}})
            record.update(close_code=protocol.close_code, close_reason=protocol.close_reason,
                          close_sent=None if sent is None else {"code": sent.code, "reason": sent.reason},
                          ended_t=time.monotonic())
            self._open.pop(record["id"], None)
            self._link.notify_all()

    async def _acknowledge(self, protocol, record, mode, hello):
        if mode == "none":
            return
        nonce = hello.get("nonce") if isinstance(hello, dict) else None
        nonce = nonce if isinstance(nonce, str) else ""
        ack = {"type": "hello.ack", "nonce": nonce, "server_time": int(time.time()),
               "policy": copy.deepcopy(self.policy)}
        if mode == "empty_nonce":
            ack["nonce"] = ""
        elif mode == "upper_nonce":
            ack["nonce"] = nonce.upper()
        elif mode == "wrong_nonce":
            ack["nonce"] = _other_nonce(nonce)
        elif mode == "wrong_type":
            ack["type"] = "hello.nack"
        text = json.dumps(ack, ensure_ascii=False)
        record["ack"] = ack
        if mode == "binary":
            await protocol.send(text.encode("utf-8"))
        elif mode == "bad_json":
            await protocol.send(text[:len(text) // 2])
        else:
            await protocol.send(text)

    # The link: the tests' side.

    def wait_for(self, predicate, timeout=30):
        """True once predicate() holds (evaluated under the link's lock at every change)."""
        with self._link:
            return self._link.wait_for(predicate, timeout)

    def wait_connections(self, count, timeout=30):
        """True once at least `count` upgrade requests have arrived."""
        return self.wait_for(lambda: len(self.connections) >= count, timeout)

    def wait_frame(self, kind, timeout=30, since=0, conn=None):
        """The first text frame whose JSON type is `kind`, from index `since` of .frames on (and of
        connection `conn` when given); None after `timeout` seconds."""
        found = []

        def arrived():
            for frame in self.frames[since:]:
                if _is_message(frame, kind) and (conn is None or frame["conn"] == conn):
                    found.append(frame)
                    return True
            return False

        return found[0] if self.wait_for(arrived, timeout) else None

    def wait_closed(self, conn, timeout=30):
        """True once connection `conn` has ended."""
        return self.wait_for(lambda: conn < len(self.connections)
                             and self.connections[conn]["ended_t"] is not None, timeout)

    def messages(self, kind=None, conn=None):
        """The JSON objects of the text frames (of type `kind`, of connection `conn`), in order."""
        with self._link:
            frames = list(self.frames)
        return [frame["data"] for frame in frames
                if frame["kind"] == "text" and isinstance(frame["data"], dict)
                and (kind is None or frame["data"].get("type") == kind)
                and (conn is None or frame["conn"] == conn)]

    def current_connection(self):
        """The id of the newest open connection, or None."""
        with self._link:
            return max(self._open) if self._open else None

    def _current(self):
        with self._link:
            if not self._open:
                raise RuntimeError("no open link connection")
            return self._open[max(self._open)]

    def push(self, message):
        """Sends the object as one JSON text frame on the newest open connection."""
        self.push_raw(json.dumps(message, ensure_ascii=False))

    def push_raw(self, text):
        listener, protocol = self._current()
        listener.call(protocol.send(text))

    def push_binary(self, data):
        listener, protocol = self._current()
        listener.call(protocol.send(bytes(data)))

    def send_task(self, task_no, kind, payload=None, exp=0):
        """Pushes a task.new; returns the message."""
        message = {"type": "task.new", "task_no": task_no, "kind": kind,
                   "payload": {} if payload is None else payload, "nonce": secrets.token_hex(16), "exp": exp}
        self.push(message)
        return message

    def close_conn(self, code=1000, reason=""):
        """Starts the closing handshake of the newest open connection with the code and reason; returns
        at once (wait_closed tells when it ended)."""
        listener, protocol = self._current()
        asyncio.run_coroutine_threadsafe(protocol.close(code, reason), listener.loop)

    def drop(self):
        """Aborts the newest open connection's TCP connection, without a close frame."""
        listener, protocol = self._current()
        listener.loop.call_soon_threadsafe(abort_transport, protocol.transport)


def _peer_serial(transport):
    """The hex serial of the client certificate of a TLS transport, or None."""
    ssl_object = transport.get_extra_info("ssl_object")
    der = ssl_object.getpeercert(binary_form=True) if ssl_object is not None else None
    return format(x509.load_der_x509_certificate(der).serial_number, "x") if der else None


def abort_transport(transport):
    """Cuts a connection at once; one that has already closed stays closed (asyncio's TLS transport
    fails an abort after its close)."""
    try:
        transport.abort()
    except AttributeError:
        pass


def _is_message(frame, kind):
    return frame["kind"] == "text" and isinstance(frame["data"], dict) and frame["data"].get("type") == kind


def _parse_text(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def _other_nonce(nonce):
    while True:
        other = secrets.token_hex(16)
        if other != nonce.lower():
            return other


def _spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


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


def _run_demo_tasks(center, tasks_path, results_path, downloads):
    """Once the agent has sent its first report, pushes the tasks of the file (a JSON list of
    {"kind", "payload"}; "{files}" in a payload's strings becomes the download server's address) one
    after another and writes each task.result as one JSON line to the results file."""
    tasks = json.loads(pathlib.Path(tasks_path).read_text(encoding="utf-8"))
    if center.wait_frame("report.server", timeout=300) is None:
        return
    with open(results_path, "a", encoding="utf-8") as out:
        for number, task in enumerate(tasks, 1):
            payload = json.loads(json.dumps(task.get("payload") or {}).replace("{files}", downloads))
            task_no = f"DEMO-{number}"
            center.send_task(task_no, task["kind"], payload)
            found = []

            def answered(task_no=task_no):
                found[:] = [m for m in center.messages("task.result") if m.get("task_no") == task_no][:1]
                return bool(found)

            if not center.wait_for(answered, timeout=120):
                return
            out.write(json.dumps({"kind": task["kind"], **found[0]}, ensure_ascii=False) + "\n")
            out.flush()


def _write_frames(center, frames_path):
    """Appends every frame the link receives to the file, one JSON line each: t (monotonic seconds), conn,
    kind and data (a binary frame's data as its length)."""
    written = 0
    with open(frames_path, "a", encoding="utf-8") as out:
        while True:
            center.wait_for(lambda: len(center.frames) > written, timeout=1)
            with center._link:
                frames = center.frames[written:]
            for frame in frames:
                data = frame["data"]
                if isinstance(data, bytes):
                    data = {"bytes": len(data)}
                out.write(json.dumps({**frame, "data": data}, ensure_ascii=False) + "\n")
            written += len(frames)
            out.flush()


PUSH_LOOK = 0.1   # seconds between two looks into the push folder


def _push_dropped(center, folder):
    """Sends every file *.json dropped into the folder (one JSON message; written under another name and
    renamed, so that it is whole) as a text frame on the open link connection, in name order, and deletes
    it once sent. While no connection is open, or a send fails, the file waits for the next look; a file
    that is no JSON is renamed to *.bad and its fault kept in .errors."""
    folder = pathlib.Path(folder)
    while True:
        for path in sorted(folder.glob("*.json")):
            try:
                message = json.loads(path.read_text(encoding="utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                center.errors.append(f"push {path.name}: {error}")
                path.rename(path.with_suffix(".bad"))
                continue
            if center.current_connection() is None:
                break
            try:
                center.push(message)
            except Exception:  # the connection closed under the send: the file waits for the next one
                break
            path.unlink()
        time.sleep(PUSH_LOOK)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fake operations center for trying the agent by hand.")
    parser.add_argument("--workdir", required=True, help="folder for the CA (ca.pem) and server files")
    parser.add_argument("--tasks", help="JSON list of tasks {kind, payload} pushed after the first report")
    parser.add_argument("--results", help="file that receives each task's result as one JSON line")
    parser.add_argument("--files", help="folder served over HTTP on 127.0.0.1 for the tasks' downloads")
    parser.add_argument("--report-interval", type=int, help="the policy's report interval in seconds")
    parser.add_argument("--frames", help="file that receives every frame of the link as one JSON line")
    parser.add_argument("--client", help="JSON file of the policy's client section (starts the agent's gateway)")
    parser.add_argument("--push-dir", help="folder whose *.json files are sent on the link as they appear")
    args = parser.parse_args(argv)
    # Block the signals before any thread starts, so that only the wait below receives them.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    center = FakeCenter(args.workdir)
    if args.report_interval is not None:
        center.policy = {"report_interval": args.report_interval}
    if args.client:
        center.policy["client"] = json.loads(pathlib.Path(args.client).read_text(encoding="utf-8"))
    center.start()
    downloads = None
    try:
        base = ""
        if args.files:
            from dlserver import DownloadServer, ok
            downloads = DownloadServer().start()
            for item in sorted(pathlib.Path(args.files).iterdir()):
                downloads.route("/" + item.name, ok(item.read_bytes()))
            base = downloads.base
        if args.frames:
            threading.Thread(target=_write_frames, args=(center, args.frames), name="demo-frames",
                             daemon=True).start()
        if args.push_dir:
            threading.Thread(target=_push_dropped, args=(center, args.push_dir), name="demo-push",
                             daemon=True).start()
        if args.tasks and args.results:
            threading.Thread(target=_run_demo_tasks, args=(center, args.tasks, args.results, base),
                             name="demo-tasks", daemon=True).start()
        print(json.dumps({"endpoint": center.endpoint, "ca": str(center.ca_path), "ws_url": center.ws_url}),
              flush=True)
        signal.sigwait(stop_signals)
    finally:
        center.stop()
        if downloads is not None:
            downloads.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
