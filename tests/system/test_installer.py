"""The installer vexoser-install as a technician runs it: the self-test as a smoke test of the embedding,
the extraction and the wizard's start, with the extracted programs compared byte for byte to the shipped
ones (the built programs, or in a release build their copies without debug information and static
symbol table) while an elevated wizard's hand-off marker holds the extraction folder."""

import hashlib
import json
import os
import pathlib
import stat
import subprocess

import pytest

from conftest import _build_dir, _program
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


def wizard_log_tail(setup):
    """The last lines of the wizard's log in the state folder, for a failed wait."""
    log = setup.state / "install-ui.log"
    return log.read_text(encoding="utf-8", errors="replace")[-1500:] if log.exists() else ""


@pytest.fixture
def setup(tmp_path):
    return Setup(tmp_path)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def build_type():
    for line in (_build_dir() / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1]
    return ""


def shipped(built):
    """The file the installer carries for a built program: in a release build its stripped copy."""
    return _program(f"apps/shipped/{built.name}") if build_type() == "Release" else built


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, encoding="utf-8", check=True).stdout


def section_names(path):
    names = []
    for line in readelf("-S", str(path)).splitlines():
        if line.lstrip().startswith("[") and "]" in line:
            fields = line.split("]", 1)[1].split()
            if fields:
                names.append(fields[0])
    return names


def dynamic_symbols(path):
    """The dynamic symbol table's entries (value, size, type, binding, name), without the numbering."""
    return sorted(line.split(":", 1)[1].split() for line in readelf("--dyn-syms", str(path)).splitlines()
                  if ":" in line and line.split(":", 1)[0].strip().isdigit())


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


def test_the_extracted_programs_are_the_shipped_ones_and_wait_for_the_hand_off(setup, installer_bin, wizard_bin,
                                                                               vexoser_bin):
    # An elevated wizard instance still owns the extraction folder: the installer must keep it.
    setup.state.mkdir()
    handoff = setup.state / "elev-handoff"
    handoff.write_bytes(b"")
    shipped_agent, shipped_wizard = shipped(vexoser_bin), shipped(wizard_bin)
    agent_size = shipped_agent.stat().st_size
    wizard_size = shipped_wizard.stat().st_size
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
        assert sha256(agent) == sha256(shipped_agent)
        assert sha256(wizard) == sha256(shipped_wizard)
        # The wizard checks the agent it came with against the SHA-256 it carries.
        assert sha256(agent).encode() in wizard.read_bytes()
        if build_type() == "Release":
            # Without debug information and static symbol table; the dynamic symbols, of which the
            # stack texts of a crash are made, are the built program's.
            for extracted, built in ((agent, vexoser_bin), (wizard, wizard_bin)):
                names = section_names(extracted)
                assert ".dynsym" in names and ".symtab" not in names, names
                assert not [n for n in names if n.startswith(".debug")], names
                assert dynamic_symbols(extracted) == dynamic_symbols(built)
            assert installer_bin.stat().st_size < 7_500_000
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


# ---- End to end on a real display ------------------------------------------------------------------

WIZARD_TITLE = "朗月网吧服务器端 - 安装向导 v0.0-dev"  # the build tag of a test build
# Places in the wizard's window (its client area, 620 x 540).
CODE_BOX = (256, 124)
VERIFY_BUTTON = (507, 123)
INSTALL_BUTTON = (477, 456)
CAFE_PANEL = (24, 156, 582, 252)
CAFE_BLUE = "f0f8ff"          # 240, 248, 255
STATUS_LINE = (24, 258, 582, 282)
SUCCESS_GREEN = "28a745"      # 40, 167, 69
WINDOW_WAIT = 90              # seconds: the sanitizer build of the wizard starts slowly


class WizardScreen:
    """The display as the technician sees it: the wizard's window, clicks, typing, screenshots."""

    def __init__(self, name, shots):
        self.env = dict(os.environ, DISPLAY=name)
        self.env.pop("XAUTHORITY", None)
        self.tool = _program("tests/tools/ov_xshot")
        self.shots = shots

    def _xshot(self, *args):
        return subprocess.run([str(self.tool), *args], env=self.env, capture_output=True, encoding="utf-8",
                              timeout=30, check=False)

    def state(self):
        """The display's state, for a failed wait."""
        from test_lock import display_state
        return display_state(self.env["DISPLAY"])

    def window(self):
        done = self._xshot("find", WIZARD_TITLE)
        return tuple(int(v) for v in done.stdout.split()) if done.returncode == 0 else None

    def count(self, origin, rect, colour):
        x, y = origin[:2]
        done = self._xshot("count", f"{x + rect[0]},{y + rect[1]},{x + rect[2]},{y + rect[3]}", colour)
        return int(done.stdout) if done.returncode == 0 else 0

    def click(self, origin, point):
        subprocess.run(["xdotool", "mousemove", str(origin[0] + point[0]), str(origin[1] + point[1]), "click", "1"],
                       env=self.env, check=True, timeout=30)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "40", text], env=self.env, check=True, timeout=30)

    def shot(self, name):
        path = self.shots / f"installer-{name}.png"
        done = self._xshot("shot", str(path))
        assert done.returncode == 0, done.stderr
        print(f"screenshot: {path}")
        return path


