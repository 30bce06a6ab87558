"""The server report of a real `vexoser run` against the fake center: report.server carries this
machine's own figures (host name, processors, memory, the system drive, the traffic counted on the
loopback interface), the thermal zones through a management fixture, and goes out on time while the
adapter query hangs; the task collect_now answers with a fresh sample; no report reaches the log.

One agent serves the tests of this module; the center asks for a report every 5 seconds."""

import json
import os
import socket
import threading
import time

import pytest

from agent import FIRST_DIAL, AgentRun, enroll, first_report, prepare_link_machine, task_result
from conftest import Machine
from fakecenter import FakeCenter
from waits import poll

pytestmark = pytest.mark.xdist_group("report")

REPORT_INTERVAL = 5

# The members of report.server in the order the center reads them; a report leaves some out.
REPORT_ORDER = """ts boot_at uptime_sec hostname os cpu_model cpu_cores cpu_usage cpu_gops mem_total_gb mem_usage
    disk_total_gb disk_usage disk_read_mbs disk_write_mbs net_up_mbps net_down_mbps temp_cpu temp_board gpu_usage
    temp_gpu gpu_vendor ip gpu_model gpu_driver gpu_extra gpu_pnp nic_model mainboard mainboard_brand bios_version
    bios_date vt_enabled monitor_model mem_brand mem_detail disk_detail resolution refresh_rate netmask gateway mac
    nic_name nic_speed dns dhcp agent_version fingerprint diskless viruri client_pkg_ver client_land""".split()


def in_report_order(payload):
    """The payload's members, known ones only, in the report's order."""
    return list(payload) == [key for key in REPORT_ORDER if key in payload]


def meminfo_gib():
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return (int(line.split()[1]) * 1024) >> 30
    raise AssertionError("no MemTotal")


def loopback_traffic(megabytes):
    """Sends that many megabytes through a TCP connection on 127.0.0.1 and reads them back."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    received = []

    def sink():
        conn, _ = server.accept()
        with conn:
            total = 0
            while chunk := conn.recv(1 << 20):
                total += len(chunk)
            received.append(total)

    reader = threading.Thread(target=sink, daemon=True)
    reader.start()
    block = b"\0" * (1 << 20)
    with socket.create_connection(server.getsockname(), timeout=30) as client:
        for _ in range(megabytes):
            client.sendall(block)
    reader.join(30)
    server.close()
    assert received == [megabytes << 20]


class Reporting:
    def __init__(self, machine, center, run):
        self.machine, self.center, self.run = machine, center, run

    def reports(self):
        return [m["payload"] for m in self.center.messages("report.server")]

    def next_report(self, after, timeout=60):
        """The first report after the first `after` ones."""
        assert poll(lambda: len(self.reports()) > after, timeout), self.run.output[-4000:]
        return self.reports()[after]


@pytest.fixture(scope="module")
def reporting(tmp_path_factory, vexoser_bin, make_identity_bin):
    root = tmp_path_factory.mktemp("report")
    machine = prepare_link_machine(Machine(root, vexoser_bin, make_identity_bin))
    wmi = machine.platform_dir / "wmi"
    (wmi / "MSAcpi_ThermalZoneTemperature.json").write_text(
        '[{"CurrentTemperature": 0}, {"CurrentTemperature": 3232}, {"CurrentTemperature": 3942}]', encoding="utf-8")
    hung = wmi / "Win32_NetworkAdapterConfiguration.json"
    hung.write_text('{"hang": true}', encoding="utf-8")
    center = FakeCenter(root / "center").start()
    center.policy = {"report_interval": REPORT_INTERVAL}
    run = None
    try:
        enroll(machine, center)
        run = AgentRun(machine)
        first_report(center, run)
        yield Reporting(machine, center, run)
    finally:
        hung.write_text("[]", encoding="utf-8")  # lets the hung query's worker end
        if run is not None:
            run.end()
        center.stop()
    assert center.errors == []


def test_the_report_carries_this_machines_figures(reporting):
    first = reporting.next_report(0)
    assert first["agent_version"] == "2.0"
    assert first["fingerprint"]
    assert in_report_order(first), list(first)
    assert first["hostname"] == socket.gethostname()
    assert first["cpu_cores"] == os.cpu_count()
    assert first["cpu_model"] != ""
    assert first["mem_total_gb"] == meminfo_gib()
    assert 0 <= first["mem_usage"] <= 100
    assert first["disk_total_gb"] == os.statvfs("/").f_blocks * os.statvfs("/").f_frsize >> 30
    assert 0 < first["disk_usage"] <= 100
    assert abs(first["ts"] - time.time()) < 120
    with open("/proc/uptime", encoding="ascii") as f:
        uptime = float(f.read().split()[0])
    assert abs(first["uptime_sec"] - uptime) < 120
    assert first["boot_at"] == first["ts"] - first["uptime_sec"]
    assert first["temp_cpu"] == 50            # 0 skipped, 121 °C dropped
    assert first["temp_board"] is None
    assert "gpu_usage" not in first             # this machine has no GPU engine counters
    assert "temp_gpu" not in first              # nor an NVIDIA library
    assert first["net_up_mbps"] == 0 and "disk_read_mbs" not in first   # the first sample lays the baseline
    assert isinstance(first["cpu_gops"], int)
    assert first["viruri"]["pid"] == 0 and first["viruri"]["conns"] is None
    # The adapter query hangs: the identity waited its 4 s and is empty, the report still went out.
    assert (first["mac"], first["gateway"], first["nic_speed"]) == ("", "", "")

    count = len(reporting.reports())
    loopback_traffic(64)
    later = reporting.next_report(count)
    assert "fingerprint" not in later
    assert in_report_order(later), list(later)
    # 64 MiB within about one interval: well above 1 Mbit/s each way on the loopback interface.
    assert later["net_up_mbps"] > 1 and later["net_down_mbps"] > 1, later
    assert later["hostname"] == first["hostname"]


def test_collect_now_answers_with_a_fresh_sample(reporting):
    reporting.center.send_task("C-1", "collect_now", {})
    result = task_result(reporting.center, "C-1", timeout=60)
    assert result is not None, reporting.run.output[-4000:]
    assert result["status"] == "success", result
    out = result["output"]
    assert sorted(out) == ["cpu_usage", "disk_usage", "ip", "mem_usage"]
    assert all(isinstance(out[k], int) and 0 <= out[k] <= 100 for k in ("cpu_usage", "mem_usage", "disk_usage"))
    assert out["disk_usage"] > 0


def test_no_report_reaches_the_log(reporting):
    reporting.next_report(len(reporting.reports()))
    text = reporting.run.output + reporting.machine.log_file.read_text(encoding="utf-8", errors="replace")
    for member in ('"mem_total_gb"', '"viruri"', "mem_total_gb", "cpu_gops"):
        assert member not in text
