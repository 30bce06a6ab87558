"""The remote-desktop package of a real `vexoser run` against the fake center: the policy names a
package on the loopback download server; the agent downloads it, runs its installer (the stand-in of
the program, tests/tools/ov_fake_lydesk), the service viruri comes up under the service manager
stand-in, its status with the connection password reaches report.server, the rendezvous list is
stored protected, the client gateway serves the cached package on /api/viruri, and the task
remote.reset restarts the service and answers with what it found. The password never reaches the log."""

import hashlib
import http.client
import json
import os
import signal
import time

import pytest

from agent import FIRST_DIAL, GATEWAY_LISTEN, AgentRun, enroll, gateway_port, prepare_link_machine, processes_of, \
    task_result
from conftest import Machine, _program
from dlserver import DownloadServer, ok
from fakecenter import FakeCenter
from waits import poll, wait_until

pytestmark = pytest.mark.xdist_group("packages_remote")

PASSWORD = "Sys-Pwd-4242"
VERSION = "1.2.0"
INSTALL_WAIT = 120   # download, installer and the first heartbeat under the sanitizers


def package(fake_program):
    """The test package: "MZ" and a script that runs the program's stand-in as its installer; the
    service writes its status once, at its start, so a reset can tell the new process's status."""
    return (f"MZ=1\nexec '{fake_program}' \"$@\" --mode=once --version={VERSION} --pwd={PASSWORD}\n").encode()


@pytest.fixture(scope="module")
def remote(tmp_path_factory, vexoser_bin, make_identity_bin):
    root = tmp_path_factory.mktemp("remote")
    machine = prepare_link_machine(Machine(root, vexoser_bin, make_identity_bin))
    program_data = root / "programdata"
    program_data.mkdir()
    machine.env["ProgramData"] = str(program_data)
    for name in ("APPDATA", "LOCALAPPDATA"):
        machine.env.pop(name, None)
    machine.env["OV_GATEWAY_LISTEN"] = GATEWAY_LISTEN
    body = package(_program("tests/tools/ov_fake_lydesk"))
    downloads = DownloadServer().start()
    downloads.route("/lydesk/setup.exe", ok(body))
    center = FakeCenter(root / "center").start()
    center.policy = {
        "report_interval": 5,
        "client": {"token": "tok-1"},
        "relay_servers": [" r1.test:21116", "# spare", "r1.test:21116"],
        "remote": {"version": VERSION, "url": downloads.url("/lydesk/setup.exe"),
                   "sha256": hashlib.sha256(body).hexdigest().upper(), "size": len(body)},
    }
    run = None
    try:
        enroll(machine, center)
        run = AgentRun(machine)
        yield machine, center, run, program_data / "lydesk", downloads
    finally:
        if run is not None:
            run.end()
        poll(lambda: not kill_all(machine))
        center.stop()
        downloads.stop()
    assert center.errors == []


def kill_all(machine):
    """Kills the processes of the machine (the service, its supervisor); those still there."""
    for pid in processes_of(machine.platform_dir):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return processes_of(machine.platform_dir)


def stages(center):
    return [(m["stage"], m["message"]) for m in center.messages("remote.log")]


def service_status(machine):
    try:
        return json.loads((machine.platform_dir / "services" / "viruri.status.json").read_text(encoding="utf-8"))
    except (FileNotFoundError, json.JSONDecodeError):
        return None


def test_the_package_is_installed_and_its_status_reported(remote):
    machine, center, run, folder, downloads = remote
    package_path = folder / "pkg" / f"vexo-remote-{VERSION}.exe"
    wait_until(lambda: f"no install:\n{stages(center)}\n{run.output[-4000:]}",
               lambda: any(stage == "svc_ok" for stage, _ in stages(center)), INSTALL_WAIT)
    assert stages(center)[:4] == [
        ("relay_cfg_ok", "主备中继配置已更新（1 个地址）"),
        ("download_ok", f"{VERSION} 已就绪（{package_path}）"),
        ("svc_install", f"开始安装 {VERSION}（{package_path}）"),
        ("svc_ok", f"{VERSION} 服务已安装并上报心跳"),
    ]
    assert len(downloads.requests) == 1
    assert (service_status(machine) or {}).get("state") == "running"
    deployed = json.loads((folder / "installed.json").read_text(encoding="utf-8"))
    assert deployed["version"] == VERSION and deployed["heartbeat"] is True
    assert (folder / "config" / "vexo-rendezvous.cfg").read_text(encoding="utf-8").startswith("LYSEC1:")

    # The service is on line before its deployment is recorded, so a report of that moment carries
    # the status without the package's version: wait for one made after the record.
    def reported():
        found = [m["payload"]["viruri"] for m in center.messages("report.server")
                 if m["payload"]["viruri"]["id"] and m["payload"]["viruri"]["pkg_version"]]
        return found[-1] if found else None

    status = wait_until("the program's status in a report", reported, 60)
    assert status["online"] is True and status["pwd"] == PASSWORD
    assert status["version"] == VERSION and status["pkg_version"] == VERSION
    assert status["pid"] == service_status(machine)["pid"]


def test_the_gateway_serves_the_cached_package(remote):
    machine, center, run, _, _ = remote
    wait_until("the installed package", lambda: any(stage == "svc_ok" for stage, _ in stages(center)), INSTALL_WAIT)
    conn = http.client.HTTPConnection("127.0.0.1", gateway_port(run, 60), timeout=30)
    try:
        conn.request("GET", "/api/viruri")
        answer = conn.getresponse()
        body = answer.read()
    finally:
        conn.close()
    assert answer.status == 200, body
    assert answer.getheader("X-LY-Version") == VERSION
    assert body == package(_program("tests/tools/ov_fake_lydesk"))


def test_remote_reset_restarts_the_service(remote):
    machine, center, run, folder, _ = remote
    wait_until("the service", lambda: (service_status(machine) or {}).get("state") == "running", INSTALL_WAIT)
    old_pid = service_status(machine)["pid"]
    written = int((folder / "status.json").stat().st_mtime)
    wait_until("a second after the status", lambda: time.time() >= written + 1, 10)

    center.send_task("R-1", "remote.reset", {})
    result = task_result(center, "R-1", timeout=90)
    assert result is not None, run.output[-4000:]
    assert result["status"] == "success", result
    out = result["output"]
    new_pid = service_status(machine)["pid"]
    assert new_pid != old_pid
    assert out["ok"] is True, out
    assert (out["service_exists"], out["was_running"], out["old_pid"]) == (True, True, old_pid)
    assert (out["new_pid"], out["version"], out["relay_ok"], out["has_pwd"]) == (new_pid, VERSION, True, True)
    assert out["message"] == f"被控端已重启（pid {new_pid}，用时 {out['waited_ms'] // 1000} 秒），可以再连一次远程试试"
    assert run.wait_line("重置远程完成", 30) is not None


def test_the_password_never_reaches_the_log(remote):
    machine, center, run, _, _ = remote
    wait_until("a report with the password",
               lambda: any(m["payload"]["viruri"]["pwd"] for m in center.messages("report.server")), INSTALL_WAIT)
    text = run.output + machine.log_file.read_text(encoding="utf-8", errors="replace")
    assert PASSWORD not in text
    assert "r1.test" not in (machine.root / "programdata" / "lydesk" / "config" / "vexo-rendezvous.cfg").read_text()
