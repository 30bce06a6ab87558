"""enroll and enroll-check against the fake center: the JSON line of the check, the console dialogue of
enroll with its exit codes, the identity it leaves and the service it registers and starts."""

import json
import os
import pathlib
import re
import signal
import socket

import pytest

from fakecenter import AGENT_UID, BLOCKED_REASON, CAFE_ADDRESS, ENROLL_PATH, VERIFY_PATH
from loopback import ClosedPort
from waits import poll

CODE = "590431"
BOARD_UUID = "4C4C4544-0042-3510-8052-B4C04F4E3132"

STEP1 = "[1/5] 校验运行环境 … 完成（管理员权限）"
STEP2 = "[2/5] 核对安装码归属 … 完成"
STEP3 = "[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）"
STEP4 = f"[4/5] 向中心申请证书 … 完成（设备号 {AGENT_UID}）"
SUMMARY = ["", "接入完成。", "  门店    #1001 测试网吧", "  设备    【服务器】游戏主服务器", f"  设备号  {AGENT_UID}"]
NOT_CONSUMED = "安装码未消耗，问题解决后可用同一安装码重试。"
COMMON_CAUSES = "常见原因：本机无法访问接入端口（防火墙/安全组/端口映射）；或安装码已过期。"


def check_line(**fields):
    """The enroll-check line with the given members (the rest false or empty), keys in their order."""
    record = {"ok": False, "cafe_name": "", "server_type": "", "server_type_label": "", "note": "",
              "expires_at": "", "blocked": False, "blocked_reason": "", "rejected": False, "error": ""}
    record.update(fields)
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"


def console(stdout):
    return stdout.split("\n")


@pytest.fixture
def agent(machine):
    """A machine with a fixed hardware fingerprint, whose service stand-in restarts quickly; the service
    is removed at the end."""
    machine.env["OV_PLATFORM_TIME_SCALE"] = "0.01"
    wmi = machine.platform_dir / "wmi"
    wmi.mkdir()
    (wmi / "Win32_ComputerSystemProduct.json").write_text(f'[{{"UUID": "{BOARD_UUID}"}}]', encoding="utf-8")
    (wmi / "Win32_BaseBoard.json").write_text('[{"SerialNumber": "BSN-0001"}]', encoding="utf-8")
    yield machine
    if machine.run("uninstall", input="").returncode != 0:
        _end_left_over_service(machine)


