"""The installer vexoser-install as a technician runs it: the self-test as a smoke test of the embedding,
the extraction and the wizard's start, with the extracted programs compared byte for byte to the built
ones while an elevated wizard's hand-off marker holds the extraction folder."""

import hashlib
import os
import pathlib
import stat
import subprocess

import pytest

from conftest import _program
from waits import WAIT_LIMIT, wait_until


@pytest.fixture(scope="session")
def installer_bin():
    return _program("apps/vexoser-install/vexoser-install")


@pytest.fixture(scope="session")
def wizard_bin():
    return _program("apps/install-ui/install-ui")


class Setup:
    """The known folders of one technician's machine, all below the test's folder."""

    def __init__(self, root):
        self.local_app_data = root / "LocalAppData"
        self.program_data = root / "ProgramData"
        self.temp = root / "Temp"
        for folder in (self.local_app_data, self.program_data, self.temp):
            folder.mkdir()
        self.extracted = self.local_app_data / "LangyueSetup"
        self.state = self.program_data / "LangyueSetup.state"
        self.result = self.temp / "vexoser-installer-selftest.txt"
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": str(self.local_app_data), "ProgramData": str(self.program_data),
                    "TEMP": str(self.temp), "OV_PLATFORM_DIR": str(root / "platform")})
        env.pop("DISPLAY", None)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.env = env


@pytest.fixture
def setup(tmp_path):
    return Setup(tmp_path)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def test_selftest_extracts_starts_the_wizard_and_cleans_up(setup, installer_bin):
    done = subprocess.run([str(installer_bin), "--selftest"], env=setup.env, capture_output=True,
                          timeout=WAIT_LIMIT, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    result = setup.result.read_text(encoding="utf-8")
    assert result.startswith(f"SELFTEST_OK\n释放目录: {setup.extracted}\n"), result
    assert "SELFTEST_OK" in result.split("\n", 2)[2]
    assert stat.S_IMODE(setup.result.stat().st_mode) == 0o644
    assert not setup.extracted.exists()
    assert (setup.state / "selfdel.txt").read_text(encoding="utf-8") == str(installer_bin)
    assert not (setup.state / "launcher.err.log").exists()


def test_the_extracted_programs_are_the_built_ones_and_wait_for_the_hand_off(setup, installer_bin, wizard_bin,
                                                                             vexoser_bin):
    # An elevated wizard instance still owns the extraction folder: the installer must keep it.
    setup.state.mkdir()
    handoff = setup.state / "elev-handoff"
    handoff.write_bytes(b"")
    agent_size = vexoser_bin.stat().st_size
    wizard_size = wizard_bin.stat().st_size
    proc = subprocess.Popen([str(installer_bin), "--selftest"], env=setup.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        agent = setup.extracted / "vexoser.exe"
        wizard = setup.extracted / "install-ui"

        def written():
            try:
                return agent.stat().st_size == agent_size and wizard.stat().st_size == wizard_size
            except FileNotFoundError:
                return False

        wait_until("both programs extracted", written)
        assert sha256(agent) == sha256(vexoser_bin)
        assert sha256(wizard) == sha256(wizard_bin)
        assert stat.S_IMODE(agent.stat().st_mode) == 0o755
        assert stat.S_IMODE(wizard.stat().st_mode) == 0o755
        assert (setup.extracted / ".installer-staging").read_bytes() == b"1"
        assert proc.poll() is None  # held by the marker
        assert not setup.result.exists()

        handoff.unlink()  # the elevated instance has closed
        assert proc.wait(timeout=WAIT_LIMIT) == 0, proc.stderr.read().decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT_LIMIT)
    assert not setup.extracted.exists()
    assert setup.result.read_text(encoding="utf-8").startswith("SELFTEST_OK\n")


def test_a_folder_held_by_a_running_installer_is_not_wiped(setup, installer_bin):
    # The first installer waits on a hand-off marker; a second one must extract beside it.
    setup.state.mkdir()
    handoff = setup.state / "elev-handoff"
    handoff.write_bytes(b"")
    first = subprocess.Popen([str(installer_bin), "--selftest"], env=setup.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        wait_until("the first installer's folder", lambda: (setup.extracted / ".installer-staging").exists())
        second_env = dict(setup.env)
        second_env["TEMP"] = str(setup.temp / "second")
        pathlib.Path(second_env["TEMP"]).mkdir()
        # The second one would wait on the same marker: it runs in the background too.
        second = subprocess.Popen([str(installer_bin), "--selftest"], env=second_env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            numbered = setup.local_app_data / f"LangyueSetup-{second.pid}"
            wait_until("the second installer's own folder", lambda: (numbered / ".installer-staging").exists())
            assert (setup.extracted / "vexoser.exe").exists()
            handoff.unlink()
            assert second.wait(timeout=WAIT_LIMIT) == 0
        finally:
            if second.poll() is None:
                second.kill()
                second.wait(timeout=WAIT_LIMIT)
        assert first.wait(timeout=WAIT_LIMIT) == 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait(timeout=WAIT_LIMIT)
    assert sorted(os.listdir(setup.local_app_data)) == []
