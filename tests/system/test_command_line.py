"""The command line as the operator sees it: version, usage, dispatch and flag errors."""

import re

from conftest import SOURCE_DIR

USAGE = (SOURCE_DIR / "tests/vexoser/usage.golden").read_text(encoding="utf-8")
VERSION_LINE = re.compile(r"ov-agent 2\.0( \([^()\s]+\))?  windows/amd64  endpoint=https://[^\s/]+:8443\n")


def test_version_words_print_one_line(machine):
    outputs = set()
    for word in ("version", "-v", "-V", "--version", "VERSION"):
        done = machine.run(word)
        assert done.returncode == 0, word
        assert VERSION_LINE.fullmatch(done.stdout), done.stdout
        assert done.stderr == ""
        outputs.add(done.stdout)
    assert len(outputs) == 1


def test_usage_without_a_command_and_for_unknown_words(machine):
    for args in ((), ("help",), ("frobnicate", "--x")):
        done = machine.run(*args)
        assert done.returncode == 0, args
        assert done.stdout == USAGE
        assert done.stderr == ""
    assert len(USAGE.splitlines()) == 26


def test_enroll_in_capitals_with_a_bad_flag(machine):
    done = machine.run("ENROLL", "--bogus", "590431")
    assert done.returncode == 2
    assert done.stdout == ""
    assert "flag provided but not defined: -bogus" in done.stderr
    assert "中心接入地址" in done.stderr


def test_enroll_without_a_code_is_a_usage_error(machine):
    assert machine.run("enroll", "--yes").returncode == 2
    assert machine.run("enroll-check").returncode == 2


def test_a_service_start_without_identity_logs_and_ends_with_code_1(machine):
    env = dict(machine.env, OV_SERVICE_NAME="OvAgent")
    done = machine.run("status", env=env)
    assert done.returncode == 1
    assert done.stdout == ""
    assert "[ERROR] 服务启动失败：无有效身份" in machine.log_file.read_text(encoding="utf-8")
