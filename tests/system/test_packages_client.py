"""The client program and the task files of a real `vexoser run` against the fake center, with the
packages on a loopback download server: the client program is downloaded, landed on the game disk of
the drive table with its configuration tail and zovurer.ini, announced through remote.log and reported
as client_land; the task file and the pack of the client section are cached in the landing folder's
tasks folder, and the gateway serves the task file at /api/file/<sha> and the pack as one zip archive,
built once in the data directory's clpacks. A pack of Chinese names and of an older tool's code page
936 names is fetched once, lands under the names its manifest lists, and is served with them.

The drive table gives C: (the system drive, little free space) and D: (more free space) in folders of
the test machine, so the landing falls back to D:\\zovurer. One agent serves the tests of this module."""

import hashlib
import http.client
import io
import json
import struct
import zipfile
import zlib

import pytest

from agent import GATEWAY_LISTEN, AgentRun, enroll, first_report, gateway_port, prepare_link_machine
from conftest import Machine
from dlserver import DownloadServer, ok
from fakecenter import FakeCenter
from waits import poll

pytestmark = pytest.mark.xdist_group("packages_client")

START_WAIT = 60
TOKEN = "tok-7"
PROGRAM = b"MZ" + bytes(range(256)) * 64
TASK = b"MZ" + b"task program" * 100
LAN_IP = "192.168.77.10"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def stored_zip(entries):
    """A zip archive of (name, data) pairs, stored without compression. A text name is UTF-8 and
    flagged so; a bytes name is stored as it is without the flag, as older Windows tools write them."""
    out, central = b"", b""
    for name, data in entries:
        raw, flags = (name.encode(), 0x0800) if isinstance(name, str) else (name, 0)
        crc = zlib.crc32(data)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0, 0x21, crc, len(data), len(data), len(raw), 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 0, 0, 0x21, crc, len(data), len(data),
                               len(raw), 0, 0, 0, 0, 0o100644 << 16, len(out)) + raw
        out += header + raw + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end


PACK = stored_zip([("main.exe", b"MZ pack main"), ("lib/a.dll", b"dll bytes")])
# Names as cafés' packs hold them: UTF-8 (Chinese, a character beyond the first plane) and an older
# tool's code page 936 with "\" between folders.
NAMES = {"中文.txt": b"chinese", "emoji \U0001F3AE.txt": b"plane one", "游戏/启动.exe": b"MZ start"}
NAMES_PACK = stored_zip([("中文.txt", NAMES["中文.txt"]), ("emoji \U0001F3AE.txt", NAMES["emoji \U0001F3AE.txt"]),
                         ("游戏\\启动.exe".encode("gbk"), NAMES["游戏/启动.exe"])])


class Packages:
    def __init__(self, machine, center, run, downloads, port):
        self.machine, self.center, self.run, self.downloads, self.port = machine, center, run, downloads, port

    def landing(self):
        return self.machine.root / "drive-d" / "zovurer"

    def stages(self, stage):
        return [m["message"] for m in self.center.messages("remote.log") if m.get("stage") == stage]

    def request(self, path, token=TOKEN):
        status, _, body = self.answer(path, token)
        return status, body

    def answer(self, path, token=TOKEN):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", path, headers={"X-LY-Token": token})
            answer = conn.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            conn.close()