def _end_left_over_service(machine):
    """Ends, by their recorded ids, this machine's service processes that uninstall left running."""
    status = machine.platform_dir / "services" / "OvAgent.status.json"
    try:
        recorded = json.loads(status.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return
    marker = f"OV_PLATFORM_DIR={machine.platform_dir}".encode()
    for key in ("pid", "supervisor_pid"):
        pid = recorded.get(key)
        if not isinstance(pid, int) or pid <= 0:
            continue
        try:
            if marker not in pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                continue  # not ours (the id was reused)
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


@pytest.fixture
def center_args(fake_center):
    return ["--endpoint", fake_center.endpoint, "--ca", str(fake_center.ca_path)]


def not_elevated(machine):
    (machine.platform_dir / "elevation.json").write_text(
        '{"elevated": false, "can_manage_services": false}', encoding="utf-8")


# ---- enroll-check ---------------------------------------------------------------------------------

def test_check_of_a_valid_code(agent, fake_center, center_args):
    done = agent.run("enroll-check", *center_args, CODE, input="")
    assert done.returncode == 0, done.stdout
    expires = fake_center.code_expires_at.strftime("%Y-%m-%d %H:%M")  # the center's own zone
    assert done.stdout == check_line(ok=True, cafe_name="测试网吧", server_type="game_main",
                                     server_type_label="游戏主服务器", expires_at=expires)
    assert done.stderr == ""
    assert [r["json"] for r in fake_center.requests_to(VERIFY_PATH)] == [{"code": CODE}]
    assert not agent.data_dir.exists()  # read-only: no log, no identity


@pytest.mark.parametrize("mode, code, want, exit_code", [
    ("blocked", CODE, dict(cafe_name="测试网吧", server_type_label="游戏主服务器", blocked=True,
                           blocked_reason=BLOCKED_REASON, rejected=True), 1),
    ("ok", "111111", dict(rejected=True, error="安装码无效或已被使用"), 1),
    ("reject403_empty", CODE, dict(rejected=True, error="HTTP 403"), 1),
    ("nonjson502", CODE, dict(error="中心返回格式异常（HTTP 502）"), 1),
])
def test_check_failures(agent, fake_center, center_args, mode, code, want, exit_code):
    fake_center.verify_mode = mode
    done = agent.run("enroll-check", *center_args, code, input="")
    assert done.returncode == exit_code
    assert done.stdout == check_line(**want)


def test_check_of_a_malformed_code_asks_nobody(agent, fake_center, center_args):
    for code in ("59043", "５９０４３１"):
        done = agent.run("enroll-check", *center_args, code, input="")
        assert done.returncode == 2
        assert done.stdout == check_line(error="安装码格式不对（应为 6 位数字）")
    assert fake_center.requests == []


def test_check_with_an_unknown_flag_prints_no_line(agent, center_args):
    done = agent.run("enroll-check", "--bogus", *center_args, CODE, input="")
    assert done.returncode == 2
    assert done.stdout == ""
    assert "flag provided but not defined: -bogus" in done.stderr


# ---- enroll ---------------------------------------------------------------------------------------

def test_enroll_with_yes_registers_and_starts_the_service(agent, fake_center, center_args):
    done = agent.run("enroll", CODE, *center_args, "--yes", input="")
    assert done.returncode == 0, done.stdout
    assert console(done.stdout) == [STEP1, STEP2, STEP3, STEP4, "[5/5] 注册并启动 Windows 服务 … 完成（已启动）",
                                    *SUMMARY, ""]
    assert fake_center.consumed == {CODE}
    sent = fake_center.requests_to(ENROLL_PATH)[0]
    assert sent["headers"]["User-Agent"] == "ov-agent/2.0"
    body = sent["json"]
    assert {k: body[k] for k in ("code", "kind", "os", "agent_version", "hostname")} == {
        "code": CODE, "kind": "server", "os": "windows/amd64", "agent_version": "2.0",
        "hostname": socket.gethostname()}
    assert re.fullmatch(r"[0-9a-f]{64}", body["fingerprint"]), body["fingerprint"]
    assert "probe" not in body

    status = _settled_status(agent)
    assert status.returncode == 0, status.stdout
    lines = status.stdout.split("\n")
    assert lines[0] == "服务状态   运行中", status.stdout
    assert f"设备号     {AGENT_UID}" in lines
    assert "门店       #1001 测试网吧" in lines
    assert f"接入地址   {fake_center.endpoint}" in lines


def _settled_status(machine):
    """status once the service has left the start-pending state (it reports running on its own thread);
    the last one when it never does."""
    latest = []

    def settled():
        latest[:] = [machine.run("status", input="")]
        return not latest[0].stdout.startswith("服务状态   正在启动")

    poll(settled)
    return latest[0]


def test_enroll_without_service(agent, fake_center, center_args):
    done = agent.run("enroll", "-y", "--no-service", *center_args, CODE, input="")
    assert done.returncode == 0, done.stdout
    assert console(done.stdout) == [STEP1, STEP2, STEP3, STEP4,
                                    "[5/5] 注册并启动 Windows 服务 … 完成（已跳过（--no-service））", *SUMMARY, ""]
    status = agent.run("status", input="")
    assert status.returncode == 0, status.stdout
    assert status.stdout.startswith(f"服务状态   未安装\n设备号     {AGENT_UID}\n")


def test_enroll_not_elevated(agent, fake_center, center_args):
    not_elevated(agent)
    done = agent.run("enroll", CODE, "--yes", *center_args, input="")
    assert done.returncode == 3
    assert done.stdout == (
        "[1/5] 校验运行环境 …  ! 需要以管理员身份运行（要注册 Windows 服务）\n"
        "    权限探测：令牌提权=false，可管理服务=false\n"
        "    请右键「以管理员身份运行」PowerShell / CMD 后重试\n")
    assert fake_center.requests == []

    # Without the service the ordinary rights are enough.
    plain = agent.run("enroll", CODE, "--yes", "--no-service", *center_args, input="")
    assert plain.returncode == 0, plain.stdout
    assert console(plain.stdout)[0] == "[1/5] 校验运行环境 … 完成（普通权限（--no-service））"


def confirmation_box(fake_center):
    expires = fake_center.code_expires_at.astimezone().strftime("%Y-%m-%d %H:%M")  # local time
    return ["", "  ┌" + "─" * 46, "  │ 这枚安装码对应：", "  │   网吧      测试网吧", f"  │   地址      {CAFE_ADDRESS}",
            "  │   设备      【服务器】游戏主服务器", f"  │   有效期至  {expires}", "  └" + "─" * 46]


PROMPT = "  确认是这家店的这台机器？输入 y 回车继续（直接回车 = 取消）："


def test_enroll_confirmed_with_y(agent, fake_center, center_args):
    done = agent.run("enroll", *center_args, CODE, "--no-service", input="y\n")
    assert done.returncode == 0, done.stdout
    lines = console(done.stdout)
    assert lines[:2] == [STEP1, STEP2]
    assert lines[2:10] == confirmation_box(fake_center)
    assert lines[10] == PROMPT + STEP3
    assert fake_center.consumed == {CODE}


CANCELLED = "已取消，安装码未消耗，仍可继续使用。"


@pytest.mark.parametrize("answer, tail", [
    # The operator's line feed ends the prompt's line on a terminal; here the empty line does.
    ("\n", [PROMPT, CANCELLED, ""]),
    ("no\n", [PROMPT, CANCELLED, ""]),
    ("", [PROMPT, "  未读到输入，已取消（安装码未消耗）。",
          "  无人值守安装可加 --yes 跳过确认：ov-agent enroll <安装码> --yes", "", CANCELLED, ""]),
])
def test_enroll_not_confirmed(agent, fake_center, center_args, answer, tail):
    done = agent.run("enroll", *center_args, CODE, input=answer)
    assert done.returncode == 4
    lines = console(done.stdout)
    assert lines[:2] == [STEP1, STEP2]
    assert lines[2:10] == confirmation_box(fake_center)
    assert lines[10:] == tail
    assert fake_center.requests_to(ENROLL_PATH) == []
    assert not (agent.data_dir / "identity.json").exists()


def test_enroll_refused_by_the_center(agent, fake_center, center_args):
    fake_center.enroll_mode = "reject403"
    done = agent.run("enroll", CODE, "--yes", *center_args, input="")
    assert done.returncode == 1
    assert console(done.stdout) == [STEP1, STEP2, STEP3, "[4/5] 向中心申请证书 …  失败", "  × 安装码无效或已被使用", "",
                                    NOT_CONSUMED, "如无法自行处理，请联系平台管理员。", ""]
    assert not (agent.data_dir / "identity.json").exists()


def test_enroll_against_a_closed_port(agent, fake_center):
    with ClosedPort() as port:
        endpoint = f"https://127.0.0.1:{port}"
        done = agent.run("enroll", CODE, "--yes", "--endpoint", endpoint, "--ca", str(fake_center.ca_path),
                         input="")
    assert done.returncode == 1
    assert console(done.stdout) == [
        STEP1, "[2/5] 核对安装码归属 …  失败",
        f"  × 无法连接 {endpoint}（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口", "", COMMON_CAUSES, ""]


def test_enroll_against_a_center_of_an_unknown_ca(agent, fake_center, center_args):
    fake_center.start(unknown_ca=True)
    done = agent.run("enroll", CODE, "--yes", "--endpoint", fake_center.endpoint, "--ca", str(fake_center.ca_path),
                     input="")
    assert done.returncode == 1
    lines = console(done.stdout)
    assert lines[1] == "[2/5] 核对安装码归属 …  失败"
    assert lines[2] == (f"  × 中心证书校验失败（{fake_center.endpoint}）。若中心使用自签证书，请用 --ca 指定根证书；"
                        "否则检查本机系统时间是否正确")
    assert lines[3:] == ["", COMMON_CAUSES, ""]


def test_enroll_with_a_ca_file_without_a_certificate(agent, fake_center, tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_text("no certificate here\n", encoding="utf-8")
    done = agent.run("enroll", CODE, "--yes", "--endpoint", fake_center.endpoint, "--ca", str(empty), input="")
    assert done.returncode == 1
    lines = console(done.stdout)
    assert lines[1] == "[2/5] 核对安装码归属 …  失败"
    assert lines[2].startswith("  × ") and "根证书文件内容无效" in lines[2], lines[2]
    assert fake_center.requests == []


def test_enroll_replaces_an_existing_identity(agent, fake_center, center_args):
    agent.enroll(agent_uid="AG-OLD", cafe_id=7, cafe_name="旧店", days=100)
    done = agent.run("enroll", CODE, "--yes", "--no-service", *center_args, input="")
    assert done.returncode == 0, done.stdout
    lines = console(done.stdout)
    assert lines[0] == "提示：本机已有设备身份，本次接入将替换旧身份。"
    assert lines[1:6] == [STEP1, STEP2, STEP3, STEP4, "[5/5] 注册并启动 Windows 服务 … 完成（已跳过（--no-service））"]
    status = agent.run("status", input="")
    assert status.returncode == 0, status.stdout
    assert f"设备号     {AGENT_UID}" in status.stdout.split("\n")
