"""The fake center against Python's own TLS, HTTP and WebSocket clients: every scripted answer, the TLS
settings, the stop of waiting connections, the program mode, the link with its scripting, the renewal API,
and the CONNECT proxy."""

import asyncio
import datetime
import http.client
import json
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest
import websockets
import websockets.legacy.client
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import fakecenter
from fakecenter import ENROLL_PATH, VERIFY_PATH
from waits import WAIT_LIMIT, Lines

CODE = "590431"
AGENT_SUBJECT = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "vexoser"),
                           x509.NameAttribute(NameOID.COMMON_NAME, "vexoser-agent")])


@pytest.fixture
def center(fake_center):
    return fake_center


@pytest.fixture(scope="module")
def agent_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def make_csr(key):
    builder = x509.CertificateSigningRequestBuilder().subject_name(AGENT_SUBJECT)
    return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM).decode("ascii")


def enroll_body(csr, code=CODE, kind="server"):
    return {"code": code, "kind": kind, "csr": csr, "fingerprint": "ab" * 32, "hostname": "srv-01",
            "os": "windows/amd64", "agent_version": "2.0"}


def trusting(ca_path, maximum=None):
    context = ssl.create_default_context(cafile=str(ca_path))
    if maximum is not None:
        context.maximum_version = maximum
    return context


def post(center, path, payload=None, raw=None, host="127.0.0.1", context=None):
    """(status, content type, body bytes) of one POST."""
    body = raw if raw is not None else json.dumps(payload, ensure_ascii=False).encode("utf-8")
    request = urllib.request.Request(f"https://{host}:{center.port}{path}", data=body, method="POST",
                                     headers={"Content-Type": "application/json",
                                              "User-Agent": "ov-agent/verify"})
    try:
        with urllib.request.urlopen(request, context=context or trusting(center.ca_path), timeout=30) as r:
            return r.status, r.headers["Content-Type"], r.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers["Content-Type"], error.read()


def post_json(center, path, payload):
    status, _, body = post(center, path, payload)
    return status, json.loads(body)


def test_verify_answers_the_code_and_records_the_request(center):
    status, answer = post_json(center, VERIFY_PATH, {"code": CODE})

    assert status == 200
    data = answer.pop("data")
    assert answer == {"code": 0, "message": ""}
    expires = datetime.datetime.fromisoformat(data.pop("expires_at"))
    assert expires.utcoffset() == datetime.timedelta(hours=8)
    ahead = expires - datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(days=1) < ahead < datetime.timedelta(days=3)
    assert data == {"cafe_id": 1001, "cafe_name": "测试网吧", "cafe_address": "杭州市西湖区文三路 1 号",
                    "server_type": "game_main", "server_type_label": "游戏主服务器", "note": "",
                    "blocked": False, "blocked_reason": ""}
    [request] = center.requests
    assert request["method"] == "POST" and request["path"] == VERIFY_PATH
    assert request["json"] == {"code": CODE}
    assert request["body"] == b'{"code": "590431"}'
    assert request["headers"]["User-Agent"] == "ov-agent/verify"
    assert request["headers"]["user-agent"] == "ov-agent/verify"
    assert request["headers"]["Host"] == f"127.0.0.1:{center.port}"
    assert center.consumed == set()


@pytest.mark.parametrize("mode, status, changes, missing", [
    ("blocked", 200, {"blocked": True, "blocked_reason": "该服务器槽位仍绑定在另一台机器上"}, None),
    ("noexpiry", 200, {}, "expires_at"),
    ("no_cafe_name", 200, {}, "cafe_name"),
    ("http500_ok", 500, {}, None),
])
def test_verify_modes(center, mode, status, changes, missing):
    _, plain = post_json(center, VERIFY_PATH, {"code": CODE})
    center.verify_mode = mode

    got_status, answer = post_json(center, VERIFY_PATH, {"code": CODE})

    assert got_status == status
    assert answer["code"] == 0
    expected = dict(plain["data"], **changes)
    expected.pop(missing, None)
    assert answer["data"] == expected


