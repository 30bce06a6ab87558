"""The center's tasks and client-PC commands through the fake center, answered by a real `vexoser run`:
log.tail, agent.renew, unknown kinds, file.send (transfer, unzip, unzip_run through the batch
interpreter stand-in) with its file.progress messages against the loopback download server, file.clean,
client.power and client.proc_query without a client gateway, and the lock kinds.

One agent, enrolled as the game main server, serves the tests of this module (its start is the slow
part under the sanitizers); each test has its own task numbers and destination folder. A wake with a MAC
that parses is only sent with the platform's simulated LAN segment in place, which delivers the packets
to a loopback listener; without it the agent would broadcast."""

import hashlib
import io
import itertools
import json
import re
import socket
import zipfile

import pytest

from agent import FIRST_DIAL, AgentRun, enroll, first_report, prepare_link_machine, task_result
from conftest import Machine
from dlserver import DownloadServer, dropped, no_length, ok, slow, status
from fakecenter import FakeCenter
from waits import poll

# One worker runs this module, so that its agent starts once (pytest-xdist with --dist loadgroup).
pytestmark = pytest.mark.xdist_group("tasks")

TASK_WAIT = 60          # seconds for a task's result (downloads and the interpreter under the sanitizers)
IGNORED = {"ignored": True, "message": "锁屏仅对游戏主服务器生效，本机已忽略"}
LOCK_KINDS = [("lock.now", {}), ("lock.apply", {"enabled": True, "lock_now": True}), ("lock.unlock", {})]
GATEWAY_NOT_READY = "本店客户机网关还没就绪（策略未下发或本机不是主服务器）"
PAYLOAD = bytes(range(256)) * 1200 + b"tail"   # 300 KiB and a bit: more than one read of the agent


def sha(data):
    return hashlib.sha256(data).hexdigest()


def zip_of(entries):
    """A zip archive (bytes) of (name, bytes) entries, names stored exactly as given."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name), data)
    return out.getvalue()


class Connected:
    """The agent of this module: its machine, the center, the run and the download servers."""

    def __init__(self, machine, center, run, http, https):
        self.machine, self.center, self.run, self.http, self.https = machine, center, run, http, https
        self._numbers = itertools.count(1)

    def task(self, kind, payload=None, timeout=TASK_WAIT):
        """Sends a task and returns its task.result."""
        task_no = f"T-{next(self._numbers)}"
        self.center.send_task(task_no, kind, payload)
        result = task_result(self.center, task_no, timeout)
        assert result is not None, f"no result for {kind}:\n{self.run.output[-4000:]}"
        return result

    def progress(self, task_no):
        """(stage, percent, transferred, total, message) of the task's file.progress messages."""
        return [(m["stage"], m["percent"], m["transferred"], m["total"], m["message"])
                for m in self.center.messages("file.progress") if m.get("task_no") == task_no]

    def client_answers(self, since):
        """The report.client_cmd messages after the first `since` ones."""
        return self.center.messages("report.client_cmd")[since:]


@pytest.fixture(scope="module")
def agent(tmp_path_factory, vexoser_bin, make_identity_bin):
    root = tmp_path_factory.mktemp("tasks")
    machine = prepare_link_machine(Machine(root, vexoser_bin, make_identity_bin))
    machine.env.pop("COMSPEC", None)   # .bat files go to the interpreter beside the agent
    http = DownloadServer().start()
    https = DownloadServer(tls_dir=root / "dl-tls").start()
    machine.env["OV_DOWNLOAD_CA_FILE"] = str(https.ca_path)
    center = FakeCenter(root / "center").start()
    run = None
    try:
        enroll(machine, center)
        run = AgentRun(machine)
        first_report(center, run)
        yield Connected(machine, center, run, http, https)
    finally:
        if run is not None:
            run.end()
        center.stop()
        http.stop()
        https.stop()
    assert center.errors == [] and http.errors == [] and https.errors == []


def answer(result):
    return result["status"], result["message"], result["output"]


# The dispatcher.

def test_log_tail_gives_the_last_lines_in_their_order(agent):
    result = agent.task("log.tail", {"lines": 3})
    assert result["status"] == "success", result
    lines = result["output"]["lines"]
    assert len(lines) == 3
    # The log's echo on standard output holds the same lines: they stand there one after the other (the
    # echo is read by a thread of the test, which may not have reached them yet).
    def echoed_in_order():
        echoed = list(agent.run.lines)
        return any(echoed[i:i + 3] == lines for i in range(len(echoed) - 2))

    assert poll(echoed_in_order), (lines, agent.run.lines[-20:])

    many = agent.task("log.tail", {"lines": "2"})   # a string is no line count: 200 (the whole log here)
    assert len(many["output"]["lines"]) > 3


