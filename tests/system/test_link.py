"""The center link of `vexoser run` against the fake center: the hello and the session's reports and pings,
the policy's report interval, tasks and their results, policy updates, revocation and the wait for a new
enrollment, renewal before the dial, the pin check, the way through an HTTP CONNECT proxy, and the orderly
end on Ctrl-C. The agent is enrolled with `enroll --yes --no-service` first, so it holds the center's pin.

The link's intervals are the real ones (pings every 20 s, the re-enrollment check every 30 s): only the
tests that are about them wait that long."""

import re
import socket
import time

import pytest

from agent import FIRST_DIAL, enroll, first_report, task_result
from fakecenter import AGENT_UID, RENEW_PATH

SECOND_CODE = "AB12CD34EF56GH"
HELLO_MEMBERS = {"type", "agent_uid", "agent_version", "fingerprint", "hostname", "cert_serial", "ts", "nonce",
                 "uptime_sec"}
RESULT_MEMBERS = {"type", "task_no", "status", "message", "output", "exit_code", "ts"}
REVOKED_WAIT = "设备身份已失效，暂停连接，等待管理员重新接入"


def index_after(center, frame):
    """The index in center.frames just after the frame."""
    return next(i for i, f in enumerate(center.frames) if f is frame) + 1


def test_session_sends_hello_reports_and_pings(link_machine, fake_center, start_run):
    fake_center.policy = {"report_interval": 5}
    enrolled = enroll(link_machine, fake_center)
    run = start_run()

    hello = fake_center.wait_frame("hello", timeout=FIRST_DIAL)
    assert hello is not None, run.output
    connection = fake_center.connections[0]
    assert (connection["status"], connection["path"]) == (101, "/ws/agent")
    assert connection["headers"]["User-Agent"] == "ov-agent/2.0"
    assert fake_center.frames[0] is hello  # the first frame of the connection
    message = hello["data"]
    assert set(message) == HELLO_MEMBERS
    assert {k: message[k] for k in ("agent_uid", "agent_version", "fingerprint", "hostname", "cert_serial")} == {
        "agent_uid": AGENT_UID, "agent_version": "2.0", "fingerprint": enrolled["fingerprint"],
        "hostname": socket.gethostname(), "cert_serial": connection["serial"]}
    assert re.fullmatch(r"[0-9a-f]{32}", message["nonce"]), message["nonce"]
    assert isinstance(message["ts"], int) and abs(message["ts"] - time.time()) < 60
    assert isinstance(message["uptime_sec"], int) and 0 <= message["uptime_sec"] < FIRST_DIAL

    # Pings go out every 20 s (the limit leaves room for a loaded machine); meanwhile the reports come
    # every 5 s.
    ping = fake_center.wait_frame("ping", timeout=45, conn=0)
    assert ping is not None, run.output
    assert set(ping["data"]) == {"type", "ts"} and isinstance(ping["data"]["ts"], int)
    assert fake_center.wait_for(lambda: len(fake_center.messages("report.server", conn=0)) >= 3, timeout=10)
    first, *later = fake_center.messages("report.server", conn=0)
    assert first["payload"]["fingerprint"] == enrolled["fingerprint"]
    assert all("fingerprint" not in report["payload"] for report in later), later
    assert all(frame["kind"] == "text" for frame in fake_center.frames)


def test_report_interval_below_five_becomes_thirty(link_machine, fake_center, start_run):
    fake_center.policy = {"report_interval": 2}
    enroll(link_machine, fake_center)
    run = start_run()
    report = first_report(fake_center, run)
    assert fake_center.wait_frame("report.server", timeout=10, since=index_after(fake_center, report)) is None


def test_tasks_are_answered_and_policy_updates_taken(link_machine, fake_center, start_run):
    enroll(link_machine, fake_center)
    run = start_run()
    first_report(fake_center, run)

    now = int(time.time())
    refusals = [  # task number, exp, message; refused by the link itself with exit code 0
        ("T-expired", now - 60, "任务已过期（本机时间偏差？）"),
        ("T-far-ahead", now + 93600 + 3600, "任务时间窗异常（超过 26 小时）"),
    ]
    for task_no, exp, _ in refusals:
        fake_center.send_task(task_no, "x.y", {}, exp=exp)
    fake_center.send_task("T-unknown", "x.y", {"a": 1})

    for task_no, _, text in refusals:
        result = task_result(fake_center, task_no)
        assert result is not None, run.output
        assert set(result) == RESULT_MEMBERS
        assert (result["status"], result["message"], result["output"], result["exit_code"]) == (
            "failed", text, None, 0), task_no
    unknown = task_result(fake_center, "T-unknown")
    assert unknown is not None, run.output
    assert unknown["status"] == "failed"
    if unknown["message"].startswith("不支持的任务类型"):  # the link's own answer, before the dispatcher
        assert (unknown["message"], unknown["exit_code"]) == ("不支持的任务类型：x.y", -1)

    fake_center.push({"type": "policy.update", "policy": {"report_interval": 600}})
    line = run.wait_line("策略已更新")
    assert line is not None, run.output
    assert "report_interval=600" in line


