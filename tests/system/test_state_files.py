"""Special files in place of the agent's state files: a FIFO or a link where the identity or the log
belongs must make the commands fail or go on at once, never wait on it or read it without end."""

import os

from agent import AgentRun, FIRST_DIAL, WAIT_LIMIT
from conftest import BASE64_LINE

STATUS_LIMIT = 60  # seconds; a bound on a command that must not hang, not a measured time


def _not_enrolled(machine, cause):
    return (
        "服务状态   未安装\n"
        f"设备身份   未接入（open {machine.data_dir / 'identity.json'}: {cause}）\n"
        "\n"
        "首次接入请执行：ov-agent enroll <安装码>\n"
    )


def test_status_fails_at_once_on_a_fifo_in_place_of_the_identity(machine):
    machine.enroll(days=30)
    identity = machine.data_dir / "identity.json"
    identity.unlink()
    os.mkfifo(identity)
    done = machine.run("status", timeout=STATUS_LIMIT)
    assert done.returncode == 1
    assert done.stdout == _not_enrolled(machine, "not a regular file")


def test_status_fails_at_once_on_a_link_to_dev_zero_in_place_of_the_identity(machine):
    machine.enroll(days=30)
    identity = machine.data_dir / "identity.json"
    identity.unlink()
    identity.symlink_to("/dev/zero")
    done = machine.run("status", timeout=STATUS_LIMIT)
    assert done.returncode == 1
    assert done.stdout == _not_enrolled(machine, "is a symbolic link")


def test_status_goes_on_past_a_fifo_in_place_of_the_log(machine):
    machine.enroll(days=30)
    os.mkfifo(machine.log_file)
    done = machine.run("status", timeout=STATUS_LIMIT)
    assert done.returncode == 0, done.stdout
    fallback = f"{machine.log_file}.new"
    assert f"日志提示   原日志文件不可写，已改用 {fallback}\n" in done.stdout


def test_run_with_a_fifo_in_place_of_the_log_starts_and_ends_on_ctrl_c(machine):
    machine.enroll(days=30)
    os.mkfifo(machine.log_file)
    run = AgentRun(machine)
    try:
        assert run.wait_line("ov-agent 启动（前台）", timeout=FIRST_DIAL), run.output
        assert run.interrupt(timeout=WAIT_LIMIT) == 0, run.output
    finally:
        run.end()
    # The entries went to the fallback file (sealed, as the identity gives the log its passphrase).
    stored = (machine.data_dir / "vexoser.log.new").read_text(encoding="utf-8").splitlines()
    assert stored and all(BASE64_LINE.match(line) for line in stored), stored