@pytest.mark.parametrize("kind", ["X", "Log.Tail", "file.send\n"])
def test_an_unknown_kind_fails(agent, kind):
    result = agent.task(kind, {})
    assert result["status"] == "failed"
    assert result["message"] == "不支持任务类型 " + json.dumps(kind)


def test_agent_renew_renews_the_certificate(agent):
    before = len(agent.center.renewals)
    result = agent.task("agent.renew")
    assert result["status"] == "success", result
    output = result["output"]
    issued = agent.center.renewals[before:]
    assert len(issued) == 1
    assert output["ok"] is True
    assert output["serial"] == issued[0]["serial"]
    assert (output["endpoint"], output["ws_url"]) == (agent.center.endpoint, agent.center.ws_url)

    agent.center.renew_mode = "reject"
    try:
        refused = agent.task("agent.renew")
    finally:
        agent.center.renew_mode = "ok"
    assert refused["status"] == "failed"
    assert "证书已吊销" in refused["message"], refused


# file.send: transfer.

def transfer_cases(agent):
    """name -> (urls, payload bytes served, announced total in the progress)."""
    size = len(PAYLOAD)
    return {
        "plain": ([agent.http.route("/plain.bin", ok(PAYLOAD))], size),
        "no_length": ([agent.http.route("/nolen.bin", no_length(PAYLOAD))], -1),
        "slow": ([agent.http.route("/slow.bin", slow(PAYLOAD, pieces=4, pause=0.2))], size),
        "https": ([agent.https.route("/tls.bin", ok(PAYLOAD))], size),
        "fallback": ([agent.http.route("/gone.bin", status(404)), agent.http.route("/second.bin", ok(PAYLOAD))],
                     size),
    }


@pytest.mark.parametrize("case", ["plain", "no_length", "slow", "https", "fallback"])
def test_transfer_saves_the_file_and_reports_each_stage(agent, tmp_path, case):
    urls, total = transfer_cases(agent)[case]
    dest = tmp_path / "dest"
    payload = {"urls": urls, "sha256": sha(PAYLOAD).upper(), "file_name": "pkg.bin", "dest_dir": str(dest)}
    task_no = f"T-{case}"
    agent.center.send_task(task_no, "file.send", payload)
    result = task_result(agent.center, task_no, TASK_WAIT)
    assert result is not None, agent.run.output[-4000:]
    assert result["status"] == "success", result
    saved = f"{dest}/pkg.bin"
    assert result["output"] == {
        "saved_path": saved, "size": len(PAYLOAD), "sha256": sha(PAYLOAD), "unzip_dir": "", "unzipped_files": 0,
        "exit_code": 0, "exec_output": "", "exec_via": "", "cleaned": None}
    assert (dest / "pkg.bin").read_bytes() == PAYLOAD
    assert sorted(p.name for p in dest.iterdir()) == ["pkg.bin"]

    stages = agent.progress(task_no)
    assert stages[0] == ("prepare", 0, 0, 0, "准备接收 pkg.bin")
    assert stages[-2:] == [("verify", 99, len(PAYLOAD), len(PAYLOAD), "校验文件完整性"),
                           ("done", 100, len(PAYLOAD), len(PAYLOAD), "已保存到 " + saved)]
    downloads = stages[1:-2]
    if case == "fallback":
        assert downloads[0] == ("download", 0, 0, 0, "主地址失败，改用备用地址（第 2/2 个源）")
        assert downloads[-1] == ("download", 100, 0, 0, "已通过备用地址下载完成")
        downloads = downloads[1:-1]
        assert len(agent.http.requests_to("/gone.bin")) == 1
    running = [(percent, transferred, got_total) for _, percent, transferred, got_total, _ in downloads]
    assert running, stages
    assert all(stage == "download" and message == "" for stage, _, _, _, message in downloads)
    assert all(0 <= p <= 99 and 0 < t <= len(PAYLOAD) and tot == total for p, t, tot in running), running
    assert [p for p, _, _ in running] == sorted({p for p, _, _ in running}), running   # rising, no repeats
    if case == "slow":
        assert len(running) >= 2, running   # the pieces arrive apart and each passes 2 points