def test_close_4403_stops_the_dialing(link_machine, fake_center, start_run):
    enroll(link_machine, fake_center)
    run = start_run()
    first_report(fake_center, run)

    fake_center.close_conn(4403, "identity revoked")

    assert run.wait_line("中心拒绝本机身份") is not None, run.output
    assert run.wait_line(REVOKED_WAIT) is not None, run.output
    assert not fake_center.wait_connections(2, timeout=4)
    assert run.process.poll() is None


def test_revoked_at_the_upgrade_waits_for_a_new_enrollment(link_machine, fake_center, start_run):
    fake_center.upgrade_status = 401
    enroll(link_machine, fake_center)
    run = start_run()
    assert fake_center.wait_connections(1, timeout=FIRST_DIAL), run.output
    assert run.wait_line(REVOKED_WAIT) is not None, run.output
    assert not fake_center.wait_connections(2, timeout=3)

    # A new identity (another code, a new certificate) ends the wait at the next 30 s check.
    fake_center.upgrade_status = None
    enroll(link_machine, fake_center, SECOND_CODE)
    assert fake_center.wait_connections(2, timeout=45), run.output
    hello = fake_center.wait_frame("hello", conn=1)
    assert hello is not None, run.output
    old, new = fake_center.connections[0], fake_center.connections[1]
    assert (old["status"], new["status"]) == (401, 101)
    assert new["serial"] != old["serial"]
    assert hello["data"]["cert_serial"] == new["serial"]
    assert run.wait_line("检测到新的设备身份，恢复连接") is not None, run.output


@pytest.mark.parametrize("mode", ["ok", "reject"])
def test_certificate_near_its_expiry_is_renewed_before_the_dial(link_machine, fake_center, start_run, mode):
    fake_center.cert_days = 20
    fake_center.renew_mode = mode
    enroll(link_machine, fake_center)
    run = start_run()

    hello = fake_center.wait_frame("hello", timeout=FIRST_DIAL)
    assert hello is not None, run.output
    [renewal] = fake_center.requests_to(RENEW_PATH)
    connection = fake_center.connections[0]
    assert renewal["t"] < connection["t"]
    assert renewal["headers"]["User-Agent"] == "ov-agent/2.0"
    enrolled_serial = format(renewal["client_cert"].serial_number, "x")
    if mode == "ok":
        [issued] = fake_center.renewals
        assert issued["client_serial"] == enrolled_serial
        assert connection["serial"] == issued["serial"] != enrolled_serial
        assert run.wait_line("证书已自动续期") is not None, run.output
    else:
        assert connection["serial"] == enrolled_serial
        assert run.wait_line("自动续期失败，本次继续使用原证书") is not None, run.output
    assert hello["data"]["cert_serial"] == connection["serial"]


def test_pin_mismatch_stops_before_the_upgrade(link_machine, fake_center, start_run):
    enroll(link_machine, fake_center)
    fake_center.rekey()
    run = start_run()
    # The agent reaches the link's port and gives up in or right after the TLS handshake: no upgrade
    # request. (The log's line holds no more than "无法连接 中心服务器": redaction takes the hint after
    # the address with it.)
    assert fake_center.wait_for(lambda: len(fake_center.accepts) >= 2, timeout=FIRST_DIAL), run.output
    assert run.wait_line("连接中断，稍后重连") is not None, run.output
    assert fake_center.connections == []
    assert all(h["serial"] == fake_center.enrollments[0] for h in fake_center.handshakes)


def test_session_through_a_connect_proxy(link_machine, fake_center, start_run, connect_proxy):
    fake_center.ws_host = "center.test"  # resolved by the proxy only
    enroll(link_machine, fake_center)
    run = start_run(dict(link_machine.env, HTTPS_PROXY=connect_proxy.url))

    hello = fake_center.wait_frame("hello", timeout=FIRST_DIAL)
    assert hello is not None, run.output
    target = f"center.test:{fake_center.ws_port}"
    assert [r["line"] for r in connect_proxy.requests] == [f"CONNECT {target} HTTP/1.1"]
    assert fake_center.connections[0]["headers"]["Host"] == target


def test_interrupt_ends_with_bye_and_close(link_machine, fake_center, start_run):
    enroll(link_machine, fake_center)
    run = start_run()
    first_report(fake_center, run)

    assert run.interrupt() == 0, run.output
    assert fake_center.wait_closed(0)
    last = [(f["kind"], f["data"]) for f in fake_center.frames if f["conn"] == 0][-2:]
    assert last == [("text", {"type": "bye"}), ("close", {"code": 1000, "reason": "shutdown"})]