REFUSALS = [
    ("reject403", "590431", 403, 40003, "安装码无效或已被使用"),
    ("reject403_empty", "590431", 403, 40001, ""),
    ("reject409", "590431", 409, 40900, "该服务器已接入，请勿重复申请"),
    ("ok", "123456", 403, 40003, "安装码无效或已被使用"),
]


@pytest.mark.parametrize("path", [VERIFY_PATH, ENROLL_PATH])
@pytest.mark.parametrize("mode, code, status, envelope_code, message", REFUSALS)
def test_refusals(center, agent_key, path, mode, code, status, envelope_code, message):
    center.verify_mode = center.enroll_mode = mode

    got_status, answer = post_json(center, path, enroll_body(make_csr(agent_key), code=code))

    assert got_status == status
    assert answer == {"code": envelope_code, "message": message, "data": None}
    assert center.consumed == set()


@pytest.mark.parametrize("path", [VERIFY_PATH, ENROLL_PATH])
def test_nonjson502_answers_html(center, path):
    center.verify_mode = center.enroll_mode = "nonjson502"

    status, content_type, body = post(center, path, {"code": CODE})

    assert (status, content_type) == (502, "text/html")
    assert body.startswith(b"<html>")
    with pytest.raises(ValueError):
        json.loads(body)


@pytest.mark.parametrize("path", [VERIFY_PATH, ENROLL_PATH])
def test_huge_body_parses_only_whole(center, agent_key, path):
    center.verify_mode = center.enroll_mode = "huge"

    status, _, body = post(center, path, enroll_body(make_csr(agent_key)))

    assert status == 200
    assert len(body) == 300 * 1024
    answer = json.loads(body)
    assert answer["code"] == 0
    assert answer["data"]["cafe_name"] == "测试网吧"
    with pytest.raises(ValueError):
        json.loads(body[:256 * 1024])


def test_enroll_signs_the_request_with_the_ca(center, agent_key):
    center.cert_days = 30

    status, answer = post_json(center, ENROLL_PATH, enroll_body(make_csr(agent_key)))

    assert status == 200
    assert (answer["code"], answer["message"]) == (0, "")
    data = answer["data"]
    ca = x509.load_pem_x509_certificate(center.ca_path.read_bytes())
    assert data["ca"] == center.ca_path.read_text()
    cert = x509.load_pem_x509_certificate(data.pop("cert").encode())
    ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    assert cert.issuer == ca.subject
    assert cert.subject == AGENT_SUBJECT
    assert cert.public_key().public_numbers() == agent_key.public_key().public_numbers()
    usage = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    assert list(usage) == [ExtendedKeyUsageOID.CLIENT_AUTH]
    assert data.pop("cert_serial") == format(cert.serial_number, "x")
    expires = datetime.datetime.strptime(data.pop("cert_expires_at"), "%Y-%m-%dT%H:%M:%SZ")
    assert expires == cert.not_valid_after
    ahead = expires - datetime.datetime.utcnow()
    assert datetime.timedelta(days=29) < ahead <= datetime.timedelta(days=30)
    data.pop("ca")
    assert data == {"agent_uid": "AGT-0001", "cafe_id": 1001, "server_type": "game_main", "policy": {},
                    "cafe_name": "测试网吧", "server_type_label": "游戏主服务器",
                    "ws_url": f"wss://127.0.0.1:{center.ws_port}/ws/agent"}
    assert center.consumed == {CODE}
    assert center.requests_to(ENROLL_PATH)[0]["json"]["hostname"] == "srv-01"


def test_enroll_serials_differ(center, agent_key):
    csr = make_csr(agent_key)
    serials = [post_json(center, ENROLL_PATH, enroll_body(csr))[1]["data"]["cert_serial"] for _ in range(2)]
    assert len(set(serials)) == 2
    assert center.enrollments == serials