def test_transfer_failures_leave_nothing(agent, tmp_path):
    dest = tmp_path / "dest"
    wrong = agent.http.route("/wrong.bin", ok(b"not the package"))
    cut = agent.http.route("/cut.bin", dropped(PAYLOAD[:100000], len(PAYLOAD)))
    missing = [agent.http.route(f"/missing{i}.bin", status(404)) for i in (1, 2)]
    cases = [
        ([wrong], sha(PAYLOAD), "文件校验失败（sha256 不一致），已丢弃"),
        (missing, "", "下载失败（已试 2 个地址）：下载失败：HTTP 404"),
        ([missing[0]], "", "下载失败：HTTP 404"),
    ]
    for urls, digest, message in cases:
        result = agent.task("file.send", {"urls": urls, "sha256": digest, "file_name": "pkg.bin",
                                          "dest_dir": str(dest)})
        assert answer(result) == ("failed", message, None), urls
        assert list(dest.iterdir()) == []

    result = agent.task("file.send", {"url": " " + cut + " ", "file_name": "pkg.bin", "dest_dir": str(dest)})
    assert result["status"] == "failed"
    assert result["message"].startswith("读取下载数据失败："), result
    assert "/cut.bin" not in result["message"]   # the source is named by scheme and host only
    assert list(dest.iterdir()) == []


# file.send: unpacking and running.

def test_unzip_extracts_into_the_folder_named_after_the_archive(agent, tmp_path):
    dest = tmp_path / "dest"
    archive = zip_of([("a/", b""), ("a/b.txt", b"bee"), ("a\\c.txt", b"sea"), ("top.txt", b"top")])
    url = agent.http.route("/pack.zip", ok(archive))
    task_no = "T-unzip"
    agent.center.send_task(task_no, "file.send", {"urls": [url], "file_name": "pack.zip", "dest_dir": str(dest),
                                                  "action": "unzip"})
    result = task_result(agent.center, task_no, TASK_WAIT)
    assert result is not None and result["status"] == "success", result
    folder = f"{dest}/pack"
    output = result["output"]
    assert (output["saved_path"], output["unzip_dir"], output["unzipped_files"], output["cleaned"]) == (
        "", folder, 3, [f"{dest}/pack.zip"])
    assert output["sha256"] == sha(archive)
    assert {str(p.relative_to(dest)): p.read_bytes() for p in dest.rglob("*") if p.is_file()} == {
        "pack/a/b.txt": b"bee", "pack/a/c.txt": b"sea", "pack/top.txt": b"top"}
    stages = agent.progress(task_no)
    unzipping = [s for s in stages if s[0] == "unzip"]
    assert unzipping and all(s[3] == 4 and s[4] == f"正在解压 {s[2]}/4" for s in unzipping), stages
    assert stages[-1] == ("done", 100, 3, 3, f"已解压 3 个文件到 {folder}")


RUN_BAT = b"@echo off\r\necho hi\r\nexit /b 0\r\n"


def test_unzip_run_runs_the_batch_file_through_the_interpreter_and_cleans_up(agent, tmp_path):
    dest = tmp_path / "dest"
    archive = zip_of([("tool/run.bat", RUN_BAT), ("tool/data.txt", b"x")])
    url = agent.http.route("/tool.zip", ok(archive))
    task_no = "T-unzip-run"
    agent.center.send_task(task_no, "file.send", {
        "urls": [url], "sha256": sha(archive), "file_name": "tool.zip", "dest_dir": str(dest),
        "action": "unzip_run", "exec_file": "tool/run.bat"})
    result = task_result(agent.center, task_no, TASK_WAIT)
    assert result is not None and result["status"] == "success", result
    output = result["output"]
    assert (output["exit_code"], output["exec_output"], output["exec_via"]) == (0, "hi", "cmd")
    assert output["cleaned"] == [f"{dest}/tool.zip", f"{dest}/tool"]
    assert list(dest.iterdir()) == []
    stages = agent.progress(task_no)
    assert stages[-2:] == [("run", 100, 0, 0, "开始执行 tool/run.bat"),
                           ("done", 100, 0, 0, "执行完成，临时文件已清理")]


def test_unzip_run_of_a_failing_batch_file_keeps_the_folder(agent, tmp_path):
    dest = tmp_path / "dest"
    archive = zip_of([("run.bat", b"@echo off\r\necho broken\r\nexit /b 3\r\n")])
    url = agent.http.route("/broken.zip", ok(archive))
    result = agent.task("file.send", {"urls": [url], "sha256": sha(archive), "file_name": "broken.zip",
                                      "dest_dir": str(dest), "action": "unzip_run", "exec_file": "run.bat"})
    assert answer(result) == ("failed", "执行程序失败：exit status 3", None)
    assert (dest / "broken" / "run.bat").is_file()


