"""The status self-check against real files: identity, log (plain and sealed) and service registry."""

from conftest import BASE64_LINE, human_size

NOT_ENROLLED = (
    "设备身份   未接入（设备尚未接入，请使用安装码执行 enroll）\n"
    "\n"
    "首次接入请执行：ov-agent enroll <安装码>\n"
)

RENEWAL_NOTICE = (
    "\n"
    "注意：证书剩余不足 15 天，服务运行中会自动续期。\n"
    "      若长期未续上（超过 30 天仍无变化），多为服务未运行或本机连不上中心。\n"
)

LOG_LINES = [
    "2025-03-01 08:00:00.000 [INFO] ov-agent 启动（前台） agent_uid=AG-7 version=2.0",
    "2025-03-01 08:00:01.000 [INFO] 已连接中心 session=1",
    "2025-03-01 08:01:00.000 [WARN] 上报失败 err=timeout",
    "2025-03-01 08:02:00.000 [ERROR] 检测规则无效 id=3",
    "2025-03-01 08:03:00.000 [WARN] 连接断开，5s 后重连 err=EOF",
    "",
    "2025-03-01 08:04:00.000 [INFO] 已连接中心 session=2",
    "2025-03-01 08:05:00.000 [ERROR] 磁盘空间不足 drive=D",
    "2025-03-01 08:06:00.000 [INFO] 上报完成",
]


def test_fresh_machine_is_not_enrolled(machine):
    done = machine.run("status")
    assert done.returncode == 1
    assert done.stdout == "服务状态   未安装\n" + NOT_ENROLLED
    assert done.stderr == ""


def test_enrolled_machine_report_and_sealed_log(machine):
    expires = machine.enroll(agent_uid="AG-7", cafe_id=42, cafe_name="星河网咖", server_type="billing",
                             endpoint="https://127.0.0.1:8443", fingerprint="0123456789abcdef" * 4, days=10)
    machine.log_file.write_text("\n".join(LOG_LINES) + "\n", encoding="utf-8")

    def expected():
        size = human_size(machine.log_file.stat().st_size)
        return (
            "服务状态   未安装\n"
            "设备号     AG-7\n"
            "门店       #42 星河网咖\n"
            "设备类型   【服务器】计费服务器\n"
            "接入地址   https://127.0.0.1:8443\n"
            f"证书到期   {expires[:10]}（剩余 10 天）\n"
            "硬件指纹   0123456789abcdef…\n"
            f"数据目录   {machine.data_dir}\n"
            f"日志文件   {machine.log_file}（{size}）\n"
            "最近连接   2025-03-01 08:04:00.000 [INFO] 已连接中心 session=2\n"
            "最近异常\n"
            "           2025-03-01 08:05:00.000 [ERROR] 磁盘空间不足 drive=D\n"
            "           2025-03-01 08:03:00.000 [WARN] 连接断开，5s 后重连 err=EOF\n"
            "           2025-03-01 08:02:00.000 [ERROR] 检测规则无效 id=3\n" + RENEWAL_NOTICE
        )

    first = machine.run("status")
    assert first.returncode == 0, first.stdout
    assert first.stdout == expected()

    # Opening the log with the identity's passphrase sealed it in place; empty lines stay empty.
    stored = machine.log_file.read_text(encoding="utf-8").split("\n")
    assert stored[-1] == ""
    stored = stored[:-1]
    assert len(stored) == len(LOG_LINES)
    for plain, line in zip(LOG_LINES, stored):
        if plain:
            assert BASE64_LINE.match(line), line
        else:
            assert line == ""

    second = machine.run("status")
    assert second.returncode == 0
    assert second.stdout == first.stdout


def test_quiet_log_and_a_running_service(machine):
    machine.enroll(cafe_id=9, cafe_name="", server_type="", days=200)
    machine.log_file.write_text("2025-03-01 08:00:00.000 [INFO] 上报完成\n", encoding="utf-8")
    machine.register_service('{"state": "running"}')
    done = machine.run("status")
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert lines[0] == "服务状态   运行中"
    assert "门店       #9" in lines
    assert "设备类型   【服务器】服务器" in lines
    assert "最近连接" not in done.stdout
    assert lines[-1] == "最近异常   （无）"
    assert "注意" not in done.stdout


def test_service_query_failure_is_reported_and_the_report_goes_on(machine):
    machine.enroll(days=30)
    machine.register_service("{not json")
    done = machine.run("status")
    assert done.returncode == 0
    assert done.stdout.startswith("服务状态   查询失败（")
    assert "设备号     AG-TEST-0001\n" in done.stdout


def test_corrupted_identity_names_the_cause(machine):
    machine.enroll(days=30)
    (machine.data_dir / "identity.json").write_text("{broken", encoding="utf-8")
    done = machine.run("status")
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines[0] == "服务状态   未安装"
    assert lines[1].startswith("设备身份   未接入（身份文件损坏：")
    assert lines[1].endswith("）")
    assert lines[2:] == ["", "首次接入请执行：ov-agent enroll <安装码>"]


def test_a_legacy_data_folder_is_lifted_before_the_command(machine):
    legacy = machine.data_dir / "ov-agent"
    legacy.mkdir(parents=True)
    machine.enroll(data_dir=legacy, agent_uid="AG-LEGACY", days=60)
    (legacy / "lock.json").write_text("{}", encoding="utf-8")

    done = machine.run("status")
    assert done.returncode == 0, done.stdout
    assert "设备号     AG-LEGACY\n" in done.stdout
    for name in ("identity.json", "identity.key.enc", "lock.json"):
        copied = machine.data_dir / name
        assert copied.read_bytes() == (legacy / name).read_bytes()
        assert copied.stat().st_mode & 0o777 == 0o600
    # The lift's plain line was written before the log was opened and is now sealed: status reads it
    # back as the only line, which holds neither a connection word nor a level.
    stored = machine.log_file.read_text(encoding="utf-8").splitlines()
    assert len(stored) == 1 and BASE64_LINE.match(stored[0]), stored
    assert done.stdout.endswith("最近异常   （无）\n")
