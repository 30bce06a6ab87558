"""The client gateway of a real `vexoser run` against the fake center, with a test client PC speaking
HTTP on loopback: the configuration built from the center's `client` section, a snapshot that reaches the
center as report.client_snap, the long poll that receives the reboot the center sends with client.power,
and client.proc_query answered through the command result, the seat map behind its access code, and a
center that stops reading, which holds up only the PCs whose posts wait to be sent to it.

The gateway listens on loopback at a port the system picks, given by OV_GATEWAY_LISTEN as 127.0.0.1:0 (its
own default is :8444 on every interface); the test reads the port from the gateway's start line. One agent
serves the tests of this module."""

import hashlib
import http.client
import json
import threading
import time
from pathlib import Path

import pytest

from agent import GATEWAY_LISTEN, AgentRun, enroll, first_report, gateway_port, prepare_link_machine
from conftest import Machine
from fakecenter import FakeCenter
from waits import wait_until

pytestmark = pytest.mark.xdist_group("gateway")

START_WAIT = 60   # seconds for the agent's start and its first policy under the sanitizers
TOKEN = "tok-1"
MAC = "AA-BB-CC-00-00-01"
CLIENT_SECTION = {
    "token": TOKEN,
    "tasks": [
        {"id": 1, "rev": 3, "name": "everyone", "kind": "cmd", "content": "echo", "enabled": True},
        {"id": 2, "rev": 1, "name": "range", "kind": "cmd", "enabled": True, "ip_ranges": ["10.9.0.0/16"]},
        {"id": 3, "rev": 1, "name": "off", "kind": "cmd", "enabled": False},
    ],
    "metrics": {"interval": 60},
    "super": [{"vendor": "v", "path": "p", "name": "n"}],
    "seatmap": {
        "rev": 4,
        "layout": {"components": [{"type": "machine", "hostname": "SM-01", "x": 10, "y": 2.50}], "bg": {}},
        "gameDict": {"league of legends": "英雄联盟"},
        "access": {"enabled": True, "code": "246810", "rev": 1},
    },
}
SEATMAP_CODE = "246810"
LINK_CUT = "连接中断，稍后重连"   # the link's warning when a session ends (a write time-out cuts it)
LINK_WRITE_TIMEOUT = 10   # seconds a send of the link may wait before its time-out cuts the session


