"""The fake center against Python's own TLS and HTTP client: every scripted answer, the TLS settings, the
stop of waiting connections and the program mode."""

import datetime
import http.client
import json
import signal
import socket
import ssl
import subprocess
import threading
import urllib.error
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import fakecenter
from fakecenter import ENROLL_PATH, VERIFY_PATH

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
    serials = {post_json(center, ENROLL_PATH, enroll_body(csr))[1]["data"]["cert_serial"] for _ in range(2)}
    assert len(serials) == 2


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
    client.join()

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
        try:
            line = json.loads(program.stdout.readline())
            assert line == {"endpoint": line["endpoint"], "ca": str(workdir / "ca.pem"), "ws_url": line["ws_url"]}
            assert line["endpoint"].startswith("https://127.0.0.1:")
            assert line["ws_url"].startswith("wss://127.0.0.1:") and line["ws_url"].endswith("/ws/agent")
            request = urllib.request.Request(line["endpoint"] + VERIFY_PATH, data=b'{"code": "590431"}',
                                             method="POST")
            with urllib.request.urlopen(request, context=trusting(line["ca"]), timeout=30) as response:
                assert json.loads(response.read())["data"]["cafe_name"] == "测试网吧"
            program.send_signal(stop_signal)
            assert program.wait(timeout=30) == 0
            assert program.stdout.read() == ""
            assert program.stderr.read() == ""
        finally:
            if program.poll() is None:
                program.kill()