def test_unzip_run_without_sha256_is_refused_before_the_download(agent, tmp_path):
    dest = tmp_path / "dest"
    url = agent.http.route("/unsigned.zip", ok(zip_of([("run.bat", RUN_BAT)])))
    result = agent.task("file.send", {"urls": [url], "file_name": "unsigned.zip", "dest_dir": str(dest),
                                      "action": "unzip_run", "exec_file": "run.bat"})
    assert answer(result) == ("failed", "选择了「执行」但任务没有提供 sha256，已拒绝", None)
    assert agent.http.requests_to("/unsigned.zip") == []
    assert not dest.exists() or list(dest.iterdir()) == []


def test_an_archive_that_climbs_out_is_refused(agent, tmp_path):
    dest = tmp_path / "deep" / "dest"
    archive = zip_of([("ok.txt", b"fine"), ("../evil", b"evil")])
    url = agent.http.route("/slip.zip", ok(archive))
    result = agent.task("file.send", {"urls": [url], "file_name": "slip.zip", "dest_dir": str(dest),
                                      "action": "unzip"})
    assert answer(result) == ("failed", "压缩包内含向上跳转的路径，已中止：../evil", None)
    assert not (dest / "evil").exists() and not (dest.parent / "evil").exists()
    assert (dest / "slip" / "ok.txt").read_bytes() == b"fine"   # what came before the bad entry stays


# file.clean.

def test_file_clean_removes_what_a_send_left(agent, tmp_path):
    dest = tmp_path / "dest"
    url = agent.http.route("/left.zip", ok(PAYLOAD))
    sent = agent.task("file.send", {"urls": [url], "file_name": "left.zip", "dest_dir": str(dest)})
    assert sent["status"] == "success", sent
    (dest / "left.zip.part").write_bytes(b"partial")
    (dest / "left").mkdir()
    (dest / "left" / "inner.txt").write_bytes(b"x")
    (dest / "other.txt").write_bytes(b"stays")

    cases = [  # payload, removed, count
        ({"dest_dir": "relative/dir", "file_name": "left.zip", "action": "unzip"}, None, 0),
        ({"dest_dir": str(dest), "file_name": "a:b", "action": "unzip"}, None, 0),
        ({"dest_dir": str(dest) + "/", "file_name": "left.zip", "action": "unzip"},
         [f"{dest}/left.zip.part", f"{dest}/left.zip", f"{dest}/left"], 3),
        ({"dest_dir": str(dest), "file_name": "left.zip", "action": "unzip"}, None, 0),
    ]
    for payload, removed, count in cases:
        result = agent.task("file.clean", payload)
        assert answer(result) == ("success", "", {"removed": removed, "count": count}), payload
    assert sorted(p.name for p in dest.iterdir()) == ["other.txt"]

    missing = agent.task("file.clean", {"dest_dir": str(dest)})
    assert answer(missing) == ("failed", "清理任务缺少目标目录或文件名", None)


# client.power and client.proc_query: answered without a gateway, no packet sent.

def test_client_power_items_are_answered_one_by_one(agent):
    since = len(agent.center.messages("report.client_cmd"))
    items = [
        {"id": 1, "mac": "aa:bb:cc:dd:ee:01", "action": "reboot", "hostname": "PC-01"},
        {"id": 0, "mac": "aa:bb:cc:dd:ee:09", "action": "reboot"},          # no id: skipped
        "not an object",
        {"id": 2, "mac": " aa:bb:cc ", "action": "wake", "hostname": "PC-02"},
        {"id": 3, "mac": "aa:bb:cc:dd:ee:03", "action": "dance"},
        {"id": 4, "mac": "aa:bb:cc:dd:ee:04", "action": "remote_start", "peer_id": "123"},
        {"id": 5, "mac": "aa:bb:cc:dd:ee:05"},
    ]
    agent.center.push({"type": "client.power", "items": items})
    assert agent.center.wait_for(lambda: len(agent.client_answers(since)) >= 5, timeout=TASK_WAIT), \
        agent.run.output[-4000:]
    answers = agent.client_answers(since)
    assert [(a["id"], a["mac"], a["hostname"], a["action"], a["state"], a["reason"]) for a in answers] == [
        (1, "aa:bb:cc:dd:ee:01", "PC-01", "reboot", "failed", GATEWAY_NOT_READY),
        (2, "aa:bb:cc", "PC-02", "wake", "failed", "唤醒包发送失败: MAC 格式不对: aa:bb:cc"),
        (3, "aa:bb:cc:dd:ee:03", "", "dance", "failed", "不支持的指令: dance"),
        (4, "aa:bb:cc:dd:ee:04", "", "remote_start", "failed", GATEWAY_NOT_READY),
        (5, "aa:bb:cc:dd:ee:05", "", "<nil>", "failed", "不支持的指令: <nil>"),
    ]
    assert all(isinstance(a["ts"], int) and a["type"] == "report.client_cmd" for a in answers)