@pytest.fixture(scope="module")
def packages(tmp_path_factory, vexoser_bin, make_identity_bin):
    root = tmp_path_factory.mktemp("packages")
    machine = prepare_link_machine(Machine(root, vexoser_bin, make_identity_bin))
    for letter in "cd":
        (root / f"drive-{letter}").mkdir()
    (machine.platform_dir / "drives.json").write_text(json.dumps({
        "C": {"root": str(root / "drive-c"), "type": "fixed", "total_bytes": 1 << 40, "free_bytes": 1 << 30},
        "D": {"root": str(root / "drive-d"), "type": "fixed", "total_bytes": 1 << 40, "free_bytes": 1 << 36},
    }), encoding="utf-8")
    (machine.platform_dir / "wmi" / "Win32_NetworkAdapterConfiguration.json").write_text(json.dumps([
        {"Index": 1, "Description": "Intel Ethernet", "IPAddress": [LAN_IP], "DefaultIPGateway": ["192.168.77.1"],
         "IPEnabled": True},
    ]), encoding="utf-8")
    machine.env["SystemDrive"] = "C:"
    machine.env["OV_GATEWAY_LISTEN"] = GATEWAY_LISTEN

    downloads = DownloadServer().start()
    downloads.route("/zovurer.exe", ok(PROGRAM))
    downloads.route("/task.exe", ok(TASK))
    downloads.route("/pack.zip", ok(PACK))
    downloads.route("/names.zip", ok(NAMES_PACK))
    center = FakeCenter(root / "center").start()
    center.policy = {
        "report_interval": 5,
        "client": {
            "token": TOKEN,
            "tasks": [
                {"id": 1, "rev": 1, "name": "task", "kind": "exe", "sha": sha(TASK), "size": len(TASK),
                 "url": downloads.url("/task.exe"), "enabled": True},
                {"id": 2, "rev": 1, "name": "pack", "kind": "exe", "sha": sha(PACK), "size": len(PACK),
                 "url": downloads.url("/pack.zip"), "pack": "zip", "entry": "main.exe", "enabled": True},
                {"id": 3, "rev": 1, "name": "names", "kind": "exe", "sha": sha(NAMES_PACK), "size": len(NAMES_PACK),
                 "url": downloads.url("/names.zip"), "pack": "zip", "entry": "游戏\\启动.exe", "enabled": True},
            ],
        },
        "client_pkg": {"version": "3.1.0", "url": downloads.url("/zovurer.exe"), "sha256": sha(PROGRAM).upper(),
                       "size": len(PROGRAM), "delay": 3, "token": "replaced by the client section's"},
    }
    run = None
    try:
        enroll(machine, center)
        run = AgentRun(machine)
        first_report(center, run)
        yield Packages(machine, center, run, downloads, gateway_port(run, START_WAIT))
    finally:
        if run is not None:
            run.end()
        center.stop()
        downloads.stop()
    assert center.errors == []
    assert downloads.errors == []


def test_the_client_program_lands_with_its_tail_and_ini(packages):
    exe = packages.landing() / "zovurer.exe"
    tail = b'VEXOCFG1:{"port":8444,"delay":3,"tok":"tok-7"}'
    assert poll(lambda: exe.exists() and exe.read_bytes() == PROGRAM + tail, 60), packages.run.output[-4000:]
    assert poll(lambda: packages.stages("client_land_ok"), 30)  # announced once the ini is written
    assert (packages.landing() / "zovurer.ini").read_bytes() == f"server={LAN_IP}\r\nport=8444\r\n".encode()
    assert packages.stages("client_download_ok") == ["zovurer 3.1.0 已就绪"]
    assert packages.stages("client_land_ok") == ["zovurer 3.1.0 已落地 D:\\zovurer\\zovurer.exe"]
    # Landed: the staged copy goes (right after the announcement), and the gateway has no package to
    # offer until one is staged again.
    assert poll(lambda: list((packages.machine.data_dir / "zovurer").iterdir()) == [], 30)
    assert packages.request("/api/zovurer") == (404, b"no client package cached yet\n")
    assert [r["path"] for r in packages.downloads.requests].count("/zovurer.exe") == 1


def test_the_report_carries_the_landing(packages):
    assert poll(lambda: packages.stages("client_land_ok"), 60), packages.run.output[-4000:]
    assert poll(lambda: list((packages.machine.data_dir / "zovurer").iterdir()) == [], 30)
    seen = len(packages.center.messages("report.server"))
    want = {"path": "D:\\zovurer\\zovurer.exe", "state": "fallback", "ver": "3.1.0", "gw": f"{LAN_IP}:8444",
            "delay": 3}

    def landed():
        # Reports after the staged copy went: the landing, and no staged version (one sampled just
        # before the deletion may still name it).
        return [m["payload"] for m in packages.center.messages("report.server")[seen:]
                if m["payload"].get("client_land") == want and "client_pkg_ver" not in m["payload"]]

    assert poll(landed, 60), packages.run.output[-4000:]
    staged = {m["payload"]["client_pkg_ver"] for m in packages.center.messages("report.server")
              if "client_pkg_ver" in m["payload"]}
    assert staged <= {"3.1.0"}


