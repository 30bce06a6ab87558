"""The self-upgrade end to end: agent.upgrade through the fake center, the new build from the loopback
download server, and the upgrade script run by the batch interpreter stand-in (ov-cmd) against the
service manager's stand-in. A good new build takes over; a build that never comes up is rolled back and
the old one runs again; a package that fails its checks replaces nothing.

Every test runs its own copy of the agent under a file name of its own, with ov-cmd beside it, so that
the script's process list sees no other agent, and the script never touches the build folder. The
script's waits and the service manager's recovery delays run at a fifth of their length
(OV_PLATFORM_TIME_SCALE): the script's first pause (in which the agent answers the task) is then
0.6 s, and its whole wait for the new build about 18 s."""

import hashlib
import os
import re
import secrets
import shutil

import pytest

from agent import FIRST_DIAL, AgentRun, ServiceMachine, enroll, first_report, prepare_link_machine, task_result
from conftest import Machine
from dlserver import DownloadServer, ok, status
from waits import alive, wait_until

TIME_SCALE = "0.2"
TASK_WAIT = 60
SCRIPT_END = 120    # seconds for the script to end: its own scaled waits, two service stops and starts
STARTED_NOTE = {"ok": True, "note": "升级已启动，服务将在数秒内重启"}
UPGRADE_OK = "upgrade ok: new build is up"
GIVING_UP = "new build neither connected nor RUNNING in 90s, rolling back"
ROLLED_BACK = "rolled back, .bad kept for diagnosis"
BOOT_MARKER = re.compile(r"2\.0 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\n")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Upgradable:
    """A machine whose agent is a private copy E in its own bin folder, with ov-cmd beside it."""

    def __init__(self, root, vexoser_bin, make_identity_bin, center, dl):
        bin_dir = root / "bin"
        bin_dir.mkdir()
        self.exe = bin_dir / f"vxu{secrets.token_hex(4)}"   # within the 15 bytes of a process's short name
        shutil.copy2(vexoser_bin, self.exe)
        self.interpreter = vexoser_bin.parent / "ov-cmd"
        if self.interpreter.is_file():
            shutil.copy2(self.interpreter, bin_dir / "ov-cmd")
        self.build = self.exe.read_bytes()
        self.machine = prepare_link_machine(Machine(root, self.exe, make_identity_bin))
        self.machine.env.pop("COMSPEC", None)   # the script goes to the ov-cmd beside E
        self.svc = ServiceMachine(self.machine, TIME_SCALE)
        self.center, self.dl = center, dl
        self.data = self.machine.data_dir

    def sibling(self, suffix):
        return self.exe.with_name(self.exe.name + suffix)

    def upgrade_log(self):
        try:
            return (self.data / "upgrade.log").read_bytes().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def send_upgrade(self, task_no, package, digest, version="9.9"):
        url = self.dl.route(f"/{task_no}/ov-agent.exe", ok(package))
        self.center.send_task(task_no, "agent.upgrade", {"version": version, "urls": [url], "sha256": digest})
        result = task_result(self.center, task_no, TASK_WAIT)
        assert result is not None, self.upgrade_log()
        return result

    def wait_log(self, text):
        return wait_until(lambda: f"upgrade.log: {text}; it holds:\n{self.upgrade_log()}",
                          lambda: text in self.upgrade_log(), SCRIPT_END)

    def service_exe(self, status_):
        return os.readlink(f"/proc/{status_['pid']}/exe")

    def nothing_staged(self):
        return not (self.data / "ov-agent.new.exe").exists() and not (self.data / "upgrade.bat").exists()


@pytest.fixture
def dl():
    server = DownloadServer().start()
    yield server
    server.stop()
    assert server.errors == []


@pytest.fixture
def upgradable(tmp_path, vexoser_bin, make_identity_bin, fake_center, dl):
    u = Upgradable(tmp_path, vexoser_bin, make_identity_bin, fake_center, dl)
    yield u
    u.svc.run("uninstall")
    left = u.svc.cleanup()
    assert not left, f"processes left behind: {left}"


@pytest.fixture
def service(upgradable):
    """The copy installed as the service, connected to the center and confirmed (boot-ok.txt)."""
    u = upgradable
    if not u.interpreter.is_file():
        pytest.fail(f"{u.interpreter} is not built", pytrace=False)
    enroll(u.machine, u.center)
    u.status = u.svc.install()
    assert u.center.wait_frame("hello", timeout=FIRST_DIAL) is not None, u.svc.run("status").stdout
    wait_until("boot-ok.txt of the first service process", (u.data / "boot-ok.txt").exists, FIRST_DIAL)
    return u


def test_a_good_new_build_takes_over(service):
    u = service
    u.sibling(".bad").write_bytes(b"a build that failed before")
    u.sibling(".old").write_bytes(b"an older build")
    old_inode = u.exe.stat().st_ino
    connections = len(u.center.connections)
    new_build = u.build + b"\0new build"   # still the same program; told apart by its bytes

    result = u.send_upgrade("U-good", new_build, sha(new_build).upper())
    assert (result["status"], result["output"]) == ("success", STARTED_NOTE), result

    u.wait_log(UPGRADE_OK)
    wait_until("the script deleted itself", lambda: not (u.data / "upgrade.bat").exists(), SCRIPT_END)
    assert u.exe.read_bytes() == new_build
    assert u.sibling(".old").stat().st_ino == old_inode      # the previous build, kept
    assert not u.sibling(".bad").exists()
    assert u.nothing_staged()
    log = u.upgrade_log()
    assert GIVING_UP not in log and ROLLED_BACK not in log, log

    running = u.svc.wait_running()
    assert running["pid"] != u.status["pid"] and not alive(u.status["pid"])
    assert u.service_exe(running) == str(u.exe)
    assert u.center.wait_connections(connections + 1, timeout=FIRST_DIAL), log
    wait_until("boot-ok.txt of the new build", (u.data / "boot-ok.txt").exists, FIRST_DIAL)
    assert BOOT_MARKER.fullmatch((u.data / "boot-ok.txt").read_bytes().decode())