@pytest.fixture
def wizard_screen():
    from test_lock import start_xvfb, stop_xvfb
    xvfb, name = start_xvfb(1280, 800)
    shots = _build_dir() / "screenshots"
    shots.mkdir(exist_ok=True)
    yield WizardScreen(name, shots)
    stop_xvfb(xvfb)


def test_install_end_to_end_on_a_display(tmp_path, machine, fake_center, installer_bin, wizard_screen):
    from agent import CODE, ServiceMachine, prepare_link_machine
    prepare_link_machine(machine)
    svc = ServiceMachine(machine)
    (tmp_path / "tech").mkdir()
    setup = Setup(tmp_path / "tech")
    # The technician's copy of the installer: a successful installation deletes it.
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    installer = downloads / "vexoser-install"
    installer.write_bytes(installer_bin.read_bytes())
    installer.chmod(0o755)
    env = dict(setup.env)
    env.update(machine.env)  # the machine's data directory and service manager
    env.update({"DISPLAY": wizard_screen.env["DISPLAY"], "OV_WIZARD_ENDPOINT": fake_center.endpoint,
                "OV_WIZARD_CA": str(fake_center.ca_path)})
    # Real time: the wizard's hidden command waits its 7 s, so that the wizard has ended before the
    # installer and the state folder are deleted.
    env.pop("OV_PLATFORM_TIME_SCALE", None)
    env.pop("XAUTHORITY", None)
    env.pop("COMSPEC", None)
    proc = subprocess.Popen([str(installer)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        origin = wait_until(lambda: f"the wizard's window ({wizard_screen.state()}; installer exit {proc.poll()}; "
                                    f"wizard log {wizard_log_tail(setup)!r})", wizard_screen.window, WINDOW_WAIT)
        assert setup.extracted.is_dir()
        wizard_screen.click(origin, CODE_BOX)
        wizard_screen.type(CODE)
        wizard_screen.shot("1-code-typed")
        wizard_screen.click(origin, VERIFY_BUTTON)

        wait_until("the café panel", lambda: wizard_screen.count(origin, CAFE_PANEL, CAFE_BLUE) > 1000, WINDOW_WAIT)
        wizard_screen.shot("2-cafe-confirm")
        wizard_screen.click(origin, INSTALL_BUTTON)

        wait_until("the green success line",
                   lambda: wizard_screen.count(origin, STATUS_LINE, SUCCESS_GREEN) > 20, WINDOW_WAIT)
        wizard_screen.shot("3-installed")
        status = svc.wait_running()
        assert fake_center.wait_connections(1, WINDOW_WAIT), "the service never dialled the center"
        assert fake_center.wait_frame("hello", WINDOW_WAIT) is not None

        # The window closes by itself after its countdown; the installer then cleans up and ends.
        assert proc.wait(timeout=WINDOW_WAIT) == 0, proc.stderr.read().decode(errors="replace")
        # The wizard's hidden command deletes the installer and then the state folder.
        wait_until("the installer file deleted", lambda: not installer.exists())
        wait_until(lambda: f"the state folder removed; it holds {sorted(os.listdir(setup.state))}",
                   lambda: not setup.state.exists())
        assert svc.state_line() == "服务状态   运行中"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        left = svc.cleanup()
    assert not left, f"processes left behind: {left}"
    assert not setup.extracted.exists()
    assert os.listdir(setup.local_app_data) == []
    assert status["pid"] > 0
    # The service runs the copy in the agent's data directory, the wizard's install folder.
    entry = json.loads((machine.platform_dir / "services" / "OvAgent.json").read_text(encoding="utf-8"))
    assert entry["command_line"] == f"{machine.data_dir / 'vexoser.exe'} run"
    assert sha256(machine.data_dir / "vexoser.exe") == sha256(shipped(machine.vexoser))