def test_the_gateway_serves_the_cached_task_file(packages):
    tasks = packages.landing() / "tasks"
    assert poll(lambda: (tasks / sha(TASK)).exists() and (tasks / sha(PACK) / ".ok").exists(), 60), \
        packages.run.output[-4000:]
    assert (tasks / sha(PACK) / "main.exe").read_bytes() == b"MZ pack main"
    assert json.loads((tasks / sha(PACK) / ".ok").read_text()) == {
        "sha": sha(PACK), "files": [{"p": "main.exe", "s": 12}, {"p": "lib/a.dll", "s": 9}]}
    assert packages.request(f"/api/file/{sha(TASK)}") == (200, TASK)
    assert packages.request(f"/api/file/{sha(TASK)}", token="wrong")[0] == 403
    assert poll(lambda: len(packages.stages("client_taskfile_ok")) == 3, 60), packages.stages("client_taskfile_fail")
    assert sorted(packages.stages("client_taskfile_ok")) == sorted(
        f"任务程序 {sha(data)[:12]} 已缓存" for data in (TASK, PACK, NAMES_PACK))
    status, body = packages.request("/api/cfg?mac=AA-BB-CC-00-00-09&ip=10.1.0.5")
    assert status == 200 and json.loads(body)["task_dir"] == "zovurer\\tasks"


def test_the_gateway_serves_the_cached_pack_as_one_archive(packages):
    pack = packages.landing() / "tasks" / sha(PACK)
    assert poll(lambda: (pack / ".ok").exists(), 60), packages.run.output[-4000:]
    answers = [packages.answer(f"/api/file/{sha(PACK)}") for _ in range(2)]
    for status, headers, body in answers:
        assert status == 200
        assert headers["content-type"] == "application/zip"
        assert headers["x-ly-pack"] == "zip"
        assert headers.get("transfer-encoding") == "chunked" and "content-length" not in headers
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            assert z.testzip() is None
            assert [(i.filename, i.compress_type) for i in z.infolist()] == [
                ("lib/a.dll", zipfile.ZIP_DEFLATED), ("main.exe", zipfile.ZIP_DEFLATED)]
            assert z.read("lib/a.dll") == b"dll bytes" and z.read("main.exe") == b"MZ pack main"
    assert answers[0][2] == answers[1][2]
    assert [p.name for p in (packages.machine.data_dir / "clpacks").iterdir()] == [f"{sha(PACK)}-1.zip"]
    assert packages.run.wait_line("任务程序包已打包", timeout=10), packages.run.output[-4000:]


def test_a_pack_of_chinese_and_older_tool_names_is_fetched_once_and_served(packages):
    pack = packages.landing() / "tasks" / sha(NAMES_PACK)
    assert poll(lambda: (pack / ".ok").exists(), 60), packages.run.output[-4000:]
    assert json.loads((pack / ".ok").read_text(encoding="utf-8")) == {
        "sha": sha(NAMES_PACK), "files": [{"p": name, "s": len(data)} for name, data in NAMES.items()]}
    on_disk = {str(p.relative_to(pack)): p.read_bytes() for p in pack.rglob("*") if p.is_file() and p.name != ".ok"}
    assert on_disk == NAMES
    status, body = packages.request(f"/api/file/{sha(NAMES_PACK)}")
    assert status == 200
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        assert {i.filename: z.read(i) for i in z.infolist()} == NAMES
    # Two more reports, each with a pass of the cache: the ready pack is not fetched again.
    reports = len(packages.center.messages("report.server"))
    assert poll(lambda: len(packages.center.messages("report.server")) >= reports + 2, 60)
    assert [r["path"] for r in packages.downloads.requests].count("/names.zip") == 1
    assert packages.stages("client_taskfile_fail") == []