@pytest.mark.parametrize("new_build", [b"#!/bin/sh\nexit 1\n", b""], ids=["exits_at_once", "empty"])
def test_a_new_build_that_never_comes_up_is_rolled_back(service, new_build):
    u = service
    old_inode = u.exe.stat().st_ino
    connections = len(u.center.connections)

    result = u.send_upgrade("U-bad", new_build, sha(new_build))
    assert (result["status"], result["output"]) == ("success", STARTED_NOTE), result

    u.wait_log(ROLLED_BACK)
    wait_until("the script deleted itself", lambda: not (u.data / "upgrade.bat").exists(), SCRIPT_END)
    log = u.upgrade_log()
    assert log.index(GIVING_UP) < log.index(ROLLED_BACK), log
    assert UPGRADE_OK not in log
    assert re.search(r"\[\S+ \d\d/\d\d/\d{4} [ \d]\d:\d\d:\d\d\.\d\d\] " + re.escape(ROLLED_BACK), log), log
    assert u.sibling(".bad").read_bytes() == new_build
    assert u.exe.stat().st_ino == old_inode and u.exe.read_bytes() == u.build
    assert not u.sibling(".old").exists()
    assert u.nothing_staged()

    running = u.svc.wait_running()
    assert running["pid"] != u.status["pid"]
    assert u.service_exe(running) == str(u.exe)
    assert u.center.wait_connections(connections + 1, timeout=FIRST_DIAL), log
    assert "could not be started" not in log[log.index(GIVING_UP):], log


# Refusals before anything is replaced: the agent runs in the foreground, no script may start.

@pytest.fixture
def foreground(upgradable, start_run_of):
    u = upgradable
    enroll(u.machine, u.center)
    u.run = start_run_of(u.machine)
    first_report(u.center, u.run)
    return u


@pytest.fixture
def start_run_of():
    runs = []

    def start(machine):
        run = AgentRun(machine)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.end()


def test_packages_that_fail_their_checks_replace_nothing(foreground):
    u = foreground
    package = b"a new build"
    missing = u.dl.route("/missing.exe", status(404))
    cases = [  # payload ("PLACEHOLDER": a good source of the package), status, message, output
        ({"version": "9.9", "urls": ["PLACEHOLDER"], "sha256": sha(b"another build")},
         "failed", "升级包校验失败（sha256 不匹配），已放弃替换", None),
        ({"version": "9.9", "urls": ["PLACEHOLDER"]}, "failed", "中心未提供升级包 sha256，已拒绝安装", None),
        ({"version": "9.9", "urls": [], "url": "  "}, "failed", "缺少下载地址", None),
        ({"version": "9.9", "url": missing, "sha256": sha(package)},
         "failed", f"下载升级包失败（已试 1 个源）：{u.dl.base}：HTTP 404", None),
        ({"version": "2.0", "urls": ["PLACEHOLDER"], "sha256": sha(package)},
         "success", "", {"ok": True, "skipped": True, "note": "已是 2.0，跳过一次无谓重启"}),
    ]
    for number, (payload, state, message, output) in enumerate(cases):
        task_no = f"R-{number}"
        url = u.dl.route(f"/{task_no}.exe", ok(package))
        payload = {k: ([url] if v == ["PLACEHOLDER"] else v) for k, v in payload.items()}
        u.center.send_task(task_no, "agent.upgrade", payload)
        result = task_result(u.center, task_no, TASK_WAIT)
        assert result is not None, u.run.output[-4000:]
        assert (result["status"], result["message"], result["output"]) == (state, message, output), payload
        assert u.nothing_staged(), payload
    assert len(u.dl.requests_to("/missing.exe")) == 2       # two attempts at the one source
    assert u.dl.requests_to("/R-4.exe") == []                 # the skip downloads nothing
    assert u.exe.read_bytes() == u.build and not u.sibling(".old").exists()
    assert u.upgrade_log() == ""


def test_the_source_that_worked_is_tried_first_next_time(foreground):
    u = foreground
    second = DownloadServer().start()
    try:
        first_url = u.dl.route("/pkg.exe", status(404))
        second_url = second.route("/pkg.exe", ok(b"a build with the wrong digest"))
        wrong = sha(b"the expected build")
        for task_no in ("S-1", "S-2"):
            u.center.send_task(task_no, "agent.upgrade", {"version": "9.9", "urls": [first_url, second_url],
                                                          "sha256": wrong})
            result = task_result(u.center, task_no, TASK_WAIT)
            assert result is not None, u.run.output[-4000:]
            assert (result["status"], result["message"]) == ("failed", "升级包校验失败（sha256 不匹配），已放弃替换")
        # The first task tried the first source twice, then the second; the second task went to the
        # remembered source at once.
        assert len(u.dl.requests_to("/pkg.exe")) == 2
        assert len(second.requests_to("/pkg.exe")) == 2
        assert u.run.wait_line("升级包下载失败，换下一个源") is not None
        remembered = (u.data / "upgrade-src.txt").read_text(encoding="utf-8")
        assert remembered.strip() and "127.0.0.1" not in remembered   # stored sealed
        assert u.nothing_staged()
    finally:
        second.stop()
    assert second.errors == []
