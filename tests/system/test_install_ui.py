"""The install wizard install-ui on a real X display against the fake center: the code typed or
pasted, the café confirmed, the agent installed as the service and running, the extraction folder
and the installer gone afterwards; the elevated relaunch with its hand-off; a refused code and a declined prompt; the
self-test and a missing agent without a display.

The wizard runs from an extraction folder laid out as the installer leaves it (install-ui, vexoser.exe,
.installer-staging) with its state folder under a ProgramData of its own. Screenshots go to
<build>/screenshots/ and are named in the test output, for a person to look at."""

import filecmp
import json
import os
import shutil
import subprocess

import pytest

from agent import ServiceMachine
from conftest import _build_dir, _program
from fakecenter import CAFE_NAME
from test_installer import shipped
from test_lock import WINDOW_WAIT, Screen, start_xvfb, stop_xvfb
from waits import poll, wait_until

TITLE = "朗月网吧服务器端 - 安装向导 v0.0-dev"
CODE = "590431"
SCREEN_W, SCREEN_H = 1024, 768
# Places in the wizard's client area (install-ui's view.h) and the colours drawn there.
CODE_BOX = (256, 124)
VERIFY = (507, 123)
INSTALL = (477, 456)
EXIT = (84, 456)
PANEL = (24, 156, 582, 252)
ERROR = (24, 156, 582, 216)
ERROR_UNDER_PANEL = (24, 260, 582, 320)
STATUS = (24, 258, 582, 282)
BRAND = (0, 0, 604, 60)
BRAND_BLUE = "1f5aa8"
PANEL_BLUE = "f0f8ff"
GREEN = "28a745"
RED = "c82828"


@pytest.fixture(scope="module")
def display():
    xvfb, name = start_xvfb(SCREEN_W, SCREEN_H)
    yield name
    stop_xvfb(xvfb)


class WizardScreen(Screen):
    """The display as the lock screen's tests drive it, with the wizard's window and screenshot names."""

    def window(self):
        done = self._run("find", TITLE, check=False)
        return tuple(int(v) for v in done.stdout.split()) if done.returncode == 0 else None

    def close(self):
        self._run("close", TITLE, check=False)

    def shot(self, name):
        path = self.shots / f"install-ui-{name}.png"
        self._run("shot", str(path))
        print(f"screenshot: {path}")
        return path


class Wizard:
    """One extraction folder with the wizard and the agent, and the wizard's processes on the display."""

    def __init__(self, machine, center, display, tmp_path):
        self.machine = machine
        self.folder = tmp_path / "LocalAppData" / "LangyueSetup"
        self.folder.mkdir(parents=True)
        shutil.copy2(_program("apps/install-ui/install-ui"), self.folder / "install-ui")
        # The agent the wizard is shipped with: its SHA-256 is the one the wizard checks.
        shutil.copy2(shipped(machine.vexoser), self.folder / "vexoser.exe")
        (self.folder / ".installer-staging").write_text("1")
        self.program_data = tmp_path / "ProgramData"
        self.state = self.program_data / "LangyueSetup.state"
        self.state.mkdir(parents=True)
        # The agent's own clean-up accepts only an installer named in the home platform's way.
        self.installer = tmp_path / "Downloads" / "vexoser-install.exe"
        self.installer.parent.mkdir()
        self.installer.write_bytes(b"MZ installer")
        (self.state / "selfdel.txt").write_text(str(self.installer), encoding="utf-8")
        temp = tmp_path / "temp"
        temp.mkdir()
        self.env = dict(machine.env, DISPLAY=display, ProgramData=str(self.program_data), TEMP=str(temp),
                        OV_WIZARD_ENDPOINT=center.endpoint, OV_WIZARD_CA=str(center.ca_path),
                        OV_PLATFORM_TIME_SCALE="0.01")
        shots = _build_dir() / "screenshots"
        shots.mkdir(exist_ok=True)
        self.screen = WizardScreen(display, shots)
        self.process = None
        # The output of the latest start, in files: read at its exit, and its end shown by a failed wait.
        self.out = tmp_path / "install-ui.out"
        self.err = tmp_path / "install-ui.err"

    def start(self, *args):
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen([str(self.folder / "install-ui"), *args], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        return self

    def state(self):
        """What the wizard has come to, for a failed wait: running or its exit code, the end of its
        standard error and of its log, and the display's state."""
        code = self.process.poll() if self.process is not None else "(not started)"
        err = self.err.read_text(encoding="utf-8", errors="replace") if self.err.exists() else ""
        return (f"wizard {'running' if code is None else f'exit {code}'}; stderr {err[-1500:]!r}; "
                f"log {self.log()[-1500:]!r}; {self.screen.state()}")

    def window(self):
        return self.screen.window()

    def wait_window(self):
        return wait_until(lambda: f"the wizard's window ({self.state()})", self.window, WINDOW_WAIT)

    def wait_first_frame(self):
        """Waits until the window shows its first frame: a window is mapped before it is painted."""
        self.wait_window()
        self.wait_colour("the wizard's first frame", BRAND, BRAND_BLUE, 30000)

    def count(self, rect, colour):
        x, y, _, _ = self.window()
        box = (x + rect[0], y + rect[1], x + rect[2], y + rect[3])
        return self.screen.count(box, colour)

    def wait_colour(self, what, rect, colour, at_least):
        wait_until(lambda: f"{what} ({self.state()})", lambda: self.window() and self.count(rect, colour) >= at_least)

    def click(self, place):
        x, y, _, _ = self.wait_window()
        self.screen.xdotool("mousemove", str(x + place[0]), str(y + place[1]), "click", "1")

    def type(self, text):
        self.screen.type(text)

    def paste(self, text):
        """Puts the text on the clipboard (xclip serves it once) and presses Ctrl+V in the window."""
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "1", "-quiet"], env=self.env,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        # xclip owns the clipboard a moment after it has read its input: ask the server who owns it.
        wait_until("xclip owning the clipboard",
                   lambda: self.screen._run("owner", "CLIPBOARD", check=False).returncode == 0)
        self.screen.xdotool("key", "ctrl+v")
        owner.wait(30)

    def shot(self, name):
        self.screen.shot(name)

    def log(self):
        path = self.state / "install-ui.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def wait_exit(self):
        self.process.wait(120)
        return (self.process.returncode, self.out.read_text(encoding="utf-8", errors="replace"),
                self.err.read_text(encoding="utf-8", errors="replace"))

    def end(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)