class Gateway:
    """The agent with its gateway, and a client PC's requests to it."""

    def __init__(self, machine, center, run, port):
        self.machine, self.center, self.run, self.port = machine, center, run, port

    def request(self, method, path, body=None, token=TOKEN, timeout=30):
        """(status, headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"X-LY-Token": token} if token is not None else {}
            data = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=data, headers=headers)
            answer = conn.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            conn.close()

    def answers(self, since):
        return self.center.messages("report.client_cmd")[since:]


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, vexoser_bin, make_identity_bin):
    root = tmp_path_factory.mktemp("gateway")
    machine = prepare_link_machine(Machine(root, vexoser_bin, make_identity_bin))
    machine.env["OV_GATEWAY_LISTEN"] = GATEWAY_LISTEN
    center = FakeCenter(root / "center").start()
    center.policy = {"report_interval": 30, "client": CLIENT_SECTION}
    run = None
    try:
        enroll(machine, center)
        run = AgentRun(machine)
        first_report(center, run)
        yield Gateway(machine, center, run, gateway_port(run, START_WAIT))
    finally:
        if run is not None:
            run.end()
        center.stop()
    assert center.errors == []


def test_configuration_is_built_from_the_client_section(gateway):
    status, headers, body = gateway.request("GET", f"/api/cfg?mac={MAC}&ip=10.1.0.5&hn=PC-01&ver=1.0")
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    assert body.endswith(b"\n")
    cfg = json.loads(body)
    assert list(cfg) == ["cafe_id", "temp_max", "rules", "tasks", "metrics", "cmd_wait"]
    assert cfg["temp_max"] == 80 and cfg["cmd_wait"] is True and cfg["rules"] is None
    assert [t["id"] for t in cfg["tasks"]] == [1]
    assert cfg["metrics"] == {"interval": 60}
    status, _, body = gateway.request("GET", f"/api/cfg?mac={MAC}&ip=10.9.8.7")
    assert [t["id"] for t in json.loads(body)["tasks"]] == [1, 2]
    status, _, body = gateway.request("GET", f"/api/superrules?mac={MAC}")
    assert status == 200 and json.loads(body) == {"rules": [{"vendor": "v", "path": "p", "name": "n"}]}
    assert gateway.request("GET", f"/api/cfg?mac={MAC}", token="wrong")[:3:2] == (403, b"forbidden\n")
    assert gateway.request("GET", "/api/snap")[:3:2] == (405, b"method\n")


def test_a_snapshot_reaches_the_center(gateway):
    since = len(gateway.center.messages("report.client_snap"))
    snap = {"mac": MAC, "hostname": "PC-01", "ip": "10.1.0.5", "client_ver": "1.0", "quns": 2,
            "payload": {"cpu": 12}, "tempdrv": {"on": True}}
    status, _, body = gateway.request("POST", "/api/snap", snap)
    assert status == 204, body
    assert gateway.center.wait_for(lambda: gateway.center.messages("report.client_snap")[since:]), \
        gateway.run.output[-4000:]
    [sent] = gateway.center.messages("report.client_snap")[since:]
    assert (sent["mac"], sent["hostname"], sent["quns"], sent["payload"], sent["tempdrv"]) == \
        (MAC, "PC-01", 2, {"cpu": 12}, {"on": True})
    assert "viruri" not in sent


def long_poll(gateway, mac):
    """Starts a long poll of the PC in a thread; the thread and a dict that gets its "answer"."""
    got = {}

    def wait():
        got["answer"] = gateway.request("GET", f"/api/cmd/wait?mac={mac}&wait=25", timeout=60)

    poller = threading.Thread(target=wait)
    poller.start()
    return poller, got


def test_the_long_poll_receives_the_reboot_of_client_power(gateway):
    mac = "aa:bb:cc:00:00:02"
    poller, got = long_poll(gateway, mac)
    # Parked or not yet arrived, the poll gets the command: a wake-up or the queue at its first look.
    since = len(gateway.center.messages("report.client_cmd"))
    gateway.center.push({"type": "client.power",
                         "items": [{"id": 501, "mac": "AA-BB-CC-00-00-02", "action": "reboot", "hostname": "PC-02"}]})
    poller.join(60)
    assert not poller.is_alive()
    status, headers, body = got["answer"]
    assert status == 200, body
    assert json.loads(body) == {"cmd": {"id": 501, "action": "reboot"}}

    # The PC reports the outcome at once, as a real one does: report.client_cmd from the gateway bridge,
    # after the agent's own receipt of the queued command.
    status, _, _ = gateway.request("POST", "/api/cmd/rslt",
                                   {"mac": mac, "hostname": "PC-02", "id": 501, "action": "reboot", "state": "done"})
    assert status == 204
    assert gateway.center.wait_for(lambda: len(gateway.answers(since)) == 2), gateway.run.output[-4000:]
    assert [(a["id"], a["state"]) for a in gateway.answers(since)] == [(501, "delivered"), (501, "done")]
    done = gateway.answers(since)[1]
    assert (done["id"], done["mac"], done["state"], done["action"]) == (501, mac, "done", "reboot")


def test_proc_query_round_trips_through_the_snapshot_answer(gateway):
    mac = "AA:BB:CC:00:00:03"
    since = len(gateway.center.messages("report.client_cmd"))
    gateway.center.push({"type": "client.proc_query", "mac": mac, "id": 777})
    assert gateway.run.wait_line("客户机进程查询入队", timeout=START_WAIT), gateway.run.output[-4000:]
    status, _, body = gateway.request("POST", "/api/snap", {"mac": mac.lower(), "hostname": "PC-03"})
    assert status == 200, body
    assert json.loads(body) == {"cmd": {"id": 777, "action": "proc_list"}}
    procs = [{"name": "game.exe", "pid": 42}]
    status, _, _ = gateway.request("POST", "/api/cmd/rslt", {"mac": mac, "id": 777, "action": "proc_list",
                                                              "state": "done", "data": procs})
    assert status == 204
    assert gateway.center.wait_for(lambda: gateway.answers(since)), gateway.run.output[-4000:]
    [answer] = gateway.answers(since)
    assert (answer["id"], answer["action"], answer["state"], answer["data"]) == (777, "proc_list", "done", procs)


def seatmap_request(gateway, method, path, body=None, cookie=None):
    """(status, headers, body bytes) of a screen's request, with the ticket cookie when given."""
    conn = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=30)
    try:
        headers = {"Cookie": cookie} if cookie else {}
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers)
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