def test_client_power_wake_reaches_the_simulated_lan(agent):
    """With the platform's simulated LAN segment in place, the wake packets the agent sends to its
    broadcast targets on ports 9 and 7 all arrive at a loopback listener: nothing is broadcast."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    listener.settimeout(TASK_WAIT)
    segment = agent.machine.platform_dir / "lan.json"
    segment.write_text(json.dumps({"segment": f"127.0.0.1:{listener.getsockname()[1]}"}), encoding="utf-8")
    try:
        since = len(agent.center.messages("report.client_cmd"))
        agent.center.push({"type": "client.power",
                           "items": [{"id": 21, "mac": "AA-BB-CC-DD-EE-FF", "action": "wake", "hostname": "PC-21"}]})
        assert agent.center.wait_for(lambda: agent.client_answers(since), timeout=TASK_WAIT), agent.run.output[-4000:]
        [answer_] = agent.client_answers(since)
        match = re.fullmatch(r"已发送唤醒包（(\d+) 个出口）", answer_["reason"])
        assert answer_["state"] == "done" and match, answer_
        sent = int(match.group(1))
        assert sent >= 2 and sent % 2 == 0, answer_      # every target on ports 9 and 7
        packets = [listener.recv(256) for _ in range(sent)]
    finally:
        segment.unlink()
        listener.close()
    assert packets == [b"\xff" * 6 + bytes.fromhex("AABBCCDDEEFF") * 16] * sent


def test_client_proc_query_without_a_gateway_fails(agent):
    since = len(agent.center.messages("report.client_cmd"))
    agent.center.push({"type": "client.proc_query", "mac": "aa:bb:cc:dd:ee:07", "id": 0})   # no id: no answer
    agent.center.push({"type": "client.proc_query", "mac": "aa:bb:cc:dd:ee:08", "id": 8})
    assert agent.center.wait_for(lambda: agent.client_answers(since), timeout=TASK_WAIT)
    [answer_] = agent.client_answers(since)
    assert {k: answer_[k] for k in ("id", "mac", "action", "state", "reason")} == {
        "id": 8, "mac": "aa:bb:cc:dd:ee:08", "action": "proc_list", "state": "failed", "reason": GATEWAY_NOT_READY}
    assert "hostname" not in answer_


# The lock kinds.

def test_lock_kinds_on_the_game_main_server_without_a_console_user(agent):
    # Nobody is logged on at the console: the settings are stored, no lock-screen process can start,
    # and every task still succeeds (the window's own tests are in test_lock.py).
    now = agent.task("lock.now", {})
    assert (now["status"], now["output"]) == ("success", {"ok": True, "ui_alive": False}), now
    applied = agent.task("lock.apply", {"enabled": True, "lock_now": True, "unlock_password": "pw"})
    assert applied["status"] == "success", applied
    assert applied["output"] == {"enabled": True, "ui_started": False, "ui_alive": False, "lock_now": True}
    stored = (agent.machine.data_dir / "lock.json").read_text(encoding="utf-8")
    assert stored.startswith("LYSJ1:") and "pw" not in stored
    unlocked = agent.task("lock.unlock", {})
    assert (unlocked["status"], unlocked["output"]) == ("success", {"ok": True}), unlocked


def test_lock_kinds_elsewhere_are_ignored(link_machine, fake_center, start_run):
    fake_center.server_type = "game_backup"
    enroll(link_machine, fake_center)
    run = start_run()
    first_report(fake_center, run)
    for number, (kind, payload) in enumerate(LOCK_KINDS):
        fake_center.send_task(f"L-{number}", kind, payload)
    for number, (kind, _) in enumerate(LOCK_KINDS):
        result = task_result(fake_center, f"L-{number}", FIRST_DIAL)
        assert result is not None, run.output
        assert (result["status"], result["output"]) == ("success", IGNORED), kind
    assert not (link_machine.data_dir / "lock.json").exists()
