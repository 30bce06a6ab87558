"""Client PCs that leave a download early, as a PC that reboots, is switched off or whose user cancels does:
a real `vexoser run` serves a cached file and a cached task pack (with a Chinese file name, as a café's packs
have), PCs reset or close their connections after the first 100,000 bytes, and the agent serves on: the next PC gets the whole file and the whole pack, and the center link
stays up.

The cached file and the pack folder lie in the agent's task folder before it starts, named by the policy's client
tasks, so the task-file cache finds them ready and keeps them."""

import hashlib
import http.client
import io
import json
import random
import socket
import struct
import zipfile

import pytest

from agent import GATEWAY_LISTEN, AgentRun, enroll, first_report, gateway_port, prepare_link_machine
from conftest import Machine
from fakecenter import FakeCenter

START_WAIT = 60
TOKEN = "tok-dl"
TAKEN = 100_000           # bytes a PC reads before it leaves
LEAVES = 5                # early leaves of each answer
UNREACHABLE = "http://127.0.0.1:9/never"   # never asked: the cached copies are ready
_bytes = random.Random(40).randbytes
FILE = b"MZ" + _bytes(16 << 20)
PACK_FILES = {"main.exe": b"MZ" + _bytes(4 << 20), "lib/data.bin": _bytes(6 << 20), "lib/地图资源.pak": _bytes(6 << 20)}
FILE_SHA = hashlib.sha256(FILE).hexdigest()
PACK_SHA = hashlib.sha256(b"the pack's download").hexdigest()


def lay_task_folder(folder):
    folder.mkdir(parents=True)
    (folder / FILE_SHA).write_bytes(FILE)
    pack = folder / PACK_SHA
    for name, data in PACK_FILES.items():
        (pack / name).parent.mkdir(parents=True, exist_ok=True)
        (pack / name).write_bytes(data)
    manifest = {"sha": PACK_SHA, "files": [{"p": name, "s": len(data)} for name, data in PACK_FILES.items()]}
    (pack / ".ok").write_text(json.dumps(manifest), encoding="utf-8")


@pytest.fixture(scope="module")
def served(tmp_path_factory, vexoser_bin, make_identity_bin):
    root = tmp_path_factory.mktemp("downloads")
    machine = prepare_link_machine(Machine(root, vexoser_bin, make_identity_bin))
    machine.env["OV_GATEWAY_LISTEN"] = GATEWAY_LISTEN
    center = FakeCenter(root / "center").start()
    center.policy = {"report_interval": 30, "client": {"token": TOKEN, "tasks": [
        {"id": 1, "rev": 1, "name": "file", "kind": "exe", "sha": FILE_SHA, "size": len(FILE), "url": UNREACHABLE,
         "enabled": True},
        {"id": 2, "rev": 1, "name": "pack", "kind": "exe", "sha": PACK_SHA, "url": UNREACHABLE, "pack": "zip",
         "entry": "main.exe", "enabled": True},
    ]}}
    run = None
    try:
        enroll(machine, center)
        lay_task_folder(machine.data_dir / "clfiles")
        run = AgentRun(machine)
        first_report(center, run)
        yield run, center, gateway_port(run, START_WAIT)
    finally:
        if run is not None:
            run.end()
        center.stop()
    assert center.errors == []


def leave_early(port, path, how):
    """Reads the head and the first TAKEN bytes of the answer, then leaves: "reset" resets the connection, as a PC
    that reboots mid-download; "close" closes it, as a program that quits (its system sends a FIN, or a reset for
    what is left unread). The bytes it got."""
    pc = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        pc.sendall(f"GET {path} HTTP/1.1\r\nHost: pc\r\nX-LY-Token: {TOKEN}\r\n\r\n".encode())
        got = 0
        while got < TAKEN:
            chunk = pc.recv(65536)
            if not chunk:
                break
            got += len(chunk)
        if how == "reset":
            pc.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return got
    finally:
        pc.close()


def download(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", path, headers={"X-LY-Token": TOKEN})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


@pytest.mark.parametrize("how", ["reset", "close"])
@pytest.mark.parametrize("path", [f"/api/file/{FILE_SHA}", f"/api/file/{PACK_SHA}"], ids=["file", "pack"])
def test_pcs_that_leave_a_download_early_end_only_their_own_answer(served, path, how):
    run, center, port = served
    for _ in range(LEAVES):
        assert leave_early(port, path, how) >= TAKEN, run.output[-4000:]
    status, body = download(port, path)
    assert status == 200, body[:200]
    if path.endswith(FILE_SHA):
        assert hashlib.sha256(body).hexdigest() == FILE_SHA
    else:
        with zipfile.ZipFile(io.BytesIO(body)) as archive:
            assert {name: archive.read(name) for name in archive.namelist()} == PACK_FILES
    assert run.process.poll() is None, run.output[-4000:]
    # The link is still the first one: the agent never ended, so it never dialled again.
    assert len(center.messages("hello")) == 1, run.output[-4000:]