def test_the_seat_map_opens_with_its_access_code(gateway):
    status, headers, page = seatmap_request(gateway, "GET", "/seatmap")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert page.lstrip().lower().startswith(b"<!doctype html")
    assert seatmap_request(gateway, "GET", "/seatmap/data")[::2] == \
        (401, b'{"need_code":true,"ok":false,"reason":"need_code"}\n')

    snap = {"mac": "AA-BB-CC-00-00-09", "hostname": " SM-01 ", "playing": "D:\\LOL\\League of Legends.exe"}
    assert gateway.request("POST", "/api/snap", snap)[0] == 204

    status, headers, body = seatmap_request(gateway, "POST", "/seatmap/unlock", {"code": SEATMAP_CODE})
    assert (status, body) == (200, b'{"ok":true}\n')
    set_cookie = headers["Set-Cookie"]
    assert set_cookie.startswith("ly_sm_ticket=") and set_cookie.endswith(
        "; Path=/seatmap; Max-Age=31536000; HttpOnly; SameSite=Lax")
    cookie = set_cookie.split(";")[0]

    status, headers, body = seatmap_request(gateway, "GET", "/seatmap/data", cookie=cookie)
    assert status == 200, body
    assert headers["Cache-Control"] == "no-store"
    data = json.loads(body)
    assert list(data) == ["boot", "enabled", "games", "layout", "live", "rev", "ts"]
    assert data["enabled"] is True and data["rev"] == 4
    assert body.decode().count('"layout":{"bg":{},"components":[{"hostname":"SM-01","type":"machine","x":10,"y":2.5}]}') == 1
    assert data["live"]["SM-01"] == {"online": True, "playing": "英雄联盟"}  # other tests' PCs play nothing
    assert data["games"] == [{"count": 1, "name": "英雄联盟"}]

    status, headers, icon = seatmap_request(gateway, "GET", "/seatmap/builtin/smoke.png", cookie=cookie)
    assert status == 200 and headers["Content-Type"] == "image/png" and icon.startswith(b"\x89PNG")

    # The code in the address sets the ticket too, and never reaches the log.
    status, headers, _ = seatmap_request(gateway, "GET", f"/seatmap?k={SEATMAP_CODE}")
    assert status == 302 and headers["Location"] == "/seatmap" and "ly_sm_ticket=" in headers["Set-Cookie"]
    assert SEATMAP_CODE not in gateway.run.output