@pytest.fixture
def wizard(machine, fake_center, display, tmp_path):
    service = ServiceMachine(machine)
    w = Wizard(machine, fake_center, display, tmp_path)
    yield w
    w.end()
    # The elevated instance is no child of ours: its window is asked to close.
    if w.window():
        w.screen.close()
        poll(lambda: not w.window(), 30)
    service.cleanup()


def test_code_check_cafe_and_installation_end_to_end(wizard, machine, fake_center):
    wizard.start()
    wizard.wait_first_frame()
    wizard.shot("1-code")

    wizard.click(VERIFY)
    wizard.wait_colour("the empty-code error", ERROR, RED, 5)
    wizard.shot("2-empty-code")

    wizard.click(CODE_BOX)
    wizard.type(CODE)
    wizard.click(VERIFY)
    wizard.wait_colour("the café panel", PANEL, PANEL_BLUE, 20000)
    wizard.shot("3-cafe")

    wizard.click(INSTALL)
    wizard.wait_colour("the success line", STATUS, GREEN, 5)
    wizard.shot("4-installed")

    code, out, err = wizard.wait_exit()   # the countdown closes the window
    assert code == 0, err
    assert out == ""
    # The log's console copy: every step was read from enroll's output, and the code is not there.
    assert "步骤 ok/ok/ok/ok/ok" in err and "enroll 退出码 0" in err, err
    assert CODE not in err
    service = ServiceMachine(machine)
    status = service.wait_running()
    registered = json.loads((machine.platform_dir / "services" / "OvAgent.json").read_text(encoding="utf-8"))
    assert str(machine.data_dir / "vexoser.exe") in json.dumps(registered, ensure_ascii=False)
    assert status["pid"] > 0
    assert (machine.data_dir / "identity.json").exists()
    # The installed copy is the shipped agent byte for byte (enroll then hardens the data directory).
    assert filecmp.cmp(machine.data_dir / "vexoser.exe", shipped(machine.vexoser), shallow=False)
    assert os.stat(machine.data_dir / "vexoser.exe").st_mode & 0o077 == 0
    # The service holds its link with the center.
    wait_until("the service's link", lambda: fake_center.handshakes)
    # The extraction folder goes at closing; the installer and then the state folder a little later.
    assert not wizard.folder.exists()
    # Whichever comes first deletes the installer: the wizard's hidden command or the service's own
    # clean-up; then the state folder goes, of which at most the wizard's last log line comes back.
    wait_until("the installer deleted", lambda: not wizard.installer.exists())
    wait_until("the state folder emptied", lambda: not wizard.state.exists()
               or [p.name for p in wizard.state.iterdir()] == ["install-ui.log"])


