"""Fixtures of the system tests: the built programs and a fresh machine (data directory and platform
folder) per test. The build folder comes from OV_BUILD_DIR."""

import os
import pathlib
import re
import subprocess

import pytest

from fakecenter import FakeCenter

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    # Known to pytest-xdist; declared here too, so that a run without it does not warn.
    config.addinivalue_line("markers", "xdist_group(name): tests that run on one worker")


def _build_dir():
    value = os.environ.get("OV_BUILD_DIR", "")
    if not value:
        pytest.fail("OV_BUILD_DIR must name the build folder", pytrace=False)
    return pathlib.Path(value)


def _program(relative):
    path = _build_dir() / relative
    if not path.is_file():
        pytest.fail(f"{path} is not built", pytrace=False)
    return path


@pytest.fixture(scope="session")
def vexoser_bin():
    return _program("apps/vexoser/vexoser")


@pytest.fixture(scope="session")
def make_identity_bin():
    return _program("tests/tools/ov_make_identity")


def human_size(n):
    """The size text of the status report."""
    if n > 1048575:
        return f"{n / 1048576:.1f} MB"
    if n < 1024:
        return f"{n} B"
    return f"{n / 1024:.1f} KB"


BASE64_LINE = re.compile(r"^[A-Za-z0-9+/]+={0,2}$")


class Machine:
    """One machine: its own data directory and platform folder, and the programs run against them."""

    def __init__(self, root, vexoser, make_identity):
        self.root = root
        self.data_dir = root / "data"
        self.platform_dir = root / "platform"
        self.platform_dir.mkdir()
        self.vexoser = vexoser
        self.make_identity_bin = make_identity
        env = dict(os.environ)
        for name in ("OV_SERVICE_NAME", "ProgramData"):
            env.pop(name, None)
        env["OV_AGENT_DATA_DIR"] = str(self.data_dir)
        env["OV_PLATFORM_DIR"] = str(self.platform_dir)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.env = env

    @property
    def log_file(self):
        return self.data_dir / "vexoser.log"

    def run(self, *args, env=None, timeout=60, input=None):  # noqa: A002 - subprocess's name
        """Runs vexoser with the arguments; stdout and stderr as text. input: the text of standard input
        ("" gives an empty, closed input); None leaves it inherited."""
        return subprocess.run(
            [str(self.vexoser), *args],
            env=env or self.env,
            input=input,
            capture_output=True,
            encoding="utf-8",
            timeout=timeout,
            check=False,
        )

    def enroll(self, data_dir=None, **fields):
        """Writes an identity (ov_make_identity); returns its expires_at text."""
        env = dict(self.env)
        if data_dir is not None:
            env["OV_AGENT_DATA_DIR"] = str(data_dir)
        args = [str(self.make_identity_bin)]
        for key, value in fields.items():
            args += ["--" + key.replace("_", "-"), str(value)]
        done = subprocess.run(args, env=env, capture_output=True, encoding="utf-8", timeout=60, check=False)
        assert done.returncode == 0, done.stderr
        match = re.fullmatch(r"expires_at=(\S+)\n", done.stdout)
        assert match, done.stdout
        return match.group(1)

    def register_service(self, entry):
        """Registers OvAgent with the stand-in service manager (the raw text of its entry)."""
        services = self.platform_dir / "services"
        services.mkdir(exist_ok=True)
        (services / "OvAgent.json").write_text(entry, encoding="utf-8")


@pytest.fixture
def machine(tmp_path, vexoser_bin, make_identity_bin):
    return Machine(tmp_path, vexoser_bin, make_identity_bin)


@pytest.fixture
def fake_center(tmp_path):
    """The fake operations center, serving for one test (TLS 1.3, certificate from its own CA in
    .ca_path). For other TLS settings call .start(tls_max=..., unknown_ca=...) again: it restarts on a
    new port. A fault of the fake itself fails the test."""
    center = FakeCenter(tmp_path / "center").start()
    yield center
    center.stop()
    assert center.errors == [], "the fake center failed:\n" + "\n".join(center.errors)


PROXY_HOSTS = {"center.test": "127.0.0.1"}


@pytest.fixture
def connect_proxy():
    """An HTTP CONNECT proxy on 127.0.0.1 that resolves "center.test" (a name only it knows) to
    127.0.0.1; .url for HTTPS_PROXY, .requests for the CONNECT lines. A fault of the proxy fails the test."""
    from connect_proxy import ConnectProxy
    proxy = ConnectProxy(PROXY_HOSTS).start()
    yield proxy
    proxy.stop()
    assert proxy.errors == [], "the CONNECT proxy failed:\n" + "\n".join(proxy.errors)


@pytest.fixture
def link_machine(machine):
    """A machine with a fixed hardware fingerprint and no proxy settings of the host."""
    from agent import prepare_link_machine
    return prepare_link_machine(machine)


@pytest.fixture
def start_run(link_machine):
    """Starts `vexoser run` on the machine (env: another environment); every run is ended at the end."""
    from agent import AgentRun
    runs = []

    def start(env=None):
        run = AgentRun(link_machine, env)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.end()