def thread_names(pid):
    """The names of the process's threads, as top -H and gdb show them."""
    names = []
    for task in (Path("/proc") / str(pid) / "task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


# The long-lived threads of a running agent, each named after its job.
JOB_THREADS = {"gw.http", "ipc.http", "detector.Run", "detector.dirs", "detector.disks", "remotewatch.Run",
               "diskless.rescan", "link.net", "link.readLoop", "link.watchPwd", "stats.warmup", "signal.wait"}


def test_the_agent_threads_are_named_after_their_jobs(gateway):
    pid = gateway.run.process.pid

    def all_jobs_named():
        names = thread_names(pid)
        return names if JOB_THREADS <= set(names) else None

    names = wait_until(lambda: f"every job's thread, have {sorted(thread_names(pid))}", all_jobs_named)
    # The program's own name is left to the main thread only.
    assert names.count(Path(gateway.machine.vexoser).name[:15]) <= 1, sorted(names)


def test_a_center_that_reads_nothing_holds_up_only_the_pcs_that_post(gateway):
    """The center stops reading: the snapshots posted now wait in the link's sends and their PCs wait for
    the answer, while the configuration, the seat map, a file, a long-poll wake-up and an event batch
    without events (which sends nothing) answer as ever. The center reads again only once those five
    have answered, so a gateway that made them wait behind the sinks would have had to wait for the
    link's write time-out, which cuts the link."""
    center, run = gateway.center, gateway.run
    status, headers, _ = seatmap_request(gateway, "POST", "/seatmap/unlock", {"code": SEATMAP_CODE})
    assert status == 200
    cookie = headers["Set-Cookie"].split(";")[0]
    content = b"a task file"
    sha = hashlib.sha256(content).hexdigest()
    files = gateway.machine.data_dir / "clfiles"
    files.mkdir(exist_ok=True)
    (files / sha).write_bytes(content)
    cuts_before = run.output.count(LINK_CUT)

    posts = 40                       # of nearly 1 MiB each: far more than the link's buffers hold
    sent, answered = [], {}
    lock = threading.Lock()

    def post(i):
        body = json.dumps({"mac": f"AA-BB-CC-00-10-{i:02X}", "hostname": f"SLOW-{i}",
                           "payload": {"pad": "x" * 900_000}}).encode()
        conn = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=120)
        try:
            conn.request("POST", "/api/snap", body=body, headers={"X-LY-Token": TOKEN})
            with lock:
                sent.append(i)
            answer = conn.getresponse()
            answer.read()
            with lock:
                answered[i] = answer.status
        finally:
            conn.close()

    center.silence = True
    silent_since = time.monotonic()
    threads = [threading.Thread(target=post, args=(i,)) for i in range(posts)]
    try:
        for t in threads:
            t.start()
        wait_until("all snapshots sent", lambda: len(sent) == posts)

        mac = "aa:bb:cc:00:10:ff"
        poller, got = long_poll(gateway, mac)
        center.push({"type": "client.power",
                     "items": [{"id": 601, "mac": mac.upper(), "action": "reboot", "hostname": "PC-FF"}]})

        status, _, body = gateway.request("GET", f"/api/cfg?mac={MAC}&ip=10.1.0.5")
        assert status == 200, body
        status, _, body = seatmap_request(gateway, "GET", "/seatmap/data", cookie=cookie)
        assert status == 200, body
        assert gateway.request("GET", f"/api/file/{sha}")[::2] == (200, content)
        status, _, body = gateway.request("POST", "/api/evt", {"mac": MAC, "hostname": "PC-01", "events": []})
        assert status == 204, body
        poller.join(60)
        assert not poller.is_alive()
        assert got["answer"][0] == 200 and json.loads(got["answer"][2]) == {"cmd": {"id": 601, "action": "reboot"}}
        with lock:
            waiting = posts - len(answered)
        # A gateway that made these answers wait behind the sinks would have given them only once the
        # link's write time-out had ended the sends, which answers every snapshot.
        assert waiting > 0, "every snapshot was answered: no sink waited on the link"
        answered_within = time.monotonic() - silent_since
    finally:
        center.silence = False
        for t in threads:
            t.join(120)
    assert all(not t.is_alive() for t in threads)
    # The PCs whose sinks waited get their answers once the sends return.
    assert sorted(answered.values()) == [204] * posts
    assert center.wait_for(lambda: center.current_connection() is not None, timeout=START_WAIT)
    # The sends were still waiting, not timed out, when the answers came: the link was never cut. That
    # holds only where the machine posted the snapshots and asked the five within the time-out: on a
    # starved one (two cores and a load of 30) that took 13 s, and the time-out cut the waiting sends
    # after the answers had come, which the assertion on `waiting` has already shown.
    if answered_within < LINK_WRITE_TIMEOUT / 2:
        assert run.output.count(LINK_CUT) == cuts_before, run.output[-4000:]
    else:
        print(f"the answers came {answered_within:.1f} s into the silence: the link's cut is not checked")