def test_elevated_relaunch_hands_over_the_code_and_the_extraction_folder(wizard, machine, fake_center):
    (machine.platform_dir / "elevation.json").write_text(
        json.dumps({"can_manage_services": False, "elevated_child": {"can_manage_services": True}}))
    wizard.start()
    wizard.click(CODE_BOX)
    wizard.type(CODE)
    wizard.click(VERIFY)
    wizard.wait_colour("the café panel", PANEL, PANEL_BLUE, 20000)
    wizard.click(INSTALL)
    code, _, err = wizard.wait_exit()     # the first instance ends once the elevated one is started
    assert code == 0, err
    assert (wizard.state / "elev-handoff").exists()
    # The elevated instance checks the handed code at once and waits for the install button.
    wizard.wait_colour("the elevated instance's café panel", PANEL, PANEL_BLUE, 20000)
    wizard.shot("5-elevated")
    assert [p.name for p in wizard.state.iterdir() if p.name.startswith("elev-code")] == []
    wizard.click(INSTALL)
    wizard.wait_colour("the success line", STATUS, GREEN, 5)
    wait_until("the elevated window closed", lambda: not wizard.window())
    wait_until("the hand-off marker removed", lambda: not (wizard.state / "elev-handoff").exists())
    wait_until("the extraction folder removed", lambda: not wizard.folder.exists())
    (machine.platform_dir / "elevation.json").unlink()   # for the status command of the test itself
    ServiceMachine(machine).wait_running()
    log = (wizard.state / "install-ui.log").read_text(encoding="utf-8") if wizard.state.exists() else ""
    assert CODE not in log


def test_refused_code_and_declined_prompt_leave_the_server_as_it_was(wizard, machine, fake_center):
    fake_center.verify_mode = "reject403"
    wizard.start()
    wizard.click(CODE_BOX)
    wizard.paste(f" {CODE}\r\n")   # pasted as the center's page gives it, blanks and line end included
    wizard.click(VERIFY)
    wizard.wait_colour("the refusal", ERROR, RED, 5)
    wizard.shot("6-refused")
    assert "验证未通过：安装码无效或已被使用" in wizard.log()

    fake_center.verify_mode = "ok"
    (machine.platform_dir / "elevation.json").write_text(
        json.dumps({"can_manage_services": False, "runas": "declined"}))
    wizard.click(VERIFY)
    wizard.wait_colour("the café panel", PANEL, PANEL_BLUE, 20000)
    wizard.click(INSTALL)
    wizard.wait_colour("the elevation error under the café panel", ERROR_UNDER_PANEL, RED, 5)
    wizard.shot("7-declined")
    assert not (wizard.state / "elev-handoff").exists()

    wizard.click(EXIT)
    code, _, err = wizard.wait_exit()
    assert code == 0, err
    assert not (machine.platform_dir / "services" / "OvAgent.json").exists()
    assert not (machine.data_dir / "identity.json").exists()
    assert not wizard.folder.exists()      # cleaned at closing
    assert wizard.installer.exists()       # only a successful installation deletes the installer
    assert fake_center.requests_to("/api/agent/enroll") == []
    assert f"验证通过：{CAFE_NAME} / 游戏主服务器" in wizard.log()


def test_selftest_and_a_missing_agent_need_no_display(wizard):
    del wizard.env["DISPLAY"]
    code, out, err = wizard.start("-selftest").wait_exit()
    assert (code, out) == (0, "SELFTEST_OK\n"), err
    (wizard.folder / "vexoser.exe").unlink()
    code, out, err = wizard.start().wait_exit()
    assert code == 1
    assert out == ""
    assert "朗月网吧服务器端：当前目录找不到 vexoser.exe。\n请把本文件和 vexoser.exe 放在同一个文件夹里。\n" in err
    assert "[FATAL] 当前目录找不到 vexoser.exe。" in wizard.log()


def test_enroll_failing_after_the_check_shows_the_agents_reason_and_can_be_retried(wizard, machine, fake_center):
    wizard.start()
    wizard.click(CODE_BOX)
    wizard.type(CODE)
    wizard.click(VERIFY)
    wizard.wait_colour("the café panel", PANEL, PANEL_BLUE, 20000)
    fake_center.enroll_mode = "reject403"   # the code is refused when it is used
    wizard.click(INSTALL)
    wizard.wait_colour("the failure line", STATUS, RED, 5)
    wizard.shot("8-enroll-failed")
    wait_until("the agent's reason in the log", lambda: "enroll 退出码 1" in wizard.log())
    assert "步骤 ok/ok/ok/fail/pending" in wizard.log()
    assert not (machine.data_dir / "identity.json").exists()
    assert not (machine.platform_dir / "services" / "OvAgent.json").exists()

    fake_center.enroll_mode = "ok"
    wizard.click(INSTALL)
    wizard.wait_colour("the success line", STATUS, GREEN, 5)
    code, _, err = wizard.wait_exit()
    assert code == 0, err
    ServiceMachine(machine).wait_running()
