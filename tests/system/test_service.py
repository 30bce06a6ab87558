"""The service OvAgent under the service manager's stand-in: install, restart after a crash, stop and
removal, the single-instance rule, and the foreground run command. The recovery delays run at a
fiftieth of their length (OV_PLATFORM_TIME_SCALE)."""

import json
import os
import signal
import subprocess

import pytest

from agent import ServiceMachine
from waits import WAIT_LIMIT, Lines, alive, wait_until


@pytest.fixture
def svc(machine):
    m = ServiceMachine(machine)
    yield m
    left = m.cleanup()
    assert not left, f"processes left behind: {left}"


def test_install_starts_the_service_and_a_second_install_only_starts_it(svc):
    status = svc.install_running()
    assert status["failures"] == 0
    entry = json.loads((svc.services / "OvAgent.json").read_text(encoding="utf-8"))
    assert entry["command_line"] == f"{svc.m.vexoser} run"
    assert entry["display_name"] == "朗月网吧服务器端"

    again = svc.run("install")
    assert again.returncode == 0
    assert again.stdout == "服务已存在，正在尝试启动…\n服务已安装并启动。\n"
    assert svc.status_file()["pid"] == status["pid"]  # the running service was left alone


def test_a_killed_service_is_restarted(svc):
    first = svc.install_running()
    os.kill(first["pid"], signal.SIGKILL)
    restarted = wait_until(
        "a new service process",
        lambda: (s := svc.status_file()) and s["pid"] not in (0, first["pid"]) and s["state"] == "running" and s,
    )
    assert restarted["failures"] == 1
    assert restarted["supervisor_pid"] == first["supervisor_pid"]
    assert not alive(first["pid"])


def test_uninstall_stops_and_removes_the_service(svc):
    status = svc.install_running()
    done = svc.run("uninstall")
    assert done.returncode == 0, done.stdout
    assert done.stdout == f"服务已卸载。\n数据目录保留在 {svc.m.data_dir}（加 --purge 可一并删除）\n"
    wait_until("service process ended", lambda: not alive(status["pid"]))
    wait_until("supervisor ended", lambda: not alive(status["supervisor_pid"]))
    assert not (svc.services / "OvAgent.json").exists()
    assert svc.status_file() is None
    assert svc.state_line() == "服务状态   未安装"
    assert (svc.m.data_dir / "identity.json").exists()

    report = svc.run("status").stdout
    assert "服务异常退出" not in report and "panic" not in report, report

    again = svc.run("uninstall")
    assert again.returncode == 0
    assert again.stdout.startswith("服务已卸载。\n")


def test_uninstall_purge_deletes_the_data_directory(svc):
    status = svc.install_running()
    done = svc.run("uninstall", "--purge")
    assert done.returncode == 0, done.stdout
    assert done.stdout == "服务已卸载。\n数据目录已删除。\n"
    assert not svc.m.data_dir.exists()
    wait_until("service process ended", lambda: not alive(status["pid"]))


def test_uninstall_of_a_missing_service_succeeds(svc):
    done = svc.run("uninstall")
    assert done.returncode == 0
    assert done.stdout == f"服务已卸载。\n数据目录保留在 {svc.m.data_dir}（加 --purge 可一并删除）\n"


def test_a_second_service_instance_ends_at_once(svc):
    status = svc.install_running()
    env = dict(svc.m.env, OV_SERVICE_NAME="OvAgent")
    second = svc.run("run", env=env)
    assert second.returncode == 0
    assert second.stdout == ""
    report = svc.run("status").stdout
    assert "[WARN] 检测到已有实例在运行，本实例退出 agent_uid=AG-TEST-0001" in report, report
    assert svc.status_file()["pid"] == status["pid"]


def test_a_service_that_cannot_load_its_identity_is_restarted_after_each_failure(svc):
    svc.m.enroll()
    (svc.m.data_dir / "identity.json").write_text("{broken", encoding="utf-8")
    assert svc.run("install").returncode == 0
    failed = wait_until("three failures", lambda: (s := svc.status_file()) and s["failures"] >= 3 and s)
    assert failed["exit_code"] == 1
    assert svc.run("uninstall").returncode == 0
    wait_until("supervisor ended", lambda: not alive(failed["supervisor_pid"]))


def test_install_without_identity(svc):
    done = svc.run("install")
    assert done.returncode == 1
    assert done.stdout == "本机尚未接入。请先执行：ov-agent enroll <安装码>\n"
    assert not (svc.services / "OvAgent.json").exists()


def test_run_without_identity(svc):
    done = svc.run("run")
    assert done.returncode == 1
    assert done.stdout.startswith("  × 加载设备身份失败：")
    assert "设备尚未接入，请使用安装码执行 enroll" in done.stdout


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_run_ends_with_zero_on_interrupt_or_terminate(svc, sig):
    svc.m.enroll()
    proc = subprocess.Popen(  # pylint: disable=consider-using-with
        [str(svc.m.vexoser), "run"], env=svc.m.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        encoding="utf-8",
    )
    output = Lines(proc.stdout)
    try:
        # The signals are taken over before this line is written.
        assert output.wait_line("ov-agent 启动（前台） agent_uid=AG-TEST-0001") is not None, output.text
        proc.send_signal(sig)
        assert proc.wait(WAIT_LIMIT) == 0, output.text
        assert output.wait_end(), output.text
        assert "×" not in output.text
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        output.close()
