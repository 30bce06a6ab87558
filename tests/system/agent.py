"""Helpers of the system tests that run the agent against the fake center or as a service: enrollment
with the real command, `vexoser run` as a child, task results, and the watch over the services of the
stand-in service manager and the processes of one machine."""

import json
import os
import re
import signal
import subprocess

from fakecenter import ENROLL_PATH
from waits import WAIT_LIMIT, Lines, alive, poll, wait_until

CODE = "590431"
BOARD_UUID = "4C4C4544-0042-3510-8052-B4C04F4E3132"
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                   "NO_PROXY", "no_proxy")
FIRST_DIAL = 60      # seconds for the start of `run` and its first connection (sanitizer builds are slow)
TIME_SCALE = "0.02"  # the service manager's recovery delays at a fiftieth of their length
# The gateway's address in a test: loopback, on a port the system picks when the gateway binds it (a
# port picked and freed by the test first could be taken by another process before the agent binds it).
GATEWAY_LISTEN = "127.0.0.1:0"
GATEWAY_STARTED = "客户机网关已启动"


def prepare_link_machine(machine):
    """Gives the machine a fixed hardware fingerprint and drops the host's proxy settings."""
    wmi = machine.platform_dir / "wmi"
    wmi.mkdir(exist_ok=True)
    (wmi / "Win32_ComputerSystemProduct.json").write_text(f'[{{"UUID": "{BOARD_UUID}"}}]', encoding="utf-8")
    (wmi / "Win32_BaseBoard.json").write_text('[{"SerialNumber": "BSN-0001"}]', encoding="utf-8")
    for name in PROXY_VARIABLES:
        machine.env.pop(name, None)
    return machine


def enroll(machine, center, code=CODE):
    """Enrolls the machine at the fake center; returns the body of its enroll request."""
    done = machine.run("enroll", code, "--yes", "--no-service", "--endpoint", center.endpoint,
                       "--ca", str(center.ca_path), input="")
    assert done.returncode == 0, done.stdout
    return center.requests_to(ENROLL_PATH)[-1]["json"]


class AgentRun:
    """`vexoser run` as a child process; its standard output (the log's echo) is collected by a thread."""

    def __init__(self, machine, env=None):
        self.process = subprocess.Popen([str(machine.vexoser), "run"], env=env or machine.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, encoding="utf-8", errors="replace")
        self._output = Lines(self.process.stdout, "vexoser-run-output")

    @property
    def lines(self):
        return self._output.lines

    @property
    def output(self):
        return self._output.text

    def wait_line(self, text, timeout=30):
        """The first output line that holds the text, or None after `timeout` seconds."""
        return self._output.wait_line(text, timeout)

    def interrupt(self, timeout=30):
        """Ctrl-C; the exit code."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(WAIT_LIMIT)
        self._output.close()


def gateway_port(run, timeout):
    """The port of the gateway that the run started on GATEWAY_LISTEN, read from its start line."""
    line = run.wait_line(GATEWAY_STARTED, timeout)
    assert line is not None, run.output[-4000:]
    found = re.search(r" listen=\S*:(\d+)", line)
    assert found is not None and found.group(1) != "0", line
    return int(found.group(1))


def first_report(center, run, conn=0):
    report = center.wait_frame("report.server", timeout=FIRST_DIAL, conn=conn)
    assert report is not None, run.output
    return report


def task_result(center, task_no, timeout=30):
    """The task.result of the task, or None after `timeout` seconds."""
    found = []

    def answered():
        found[:] = [m for m in center.messages("task.result") if m.get("task_no") == task_no][:1]
        return bool(found)

    center.wait_for(answered, timeout)
    return found[0] if found else None


def processes_of(platform_dir):
    """Pids of the processes whose environment names this machine's platform folder."""
    marker = f"OV_PLATFORM_DIR={platform_dir}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0") and alive(int(entry)):
                    found.append(int(entry))
        except OSError:
            continue
    return found


class ServiceMachine:
    """A machine whose services are watched: status file, processes and the status command."""

    def __init__(self, machine, time_scale=TIME_SCALE):
        self.m = machine
        machine.env["OV_PLATFORM_TIME_SCALE"] = time_scale
        self.services = machine.platform_dir / "services"

    def run(self, *args, **kw):
        return self.m.run(*args, **kw)

    def status_file(self):
        try:
            return json.loads((self.services / "OvAgent.status.json").read_text(encoding="utf-8"))
        except FileNotFoundError:
            return None

    def state_line(self):
        return self.run("status").stdout.splitlines()[0]

    def wait_running(self):
        """Waits until the service reports running; returns its status."""
        wait_until(lambda: f"service running; status file: {self.status_file()}, status:\n{self.run('status').stdout}",
                   lambda: self.state_line() == "服务状态   运行中")
        status = self.status_file()
        assert alive(status["pid"]) and alive(status["supervisor_pid"]), status
        return status

    def install(self):
        """`vexoser install` of an enrolled machine; returns the running service's status."""
        done = self.run("install")
        assert (done.returncode, done.stdout) == (0, "服务已安装并启动。\n"), done.stdout + done.stderr
        return self.wait_running()

    def install_running(self):
        self.m.enroll()
        return self.install()

    def cleanup(self):
        """Ends every process this machine started (supervisors first, so that none restarts a
        service meanwhile); returns what is still there after the kills took effect."""
        def kill_all():
            status = self.status_file() or {}
            ours = processes_of(self.m.platform_dir)
            # A recorded id whose process has ended may name another program by now (another test's
            # X server, say): only the machine's own processes are killed.
            pids = [p for p in (status.get("supervisor_pid"), status.get("pid")) if p in ours]
            for pid in pids + ours:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            return not processes_of(self.m.platform_dir)

        poll(kill_all)
        return processes_of(self.m.platform_dir)