@pytest.mark.parametrize("mode, status, present, missing", [
    ("with_ws_url", 200, "ws_url", None),
    ("no_ws_url", 200, None, "ws_url"),
    ("noexpiry", 200, None, "cert_expires_at"),
    ("no_cafe_name", 200, None, "cafe_name"),
    ("http500_ok", 500, "cert", None),
])
def test_enroll_modes(center, agent_key, mode, status, present, missing):
    center.enroll_mode = mode

    got_status, answer = post_json(center, ENROLL_PATH, enroll_body(make_csr(agent_key), code="590-431"))

    assert got_status == status
    assert answer["code"] == 0
    data = answer["data"]
    if present:
        assert data[present]
    if missing:
        assert missing not in data
    if mode == "with_ws_url":
        assert data["ws_url"] == f"wss://127.0.0.1:{center.ws_port}/ws/agent"
        assert center.ws_port != center.port
    assert center.consumed == {"590-431"}


def test_enroll_with_days_of_none_issues_an_expired_certificate(center, agent_key):
    center.cert_days = 0
    _, answer = post_json(center, ENROLL_PATH, enroll_body(make_csr(agent_key)))
    cert = x509.load_pem_x509_certificate(answer["data"]["cert"].encode())
    assert cert.not_valid_before < cert.not_valid_after <= datetime.datetime.utcnow()


