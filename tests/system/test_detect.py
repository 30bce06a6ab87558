"""Detection through the fake center, answered by a real `vexoser run`: a `detect` policy with a file
rule, a process rule on a process the test starts, a watched folder and a disk rule on a drive of the
drive table whose sizes the table gives; a `remote_watch` rule for remote desktop sessions of the
sessions fixture; and the task diskless.scan over a registry fixture."""

import json
import secrets
import shutil
import subprocess

from agent import FIRST_DIAL, AgentRun, enroll, first_report, prepare_link_machine, task_result
from waits import poll

EVENT_WAIT = 60   # seconds for an event (the folder batch waits 3 s, the remote scan 10 s; sanitizers)
GIB = 1 << 30
CATEGORY_FOLDERS = ("网络游戏", "单机游戏", "网页游戏")


def windows(letter, *parts):
    return letter + ":\\" + "\\".join(parts)


def detect_events(center):
    return [event for message in center.messages("report.detect") for event in message["events"]]


def test_detect_policy_raises_events_and_diskless_scan_answers(machine, fake_center, tmp_path):
    prepare_link_machine(machine)
    machine.env.pop("SystemRoot", None)
    drive_d = tmp_path / "d"
    (drive_d / "watched").mkdir(parents=True)
    (drive_d / "flag.txt").write_text("present", encoding="utf-8")
    drive_e = tmp_path / "e"
    for name in CATEGORY_FOLDERS:
        (drive_e / name).mkdir(parents=True)
    (machine.platform_dir / "drives.json").write_text(json.dumps({
        "D": {"root": str(drive_d)},
        "E": {"root": str(drive_e), "type": "fixed", "total_bytes": 500 * GIB, "free_bytes": 12 * GIB},
    }), encoding="utf-8")
    uninstall = {"YunUpdate": {"DisplayName": "云更新服务端 V8.5", "Publisher": "Maker",
                               "InstallDate": "2021/03/15", "EstimatedSize": 1024}}
    (machine.platform_dir / "registry.json").write_text(json.dumps({"HKLM": {"SOFTWARE": {"Microsoft": {
        "Windows": {"CurrentVersion": {"Uninstall": uninstall}}}}}}), encoding="utf-8")
    (machine.platform_dir / "sessions.json").write_text(json.dumps({"sessions": [
        {"id": 2, "station": "RDP-Tcp#0", "state": "active", "client_ip": "203.0.113.5"}]}), encoding="utf-8")

    # The process of the rule: a copy of sleep under a name of the rule's kind. The rule matches every
    # process of that name on the host, so the name is this run's own: another checkout's tests, or a
    # leftover of an interrupted run, never answer it.
    game_name = f"game-{secrets.token_hex(4)}.exe"
    program = tmp_path / game_name
    shutil.copy("/bin/sleep", program)
    game = subprocess.Popen([str(program), "600"])
    fake_center.policy = {
        "report_interval": 30,
        "detect": {"rev": "d1", "interval": 5, "rules": [
            {"id": 1, "name": "flag", "type": "file", "targets": [windows("D", "flag.txt")]},
            {"id": 2, "name": "game", "type": "proc", "targets": [game_name.upper()]},
            {"id": 3, "name": "folder", "type": "dir", "targets": [windows("D", "watched") + "\\"]},
            {"id": 4, "name": "disk", "type": "disk", "quiet_min": 30},
            {"id": 0, "name": "dropped", "type": "file", "targets": ["C:\\"]},
        ]},
        "remote_watch": {"rules": [{"id": 9, "name": "rdp", "procs": ["__rdp__"]}]},
    }
    run = None
    try:
        enroll(machine, fake_center)
        run = AgentRun(machine)
        first_report(fake_center, run)

        def by_rule():
            return {event["rule_id"]: event for event in detect_events(fake_center)}

        assert poll(lambda: {1, 2, 4} <= set(by_rule()), limit=EVENT_WAIT), (detect_events(fake_center), run.output[-3000:])
        events = by_rule()
        assert events[1] == {"rule_id": 1, "rule": "flag", "type": "file", "detail": "文件存在：D:\\flag.txt",
                             "quiet_min": 10, "data": {"name": "D:\\flag.txt"}}
        assert events[2]["detail"] == f"进程存在：{game_name}（PID {game.pid}）"
        assert events[2]["data"] == {"name": game_name, "pids": [game.pid]}
        assert events[4]["detail"] == "E:剩12GB，低于阈值 50GB"
        assert events[4]["data"] == {"status": "low", "min_free_gb": 50, "disks": [
            {"letter": "E:", "kind": "游戏盘", "total_gb": 500, "free_gb": 12}]}
        message = fake_center.messages("report.detect")[0]
        assert set(message) == {"type", "events", "ts"}

        # Changes in the watched folder come as one batch.
        for name in ("b.txt", "a.txt"):
            (drive_d / "watched" / name).write_text("x", encoding="utf-8")
        assert poll(lambda: 3 in by_rule(), limit=EVENT_WAIT), run.output[-3000:]
        folder = by_rule()[3]
        assert folder["detail"] == "目录变动：D:\\watched，新增 2 个（a.txt、b.txt）；修改 2 个（a.txt、b.txt）"
        assert folder["data"]["changes"][0] == {"action": "新增", "files": ["a.txt", "b.txt"]}

        # The remote desktop session of the fixture.
        assert poll(lambda: fake_center.messages("report.remote_watch"), limit=EVENT_WAIT), run.output[-3000:]
        remote = fake_center.messages("report.remote_watch")[0]
        assert remote["events"] == [{"tool": "RDP", "peer_ip": "203.0.113.5", "local_port": 0, "pid": 0}]

        # diskless.scan answers with the registry fixture's product.
        fake_center.send_task("T-1", "diskless.scan")
        result = task_result(fake_center, "T-1", timeout=EVENT_WAIT)
        assert result is not None and result["status"] == "success", result
        info = result["output"]["diskless"]
        assert (info["vendor"], info["version"], info["installed_on"], info["confidence"], info["rules_ver"]) == (
            "云更新", "8.5", "2021-03-15", 70, "4")
        assert info["evidence"][0]["kind"] == "version"
        assert info["evidence"][1] == {"kind": "registry", "value": "云更新服务端 V8.5 Maker  ", "weight": 70}

        assert run.wait_line("目录文件进程监测规则已更新", timeout=5) is not None
        assert run.wait_line("监测命中", timeout=5) is not None
    finally:
        game.kill()
        game.wait(30)
        if run is not None:
            run.end()