def tampered_csr(key):
    der = bytearray(x509.CertificateSigningRequestBuilder().subject_name(AGENT_SUBJECT)
                    .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    der[-1] ^= 0x01  # the last byte belongs to the signature
    return x509.load_der_x509_csr(bytes(der)).public_bytes(serialization.Encoding.PEM).decode("ascii")


@pytest.mark.parametrize("case", ["wrong kind", "no csr", "garbage csr", "bad signature"])
def test_enroll_refuses_bad_requests(center, agent_key, case):
    body = enroll_body(make_csr(agent_key))
    if case == "wrong kind":
        body["kind"] = "client"
    elif case == "no csr":
        del body["csr"]
    elif case == "garbage csr":
        body["csr"] = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"
    else:
        body["csr"] = tampered_csr(agent_key)

    status, answer = post_json(center, ENROLL_PATH, body)

    assert status == 400
    assert answer["code"] == 40010
    assert answer["message"] == ("kind 必须是 server" if case == "wrong kind" else "CSR 无效")
    assert center.consumed == set()


@pytest.mark.parametrize("method, path, status", [("POST", "/api/agent/other", 404),
                                                  ("GET", VERIFY_PATH, 405)])
def test_other_requests_are_refused(center, method, path, status):
    request = urllib.request.Request(f"{center.endpoint}{path}", method=method,
                                     data=b"{}" if method == "POST" else None)
    with pytest.raises(urllib.error.HTTPError) as caught:
        urllib.request.urlopen(request, context=trusting(center.ca_path), timeout=30)
    assert caught.value.code == status
    assert json.loads(caught.value.read())["code"] == status * 100
    caught.value.close()


def test_not_json_body_is_recorded_raw(center):
    status, _, body = post(center, VERIFY_PATH, raw=b"\xff not json")
    assert (status, json.loads(body)["code"]) == (400, 40000)
    assert center.requests[0]["body"] == b"\xff not json"
    assert center.requests[0]["json"] is None


def test_fault_of_a_handler_answers_500_and_is_kept(center):
    def broken(request):
        raise ZeroDivisionError("broken handler")
    center.routes[("POST", "/api/agent/broken")] = broken

    status, _, body = post(center, "/api/agent/broken", {})

    assert (status, body) == (500, b"fake center fault\n")
    [fault] = center.errors
    assert "broken handler" in fault
    center.errors.clear()


def test_unknown_mode_is_refused_at_once(center):
    with pytest.raises(ValueError):
        center.verify_mode = "with_ws_url"
    with pytest.raises(ValueError):
        center.enroll_mode = "blocked"
    assert (center.verify_mode, center.enroll_mode) == ("ok", "ok")


def test_silent_keeps_the_client_waiting_until_stop(center):
    center.verify_mode = "silent"
    outcome = {}

    def ask():
        connection = http.client.HTTPSConnection("127.0.0.1", center.port,
                                                 context=trusting(center.ca_path), timeout=60)
        try:
            connection.request("POST", VERIFY_PATH, b'{"code": "590431"}',
                               {"Content-Type": "application/json"})
            outcome["response"] = connection.getresponse().status
        except (OSError, http.client.HTTPException) as error:
            outcome["error"] = error
        finally:
            connection.close()

    client = threading.Thread(target=ask)
    client.start()
    assert center.wait_requests(1)
    assert center.requests[0]["json"] == {"code": CODE}

    center.stop()
    client.join(WAIT_LIMIT)

    assert not client.is_alive(), "the client still waits after the stop"
    assert "response" not in outcome
    assert isinstance(outcome["error"], (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError))


def test_stop_twice_and_start_again(center):
    first = center.port
    center.stop()
    center.stop()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", first), timeout=30)
    center.start()
    assert post_json(center, VERIFY_PATH, {"code": CODE})[0] == 200


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_server_certificate_names_both_hosts(center, host):
    assert post(center, VERIFY_PATH, {"code": CODE}, host=host)[0] == 200


def presented(center, context):
    with socket.create_connection(("127.0.0.1", center.port), timeout=30) as plain:
        with context.wrap_socket(plain, server_hostname="127.0.0.1") as tls:
            return tls.version(), tls.getpeercert(binary_form=True)


def test_tls13_only_by_default_and_pin_of_presented_certificate(center):
    version, der = presented(center, trusting(center.ca_path))
    assert version == "TLSv1.3"
    assert center.server_pin == fakecenter.spki_pin(x509.load_der_x509_certificate(der))
    with pytest.raises(ssl.SSLError):
        presented(center, trusting(center.ca_path, maximum=ssl.TLSVersion.TLSv1_2))


def test_tls12_only(center):
    center.start(tls_max="1.2")
    assert presented(center, trusting(center.ca_path, maximum=ssl.TLSVersion.TLSv1_2))[0] == "TLSv1.2"
    only13 = trusting(center.ca_path)
    only13.minimum_version = ssl.TLSVersion.TLSv1_3
    with pytest.raises(ssl.SSLError):
        presented(center, only13)


def test_unknown_ca_fails_verification_with_the_given_ca(center):
    center.start(unknown_ca=True)
    with pytest.raises(ssl.SSLCertVerificationError):
        presented(center, trusting(center.ca_path))
    unchecked = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    unchecked.check_hostname = False
    unchecked.verify_mode = ssl.CERT_NONE
    _, der = presented(center, unchecked)
    cert = x509.load_der_x509_certificate(der)
    assert cert.issuer != x509.load_pem_x509_certificate(center.ca_path.read_bytes()).subject
    assert center.server_pin == fakecenter.spki_pin(cert)


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_program_mode_serves_until_signalled(tmp_path, stop_signal):
    workdir = tmp_path / "demo"
    with subprocess.Popen(["/usr/bin/python3", fakecenter.__file__, "--workdir", str(workdir)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8") as program:
        output = Lines(program.stdout)
        try:
            first = output.wait_line("")
            assert first is not None, program.stderr.read() if program.poll() is not None else "no line"
            line = json.loads(first)
            assert line == {"endpoint": line["endpoint"], "ca": str(workdir / "ca.pem"), "ws_url": line["ws_url"]}
            assert line["endpoint"].startswith("https://127.0.0.1:")
            assert line["ws_url"].startswith("wss://127.0.0.1:") and line["ws_url"].endswith("/ws/agent")
            request = urllib.request.Request(line["endpoint"] + VERIFY_PATH, data=b'{"code": "590431"}',
                                             method="POST")
            with urllib.request.urlopen(request, context=trusting(line["ca"]), timeout=30) as response:
                assert json.loads(response.read())["data"]["cafe_name"] == "测试网吧"
            program.send_signal(stop_signal)
            assert program.wait(timeout=30) == 0
            assert output.wait_end()
            assert output.lines == [first]
            assert program.stderr.read() == ""
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            output.close()


# ---- the link -------------------------------------------------------------------------------------

class LinkClient:
    """A WebSocket client of the link, driven step by step from the test's thread."""

    def __init__(self, url, context, **options):
        self.loop = asyncio.new_event_loop()
        self.ws = None
        try:
            self.ws = self._run(self._connect(url, context, options))
        except BaseException:
            self.loop.close()
            raise

    @staticmethod
    async def _connect(url, context, options):
        # Made inside the loop: the connection takes the running loop.
        return await websockets.legacy.client.connect(
            url, ssl=context, ping_interval=None, close_timeout=2, user_agent_header="ov-agent/test",
            open_timeout=30, **options)

    def _run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    def send(self, message):
        self._run(self.ws.send(json.dumps(message) if isinstance(message, dict) else message))

    def recv(self, timeout=30):
        return self._run(asyncio.wait_for(self.ws.recv(), timeout))

    def close(self, code=1000, reason=""):
        self._run(self.ws.close(code, reason))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        fakecenter.abort_transport(self.ws.transport)
        self._run(asyncio.wait([self.ws.close_connection_task], timeout=10))
        self.loop.close()


HELLO_NONCE = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def device(center, agent_key, tmp_path):
    """An enrolled device: its certificate and key files and serial (hex), and a TLS context that
    presents them and trusts the test CA."""
    _, answer = post_json(center, ENROLL_PATH, enroll_body(make_csr(agent_key)))
    cert_path, key_path = tmp_path / "device.pem", tmp_path / "device-key.pem"
    cert_path.write_text(answer["data"]["cert"], encoding="ascii")
    key_path.write_bytes(agent_key.private_bytes(serialization.Encoding.PEM,
                                                 serialization.PrivateFormat.TraditionalOpenSSL,
                                                 serialization.NoEncryption()))
    context = trusting(center.ca_path)
    context.load_cert_chain(str(cert_path), str(key_path))
    return {"serial": answer["data"]["cert_serial"], "context": context, "cert": cert_path, "key": key_path}


def say_hello(client):
    client.send({"type": "hello", "nonce": HELLO_NONCE, "agent_uid": "AGT-0001"})


def test_link_acknowledges_the_hello_and_records_the_connection(center, device):
    center.policy = {"report_interval": 5, "collect": ["cpu"]}
    with LinkClient(center.ws_url, device["context"]) as client:
        say_hello(client)
        ack = json.loads(client.recv())
        client.send({"type": "report.server", "payload": {}})
        assert center.wait_frame("report.server") is not None
        client.close(1000, "shutdown")
    assert center.wait_closed(0)

    server_time = ack.pop("server_time")
    assert ack == {"type": "hello.ack", "nonce": HELLO_NONCE, "policy": {"report_interval": 5, "collect": ["cpu"]}}
    assert abs(server_time - time.time()) < 60
    [record] = center.connections
    assert (record["id"], record["status"], record["path"], record["port"]) == (0, 101, "/ws/agent", center.ws_port)
    assert record["serial"] == device["serial"]
    assert record["headers"]["User-Agent"] == "ov-agent/test"
    assert (record["close_code"], record["close_reason"]) == (1000, "shutdown")
    assert [(f["conn"], f["kind"]) for f in center.frames] == [(0, "text"), (0, "text"), (0, "close")]
    assert center.frames[0]["data"]["nonce"] == HELLO_NONCE
    assert center.frames[-1]["data"] == {"code": 1000, "reason": "shutdown"}
    assert center.messages("report.server") == [{"type": "report.server", "payload": {}}]


def ack_nonce_is(expected):
    return lambda frame: json.loads(frame)["nonce"] == expected


@pytest.mark.parametrize("mode, check", [
    ("ok", ack_nonce_is(HELLO_NONCE)),
    ("empty_nonce", ack_nonce_is("")),
    ("upper_nonce", ack_nonce_is(HELLO_NONCE.upper())),
    ("wrong_nonce", lambda frame: re.fullmatch(r"[0-9a-f]{32}", json.loads(frame)["nonce"])
     and json.loads(frame)["nonce"] != HELLO_NONCE),
    ("wrong_type", lambda frame: json.loads(frame)["type"] == "hello.nack"),
    ("binary", lambda frame: isinstance(frame, bytes) and json.loads(frame)["type"] == "hello.ack"),
    ("bad_json", lambda frame: isinstance(frame, str) and frame.startswith('{"type": "hello.ack"')),
])
def test_ack_modes(center, device, mode, check):
    center.ack_mode = mode
    with LinkClient(center.ws_url, device["context"]) as client:
        say_hello(client)
        frame = client.recv()
    assert check(frame), frame
    if mode == "bad_json":
        with pytest.raises(ValueError):
            json.loads(frame)
    assert center.connections[0]["ack_mode"] == mode


def test_ack_mode_none_answers_nothing(center, device):
    center.ack_mode = "none"
    with LinkClient(center.ws_url, device["context"]) as client:
        say_hello(client)
        with pytest.raises(asyncio.TimeoutError):
            client.recv(timeout=1)
    assert center.connections[0]["ack"] is None


def test_queued_acks_serve_the_next_connections_in_order(center, device):
    center.queue_acks("none", "wrong_type")
    kinds = []
    for answered in (False, True, True):
        with LinkClient(center.ws_url, device["context"]) as client:
            say_hello(client)
            if answered:  # waited for as long as a loaded machine may take
                kinds.append(json.loads(client.recv())["type"])
            else:
                with pytest.raises(asyncio.TimeoutError):
                    client.recv(timeout=1)
                kinds.append(None)
    assert kinds == [None, "hello.nack", "hello.ack"]
    with pytest.raises(ValueError):
        center.queue_acks("ok", "bogus")


@pytest.mark.parametrize("status, path, want", [(401, "/ws/agent", 401), (None, "/ws/other", 404)])
def test_upgrade_refusals_are_recorded(center, device, status, path, want):
    center.upgrade_status = status
    url = f"wss://127.0.0.1:{center.ws_port}{path}"
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        LinkClient(url, device["context"])
    assert refused.value.status_code == want
    [record] = center.connections
    assert (record["status"], record["path"], record["serial"]) == (want, path, device["serial"])
    assert center.frames == []


def test_link_requires_a_certificate_of_the_test_ca(center, device, tmp_path):
    stranger_ca = fakecenter.TestCA("stranger")
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    stranger = stranger_ca.issue(AGENT_SUBJECT, key.public_key(), now - datetime.timedelta(days=1),
                                 now + datetime.timedelta(days=30), ExtendedKeyUsageOID.CLIENT_AUTH)
    (tmp_path / "stranger.pem").write_bytes(stranger.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "stranger-key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    foreign = trusting(center.ca_path)
    foreign.load_cert_chain(str(tmp_path / "stranger.pem"), str(tmp_path / "stranger-key.pem"))

    for context in (trusting(center.ca_path), foreign):
        with pytest.raises((ssl.SSLError, ConnectionError, websockets.InvalidMessage, EOFError)):
            with LinkClient(center.ws_url, context) as client:
                say_hello(client)
                client.recv()
    assert center.connections == [] and center.handshakes == []
    assert [a["port"] for a in center.accepts] == [center.ws_port] * 2
    with LinkClient(center.ws_url, device["context"]):
        assert center.wait_connections(1)
    assert [h["serial"] for h in center.handshakes] == [device["serial"]]


def test_handshake_without_upgrade_is_recorded_as_such(center, device):
    with socket.create_connection(("127.0.0.1", center.ws_port), timeout=30) as plain:
        with device["context"].wrap_socket(plain, server_hostname="127.0.0.1") as tls:
            assert tls.version() == "TLSv1.3"
            assert center.wait_for(lambda: len(center.handshakes) == 1)
    [handshake] = center.handshakes
    assert (handshake["port"], handshake["serial"]) == (center.ws_port, device["serial"])
    assert center.connections == []


def test_pushes_reach_the_open_connection_in_order(center, device):
    with pytest.raises(RuntimeError):
        center.push({"type": "ping"})
    with LinkClient(center.ws_url, device["context"]) as client:
        say_hello(client)
        client.recv()
        assert center.current_connection() == 0
        center.push({"type": "policy.update", "policy": {"report_interval": 60}})
        center.push_raw("not json")
        center.push_binary(b"\x00\x01")
        task = center.send_task("T-9", "x.y", {"a": 1}, exp=123)
        received = [client.recv() for _ in range(4)]
        center.close_conn(4403, "revoked")
        with pytest.raises(websockets.ConnectionClosed) as closed:
            client.recv()
    assert center.wait_closed(0)

    assert json.loads(received[0]) == {"type": "policy.update", "policy": {"report_interval": 60}}
    assert received[1:3] == ["not json", b"\x00\x01"]
    assert json.loads(received[3]) == task
    assert {k: task[k] for k in ("type", "task_no", "kind", "payload", "exp")} == {
        "type": "task.new", "task_no": "T-9", "kind": "x.y", "payload": {"a": 1}, "exp": 123}
    assert re.fullmatch(r"[0-9a-f]{32}", task["nonce"])
    assert (closed.value.code, closed.value.reason) == (4403, "revoked")
    assert center.connections[0]["close_sent"] == {"code": 4403, "reason": "revoked"}
    assert center.current_connection() is None


def test_drop_cuts_the_connection_without_a_close_frame(center, device):
    with LinkClient(center.ws_url, device["context"]) as client:
        say_hello(client)
        client.recv()
        center.drop()
        with pytest.raises(websockets.ConnectionClosedError) as closed:
            client.recv()
    assert closed.value.code == 1006
    assert center.wait_closed(0)
    assert center.connections[0]["close_code"] == 1006
    assert [f["kind"] for f in center.frames] == ["text"]


def test_silence_holds_the_frames_until_lifted(center, device):
    with LinkClient(center.ws_url, device["context"]) as client:
        say_hello(client)
        client.recv()
        center.silence = True
        client.send({"type": "ping", "ts": 1})
        assert center.wait_frame("ping", timeout=1) is None
        center.silence = False
        assert center.wait_frame("ping")["data"] == {"type": "ping", "ts": 1}


def test_rekey_changes_the_pin_of_both_ports(center, device):
    before = center.server_pin
    ports = (center.port, center.ws_port)
    center.rekey()
    assert center.server_pin != before
    assert (center.port, center.ws_port) == ports
    _, der = presented(center, trusting(center.ca_path))
    assert fakecenter.spki_pin(x509.load_der_x509_certificate(der)) == center.server_pin
    with LinkClient(center.ws_url, device["context"]) as client:
        der = client.ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    assert fakecenter.spki_pin(x509.load_der_x509_certificate(der)) == center.server_pin


def test_enroll_answer_names_the_link_by_ws_host(center, agent_key):
    center.ws_host = "center.test"
    _, answer = post_json(center, ENROLL_PATH, enroll_body(make_csr(agent_key)))
    assert answer["data"]["ws_url"] == f"wss://center.test:{center.ws_port}/ws/agent"


# ---- renewal --------------------------------------------------------------------------------------

def renew(center, context, csr):
    status, _, body = post(center, fakecenter.RENEW_PATH, {"csr": csr}, context=context)
    return status, json.loads(body)


@pytest.mark.parametrize("mode", ["ok", "move"])
def test_renewal_signs_a_new_certificate_for_the_same_key(center, device, agent_key, mode):
    center.renew_mode = mode
    center.renew_cert_days = 90

    status, answer = renew(center, device["context"], make_csr(agent_key))

    assert (status, answer["code"], answer["message"]) == (200, 0, "")
    data = answer["data"]
    assert set(data) == {"agent_uid", "cafe_id", "cert", "ca", "ws_url", "endpoint"}
    assert (data["agent_uid"], data["cafe_id"], data["ca"]) == ("AGT-0001", 1001, center.ca.pem)
    cert = x509.load_pem_x509_certificate(data["cert"].encode())
    assert cert.public_key().public_numbers() == agent_key.public_key().public_numbers()
    serial = format(cert.serial_number, "x")
    assert serial != device["serial"]
    ahead = cert.not_valid_after - datetime.datetime.utcnow()
    assert datetime.timedelta(days=89) < ahead <= datetime.timedelta(days=90)
    [renewal] = center.renewals
    assert (renewal["client_serial"], renewal["serial"]) == (device["serial"], serial)
    [request] = center.requests_to(fakecenter.RENEW_PATH)
    assert format(request["client_cert"].serial_number, "x") == device["serial"]
    if mode == "ok":
        assert (data["ws_url"], data["endpoint"]) == (center.ws_url, center.endpoint)
    else:
        assert data["endpoint"] == f"https://localhost:{center.port}"
        assert data["ws_url"] == center.moved_ws_url != center.ws_url
        with LinkClient(data["ws_url"], device["context"]):
            assert center.wait_connections(1)
        assert center.connections[0]["port"] != center.ws_port


@pytest.mark.parametrize("case, status, code, message", [
    ("reject", 401, 40100, "证书已吊销"),
    ("no client certificate", 401, 40101, "缺少设备证书"),
    ("request of another key", 400, 40011, "CSR 与设备证书的密钥不一致"),
    ("garbage request", 400, 40010, "CSR 无效"),
])
def test_renewal_refusals(center, device, agent_key, case, status, code, message):
    context, csr = device["context"], make_csr(agent_key)
    if case == "reject":
        center.renew_mode = "reject"
    elif case == "no client certificate":
        context = trusting(center.ca_path)
    elif case == "request of another key":
        csr = make_csr(ec.generate_private_key(ec.SECP256R1()))
    else:
        csr = "not a request"

    assert renew(center, context, csr) == (status, {"code": code, "message": message, "data": None})
    assert center.renewals == []


def test_renewal_without_certificate_in_the_answer(center, device, agent_key):
    center.renew_mode = "no_cert"
    status, answer = renew(center, device["context"], make_csr(agent_key))
    assert (status, answer["code"]) == (200, 0)
    assert "cert" not in answer["data"]
    assert center.renewals == []


def test_unknown_link_and_renew_modes_are_refused(center):
    with pytest.raises(ValueError):
        center.ack_mode = "later"
    with pytest.raises(ValueError):
        center.renew_mode = "later"
    assert (center.ack_mode, center.renew_mode) == ("ok", "ok")


# ---- the CONNECT proxy ----------------------------------------------------------------------------

def open_tunnel(proxy, target):
    """(socket, status line) of a CONNECT through the proxy."""
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nUser-Agent: test\r\n\r\n".encode("ascii"))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return sock, head.split(b"\r\n", 1)[0].decode("ascii")


def test_proxy_tunnels_the_link_to_a_name_only_it_knows(center, device, connect_proxy):
    center.ws_host = "center.test"
    target = f"center.test:{center.ws_port}"
    sock, status = open_tunnel(connect_proxy, target)
    assert status == "HTTP/1.1 200 Connection established"
    # The host name is checked against the certificate: it names center.test.
    with LinkClient(center.ws_url, device["context"], sock=sock, server_hostname="center.test") as client:
        say_hello(client)
        assert json.loads(client.recv())["type"] == "hello.ack"
    [request] = connect_proxy.requests
    assert (request["line"], request["status"]) == (f"CONNECT {target} HTTP/1.1", 200)
    assert request["headers"]["user-agent"] == "test"
    assert center.connections[0]["headers"]["Host"] == target


@pytest.mark.parametrize("target", ["elsewhere.test:443", "center.test:notaport"])
def test_proxy_refuses_names_outside_its_table(connect_proxy, target):
    sock, status = open_tunnel(connect_proxy, target)
    with sock:
        assert status == "HTTP/1.1 502 Bad Gateway"
    assert connect_proxy.requests[0]["status"] == 502


def test_proxy_stop_cuts_open_tunnels(center, connect_proxy):
    port = connect_proxy.port
    sock, status = open_tunnel(connect_proxy, f"center.test:{center.port}")
    with sock:
        assert status.endswith("200 Connection established")
        connect_proxy.stop()
        assert sock.recv(1) == b""
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=30)
