"""The lock screen on a real X display: Xvfb started by the tests on a free display number (with
MIT-SCREEN-SAVER, RANDR and XTEST), xdotool for typing and clicking, ov_xshot for screenshots, close
requests and pixel counts. The lock-screen process runs alone against a loopback channel written here
(statistics and commands), and under a real `vexoser run` driven by the fake center's lock tasks.

The screenshots go to <build>/screenshots/ and are named in the test output, for a person to look at."""

import contextlib
import fcntl
import http.server
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from agent import FIRST_DIAL, AgentRun, enroll, first_report, prepare_link_machine, task_result
from conftest import Machine, _build_dir, _program
from fakecenter import FakeCenter
from waits import alive, poll, wait_until

TITLE = "此服务器已被锁定"
BACKGROUND = "17a2e0"     # 23, 162, 224
ERROR_COLOUR = "fff050"   # 255, 240, 80
WIDTH, HEIGHT = 1920, 1080
# The layout at 1920 x 1080: the unlock button and the hint line under it.
BUTTON = (1157, 427, 1307, 479)
HINT_ROWS = (0, 495, WIDTH, 531)
WINDOW_WAIT = 60   # seconds for the window to come up (the sanitizer build starts slowly)


@contextlib.contextmanager
def xvfb_turn():
    """Held while an Xvfb starts, stops or is killed, across every test worker of this machine: a
    server picks the lowest display number whose socket is free, so one starting while another
    stops could come up under a number whose old server is still cleaning up, or between a kill and
    the hold of kill_and_hold_display."""
    with open(Path(tempfile.gettempdir()) / "ov-tests-xvfb.lock", "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def write_xauthority(path):
    """An X authority file of one MIT-MAGIC-COOKIE-1 entry for any address and display number."""
    def field(data):
        return struct.pack(">H", len(data)) + data
    path.write_bytes(struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1")
                     + field(os.urandom(16)))


# The Xvfb servers of this worker by display name, for the state that a failed wait names.
_servers = {}


def start_xvfb(width=WIDTH, height=HEIGHT, auth=None):
    """An Xvfb on a free display number that accepts clients: (process, ":N"). With an X authority
    file, only clients that present its cookie. The server's output goes to a file of its own
    (xvfb.log_path), which display_state shows.

    -noreset: by default an X server resets when its last client leaves and drops every connection
    still in its handshake then. The tests' short clients (ov_xshot, xdotool) come and go all the
    time, so a program starting beside them would at times fail to open the display (and the wizard
    then wait behind its error box)."""
    with xvfb_turn():
        read_end, write_end = os.pipe()
        access = ["-auth", str(auth)] if auth else []
        log = tempfile.NamedTemporaryFile(prefix="ov-xvfb-", suffix=".log", delete=False)
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                                 "-nolisten", "tcp", "-noreset", "+extension", "RANDR", *access],
                                pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
        log.close()
        xvfb.log_path = Path(log.name)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        assert number.strip(), f"Xvfb gave no display number (exit {xvfb.poll()}): {_tail(xvfb.log_path)!r}"
        name = ":" + number.decode().strip()
        _servers[name] = xvfb
        tool = _program("tests/tools/ov_xshot")
        env = dict(os.environ, DISPLAY=name, **({"XAUTHORITY": str(auth)} if auth else {}))
        wait_until(lambda: f"display {name} accepting clients ({display_state(name)})",
                   lambda: subprocess.run([str(tool), "count", "0,0,1,1", "000000"], env=env, capture_output=True,
                                          timeout=30, check=False).returncode == 0, 30)
    return xvfb, name


def _tail(path, size=1500):
    try:
        return path.read_text(encoding="utf-8", errors="replace")[-size:]
    except OSError:
        return ""


def display_state(name, xauthority=None):
    """What a display has come to, for a failed wait: its Xvfb running or exited (and with which
    code), whether a client gets through, and the end of the server's output."""
    xvfb = _servers.get(name)
    if xvfb is None:
        server = f"no Xvfb of this worker is {name}"
    else:
        code = xvfb.poll()
        server = f"Xvfb {name} pid {xvfb.pid} " + ("running" if code is None else f"exited with code {code}")
    env = dict(os.environ, DISPLAY=name, **({"XAUTHORITY": str(xauthority)} if xauthority else {}))
    done = subprocess.run([str(_program("tests/tools/ov_xshot")), "count", "0,0,1,1", "000000"], env=env,
                          capture_output=True, encoding="utf-8", errors="replace", timeout=30, check=False)
    said = f": {done.stderr.strip()[-300:]!r}" if done.stderr.strip() else ""
    answer = "a client gets through" if done.returncode == 0 else f"a client fails (exit {done.returncode}){said}"
    output = f"; its output {_tail(xvfb.log_path)!r}" if xvfb is not None else ""
    return f"{server}; {answer}{output}"


def _forget_server(xvfb):
    for name, known in list(_servers.items()):
        if known is xvfb:
            del _servers[name]
    with contextlib.suppress(OSError):
        xvfb.log_path.unlink()


def stop_xvfb(xvfb):
    """Stops an Xvfb of start_xvfb and waits until it has cleaned up."""
    with xvfb_turn():
        if xvfb.poll() is None:
            xvfb.terminate()
        xvfb.wait(30)
    _forget_server(xvfb)


@pytest.fixture(scope="module")
def display():
    """An Xvfb of its own for the module's tests; its name (":N")."""
    xvfb, name = start_xvfb()
    yield name
    stop_xvfb(xvfb)


@pytest.fixture(scope="module")
def shots():
    folder = _build_dir() / "screenshots"
    folder.mkdir(exist_ok=True)
    return folder


class Screen:
    def __init__(self, name, shots, xauthority=None):
        self.name = name
        self.shots = shots
        self.xauthority = xauthority
        self.tool = _program("tests/tools/ov_xshot")
        self.env = dict(os.environ, DISPLAY=name)
        if xauthority:
            self.env["XAUTHORITY"] = str(xauthority)

    def state(self):
        return display_state(self.name, self.xauthority)

    def _run(self, *args, check=True):
        done = subprocess.run([str(self.tool), *args], env=self.env, capture_output=True, encoding="utf-8",
                              timeout=30, check=False)
        if check:
            assert done.returncode == 0, (args, done.stdout, done.stderr)
        return done

    def window(self):
        """(x, y, width, height) of the lock window, or None."""
        done = self._run("find", TITLE, check=False)
        return tuple(int(v) for v in done.stdout.split()) if done.returncode == 0 else None

    def close(self):
        self._run("close", TITLE)

    def count(self, rect, colour):
        return int(self._run("count", ",".join(str(v) for v in rect), colour).stdout)

    def painted(self):
        """True once the window's frame has reached the screen's far corners."""
        return (self.count((0, 0, 8, 8), BACKGROUND) == 64
                and self.count((WIDTH - 8, HEIGHT - 8, WIDTH, HEIGHT), BACKGROUND) == 64)

    def shot(self, name):
        path = self.shots / f"lock-{name}.png"
        self._run("shot", str(path))
        print(f"screenshot: {path}")
        return path

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30)

    def type(self, text):
        self.xdotool("type", "--delay", "30", text)


@pytest.fixture
def screen(display, shots):
    return Screen(display, shots)


class FakeService:
    """The service's side of the loopback channel, written here: checks the token, answers /stats
    with figures and /command with the queued commands, records /state reports."""

    def __init__(self, data_dir, stats=None):
        self.token = os.urandom(16).hex()
        self.stats = stats
        self.commands = []
        self.states = []
        self.refused = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                if self.headers.get("X-Token") != service.token:
                    service.refused += 1
                    return self._answer(403, b"forbidden\n", "text/plain")
                if self.path == "/state":
                    service.states.append(json.loads(body))
                    answer = {"ok": True}
                elif self.path == "/command":
                    answer = {"command": service.commands.pop(0) if service.commands else ""}
                elif self.path == "/stats":
                    answer = service.stats
                else:
                    return self._answer(404, b"404 page not found\n", "text/plain")
                self._answer(200, (json.dumps(answer) + "\n").encode(), "application/json")

            def _answer(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        data_dir.mkdir(parents=True, exist_ok=True)
        (data_dir / "ipc.json").write_text(json.dumps({"port": self.server.server_address[1], "token": self.token}))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class LockScreen:
    """`vexoser lockscreen` on the display."""

    def __init__(self, machine, screen, *args):
        self.screen = screen
        env = dict(machine.env, DISPLAY=screen.name)
        self.log = machine.data_dir / "lock-ui.log"
        self.process = subprocess.Popen([str(machine.vexoser), "lockscreen", *args], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        encoding="utf-8", errors="replace")

    def log_text(self):
        return self.log.read_text(encoding="utf-8") if self.log.exists() else ""

    def state(self):
        """What the process reached, for a failed wait: its exit code, output and log."""
        code = self.process.poll()
        output = self.process.stdout.read() if code is not None else "(still running)"
        return (f"lock screen exit {code}; output {output[-2000:]!r}; log {self.log_text()[-2000:]!r}; "
                f"{self.screen.state()}")

    def wait_exit(self, limit=30):
        return self.process.wait(limit)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(30)


def write_config(machine, **fields):
    config = {"enabled": True, "idle_minutes": 10, "lock_text": "本机维护中，请稍候",
              "unlock_password": "abc123", "company_name": "星光网咖", "support_phone": "400-800-1234"}
    config.update(fields)
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    # A plain file as older versions wrote it: read, and sealed at the first load.
    (machine.data_dir / "lock.json").write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")


@pytest.fixture
def lock_machine(tmp_path, vexoser_bin, make_identity_bin):
    return Machine(tmp_path, vexoser_bin, make_identity_bin)


def error_pixels(screen):
    return screen.count(HINT_ROWS, ERROR_COLOUR)


def test_window_with_statistics_survives_close_and_unlocks_by_password(lock_machine, screen):
    write_config(lock_machine)
    service = FakeService(lock_machine.data_dir, stats={"cpu_usage": 37, "mem_usage": 62, "nic_speed": "1 Gbps",
                                                         "uptime_sec": 3 * 86400 + 4 * 3600 + 5 * 60})
    ui = LockScreen(lock_machine, screen, "--once")
    try:
        assert wait_until(lambda: f"the lock window ({ui.state()})", screen.window, WINDOW_WAIT) == (0, 0, WIDTH, HEIGHT)
        wait_until("the locked report", lambda: service.states, 30)
        assert service.states[0] == {"locked": True, "via": "manual", "message": ""}
        # The figures are polled every 2 s: the middle panel shows them once they came.
        time.sleep(3)  # no event tells when the next repaint has drawn the figures
        wait_until(lambda: f"the frame on the screen ({ui.state()})", screen.painted, 10)
        screen.shot("locked-with-statistics")

        screen.close()
        screen.xdotool("key", "alt+F4")
        assert poll(lambda: ui.process.poll() is not None, 2) is False  # still running
        assert screen.window() == (0, 0, WIDTH, HEIGHT)

        screen.type("abc12")
        screen.shot("password-typed")
        attempt = time.monotonic()
        screen.xdotool("key", "Return")
        wait_until("the error line", lambda: error_pixels(screen) > 50, 10)
        screen.shot("wrong-password")
        wait_until("the error line gone", lambda: error_pixels(screen) == 0, 15)
        # Shown for 5 s from when it was drawn, which is after the attempt: a slow screen only adds.
        assert time.monotonic() - attempt >= 4.9

        screen.type("abc123")
        # Clicking the button's border pixel (its top-left corner) attempts the unlock.
        screen.xdotool("mousemove", str(BUTTON[0]), str(BUTTON[1]), "click", "1")
        assert ui.wait_exit(30) == 0
        wait_until("the window gone", lambda: screen.window() is None, 10)
        screen.shot("unlocked")
        assert service.states[-1] == {"locked": False, "via": "password", "message": ""}
        log = ui.log_text()
        assert "锁屏开始 via=manual" in log and "已解锁 via=password" in log
        assert "abc123" not in log and service.token not in log and "1 Gbps" not in log
        assert oct((lock_machine.data_dir / "lock-ui.log").stat().st_mode & 0o777) == "0o600"
        assert (lock_machine.data_dir / "lock.json").read_text(encoding="utf-8").startswith("LYSJ1:")
        assert service.refused == 0
    finally:
        ui.end()
        service.stop()


def test_remote_unlock_and_a_second_process_waits(lock_machine, screen):
    write_config(lock_machine)
    service = FakeService(lock_machine.data_dir)
    first = LockScreen(lock_machine, screen, "--once")
    second = None
    try:
        wait_until(lambda: f"the lock window ({first.state()})", screen.window, WINDOW_WAIT)
        second = LockScreen(lock_machine, screen, "--once")
        time.sleep(1)  # the second one is waiting for the session's lock: nothing to wait on
        assert second.process.poll() is None
        service.commands.append("unlock")
        assert first.wait_exit(30) == 0
        # The first one's unlock is reported; the second one's "locked" may come before or after it.
        remote_unlock = {"locked": False, "via": "remote", "message": ""}
        wait_until(lambda: f"the first window's unlock ({service.states})", lambda: remote_unlock in service.states, 10)
        # The second one takes the lock now and shows its window.
        wait_until(lambda: f"the second window ({second.state()})", screen.window, WINDOW_WAIT)
        service.commands.append("unlock")
        assert second.wait_exit(30) == 0
        wait_until(lambda: f"both unlocks ({service.states})", lambda: service.states.count(remote_unlock) == 2, 10)
    finally:
        first.end()
        if second is not None:
            second.end()
        service.stop()


def test_wrong_token_and_no_channel_still_lock_and_unlock_by_password(lock_machine, screen):
    write_config(lock_machine, unlock_password="  pw  ")
    service = FakeService(lock_machine.data_dir)
    (lock_machine.data_dir / "ipc.json").write_text(json.dumps({"port": service.server.server_address[1],
                                                                "token": "0" * 32}))
    ui = LockScreen(lock_machine, screen, "--once")
    try:
        wait_until(lambda: f"the lock window ({ui.state()})", screen.window, WINDOW_WAIT)
        screen.type("pw")
        screen.xdotool("key", "Return")
        assert ui.wait_exit(30) == 0
        assert service.states == [] and service.refused > 0
    finally:
        ui.end()
        service.stop()


def test_idle_time_locks_the_screen(lock_machine, screen):
    write_config(lock_machine, idle_minutes=1)
    ui = LockScreen(lock_machine, screen)
    try:
        screen.xdotool("mousemove", "10", "10")   # input now: the idle time starts from here
        started = time.monotonic()
        wait_until(lambda: f"the idle lock ({ui.state()})", screen.window, 60 + WINDOW_WAIT)
        assert time.monotonic() - started >= 55
        assert "锁屏开始 via=idle" in ui.log_text()
        screen.type("abc123")
        screen.xdotool("key", "Return")
        wait_until("the window gone", lambda: screen.window() is None, 30)
        # Turned off in the configuration, the process leaves at its next look.
        write_config(lock_machine, enabled=False)
        assert ui.wait_exit(60) == 0
        assert "锁屏已关闭，界面进程退出" in ui.log_text()
    finally:
        ui.end()


def kill_and_hold_display(xvfb, name):
    """Kills the X server of display `name` and keeps its number taken: an abstract socket of the
    display's name, bound and never listening, makes a new X server pass the number by (servers
    started with -displayfd keep no lock file) and a client fail at once. Closing it frees the number."""
    with xvfb_turn():
        xvfb.kill()
        xvfb.wait(30)
        hold = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        hold.bind("\0/tmp/.X11-unix/X" + name.lstrip(":"))
    return hold


def test_a_display_that_goes_away_ends_the_process_with_a_reason(lock_machine, shots):
    reserved = None
    xvfb, name = start_xvfb()
    screen = Screen(name, shots)
    write_config(lock_machine)
    ui = LockScreen(lock_machine, screen, "--once")
    try:
        wait_until(lambda: f"the lock window ({ui.state()})", screen.window, WINDOW_WAIT)
        heartbeat = lock_machine.data_dir / "lock-ui.heartbeat"
        wait_until("the heartbeat", heartbeat.exists, 30)
        assert heartbeat.read_text().startswith(f"pid={ui.process.pid} at=")
        # The display number stays taken after the server is gone, so no Xvfb of a test running beside
        # this one comes up under it.
        reserved = kill_and_hold_display(xvfb, name)
        assert ui.wait_exit(30) == 1
        assert "界面进程退出：显示连接已断开 " + name in ui.log_text()
        # The session's lock went with the process: the next one takes it at once.
        again = LockScreen(lock_machine, screen, "--once")
        assert again.wait_exit(30) == 1   # no display: the window cannot be made
        assert "锁屏界面异常，将重启本进程：无法连接显示 " + name in again.log_text()
        # The fresh copy it started waits for a lock; turned off, it leaves.
        write_config(lock_machine, enabled=False)
        wait_until("the fresh copy gone", lambda: not [p for p in lock_screen_pids(lock_machine) if alive(p)], 30)
    finally:
        ui.end()
        for pid in lock_screen_pids(lock_machine):
            os.kill(pid, 9)
        if xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait(30)
        _forget_server(xvfb)
        if reserved is not None:
            reserved.close()


def write_console(machine, **console):
    """The machine's console session: root's, on the given display (and X authority file)."""
    (machine.platform_dir / "sessions.json").write_text(json.dumps(
        {"console": {"id": 1, "user": "root", **console}}), encoding="utf-8")


@contextlib.contextmanager
def running_agent(tmp_path, vexoser_bin, make_identity_bin, **console):
    """`vexoser run` enrolled at a fake center, with the console session given: (machine, center, run)."""
    machine = prepare_link_machine(Machine(tmp_path, vexoser_bin, make_identity_bin))
    write_console(machine, **console)
    center = FakeCenter(tmp_path / "center").start()
    run = None
    try:
        enroll(machine, center)
        run = AgentRun(machine)
        first_report(center, run)
        yield machine, center, run
    finally:
        if run is not None:
            run.end()
        center.stop()
        # Whatever lock-screen process the agent started goes with it.
        for pid in lock_screen_pids(machine):
            os.kill(pid, 9)


def send_task(center, run, task_no, kind, payload):
    """Sends the center's task to the running agent; its task.result."""
    center.send_task(task_no, kind, payload)
    result = task_result(center, task_no, FIRST_DIAL)
    assert result is not None, run.output[-3000:]
    return result


@pytest.fixture
def service_agent(tmp_path, vexoser_bin, make_identity_bin, display):
    with running_agent(tmp_path, vexoser_bin, make_identity_bin, display=display) as agent:
        yield agent


def all_lock_screens():
    """(pid, platform folder) of every lock-screen process on the host (for failure messages)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = [v for v in f.read().split(b"\0") if v.startswith(b"OV_PLATFORM_DIR=")]
        except OSError:
            continue
        if len(args) > 1 and args[1] == b"lockscreen":
            found.append((int(entry), env))
    return found


def service_ui_state(machine, screen):
    """What a lock screen that the service started has come to, for a failed wait."""
    log = machine.data_dir / "lock-ui.log"
    text = log.read_text(encoding="utf-8", errors="replace")[-1500:] if log.exists() else ""
    return f"lock screens {lock_screen_pids(machine)}; log {text!r}; {screen.state()}"


def lock_screen_pids(machine):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if len(args) > 1 and args[1] == b"lockscreen" and str(machine.data_dir).encode() in environ:
            pids.append(int(entry))
    return pids


def test_center_locks_and_unlocks_through_the_service(service_agent, screen):
    machine, center, run = service_agent
    numbers = iter(range(1, 100))

    def task(kind, payload):
        return send_task(center, run, f"K-{next(numbers)}", kind, payload)

    applied = task("lock.apply", {"enabled": True, "idle_minutes": 30, "lock_text": "今日暂停营业",
                                  "unlock_password": "s3cret", "company_name": "星光网咖"})
    assert applied["status"] == "success", applied
    assert applied["output"]["ui_started"] is True, (applied, all_lock_screens())
    assert (machine.data_dir / "ipc.json").stat().st_mode & 0o777 == 0o600

    before = len(center.messages("lock.state"))
    now = task("lock.now", {})
    assert now["status"] == "success" and now["output"]["ok"] is True, now
    wait_until(lambda: f"the lock window ({service_ui_state(machine, screen)})", screen.window, WINDOW_WAIT)
    state = wait_until("lock.state locked", lambda: center.messages("lock.state")[before:], 30)[0]
    assert {k: state[k] for k in ("locked", "via", "message")} == {"locked": True, "via": "manual", "message": ""}
    wait_until(lambda: f"the frame on the screen ({service_ui_state(machine, screen)})", screen.painted, 10)
    screen.shot("locked-by-center")
    assert task("lock.now", {})["output"] == {"ok": True, "already": True}

    before = len(center.messages("lock.state"))
    assert task("lock.unlock", {})["status"] == "success"
    wait_until("the window gone", lambda: screen.window() is None, 30)
    state = wait_until("lock.state unlocked", lambda: center.messages("lock.state")[before:], 30)[0]
    assert {k: state[k] for k in ("locked", "via", "message")} == {"locked": False, "via": "remote", "message": ""}
    log = machine.log_file.read_text(encoding="utf-8", errors="replace")
    assert "s3cret" not in log

    # The lock-screen process killed from outside: the service corrects its view at the next question.
    task("lock.now", {})
    wait_until(lambda: f"the lock window again ({service_ui_state(machine, screen)})", screen.window,
               WINDOW_WAIT)
    wait_until("locked again", lambda: any(m["locked"] for m in center.messages("lock.state")[before + 1:]), 30)
    # Killed until none is left: one the service was starting just then (not yet showing its own
    # command line) is killed at the next look.
    def kill_lock_screens():
        left = [p for p in lock_screen_pids(machine) if alive(p)]
        for pid in left:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        return not left
    # The correction comes from this lock.now, or from the watchdog of an earlier one when this test
    # runs slower than its grace time: both count from the kill.
    before = len(center.messages("lock.state"))
    wait_until("no lock screen left", kill_lock_screens, 30)
    wait_until("the killed window gone", lambda: screen.window() is None, 30)
    result = task("lock.now", {})
    assert result["status"] == "success", result
    healed = wait_until("selfheal", lambda: [m for m in center.messages("lock.state")[before:]
                                             if m["via"] == "selfheal"], 30)[0]
    assert healed["message"] == "锁屏界面已退出，状态已纠正"


def test_a_lock_screen_follows_a_restarted_service(service_agent, screen):
    machine, center, run = service_agent

    runs = [run]

    def task(kind, payload, number):
        return send_task(center, runs[-1], number, kind, payload)

    applied = task("lock.apply", {"enabled": True, "unlock_password": "pw"}, "R-1")
    assert applied["output"]["ui_started"] is True, (applied, all_lock_screens())
    wait_until("the waiting lock screen", lambda: lock_screen_pids(machine), 30)
    first_info = (machine.data_dir / "ipc.json").read_text()

    # The service ends hard and starts again: a new port and token in ipc.json.
    run.process.kill()
    run.process.wait(30)
    again = AgentRun(machine)
    runs.append(again)
    try:
        wait_until("a new ipc.json", lambda: (machine.data_dir / "ipc.json").read_text() != first_info, FIRST_DIAL)
        first_report(center, again, conn=1)   # the new session is up
        before = len(center.messages("lock.state"))
        now = task("lock.now", {}, "R-2")
        assert now["output"] == {"ok": True, "ui_alive": True}, now
        # The old lock screen's request fails on the old port; it reads the new file and gets the command.
        wait_until(lambda: f"the lock window ({service_ui_state(machine, screen)})", screen.window, WINDOW_WAIT)
        state = wait_until("lock.state through the new service",
                           lambda: center.messages("lock.state")[before:], 30)[0]
        assert (state["locked"], state["via"]) == (True, "manual")

        # Now the service is killed while the screen is locked: the password still unlocks it.
        again.process.kill()
        again.process.wait(30)
        assert screen.window() is not None
        screen.type("pw")
        screen.xdotool("key", "Return")
        wait_until("the window gone", lambda: screen.window() is None, 30)
        assert "已解锁 via=password" in (machine.data_dir / "lock-ui.log").read_text(encoding="utf-8")
    finally:
        again.end()


def test_the_sessions_x_authority_is_read_only_as_the_users_own_file(tmp_path, vexoser_bin, make_identity_bin,
                                                                      shots):
    """The lock screen runs as root: the authority file that the console session names is taken only as
    a regular file of the session's user, and reaches the lock screen as a copy of root's."""
    cookie = tmp_path / "xvfb.auth"
    write_xauthority(cookie)
    home = tmp_path / "home"
    home.mkdir()
    users_file = home / ".Xauthority"
    users_file.write_bytes(cookie.read_bytes())   # the session's user is root here
    link = home / "link"
    link.symlink_to(cookie)
    xvfb, name = start_xvfb(1024, 768, auth=cookie)
    screen = Screen(name, shots, xauthority=cookie)
    try:
        with running_agent(tmp_path, vexoser_bin, make_identity_bin, display=name, xauthority=str(link)) as agent:
            machine, center, run = agent
            numbers = iter(range(1, 100))

            def task(kind, payload):
                return send_task(center, run, f"X-{next(numbers)}", kind, payload)

            applied = task("lock.apply", {"enabled": True, "unlock_password": "pw"})
            assert applied["status"] == "success" and applied["output"]["ui_started"] is False, applied
            reason = "锁屏界面未启动 err=控制台会话的 X 授权文件不可信（是链接）：" + str(link)
            assert run.wait_line(reason) is not None, run.output[-3000:]
            assert lock_screen_pids(machine) == []

            write_console(machine, display=name, xauthority=str(users_file))
            now = task("lock.now", {})
            assert now["status"] == "success", now
            wait_until(lambda: f"the lock window on the display that asks for the cookie "
                               f"({service_ui_state(machine, screen)})", screen.window, WINDOW_WAIT)
            wait_until(lambda: f"the frame on the screen ({service_ui_state(machine, screen)})",
                       lambda: screen.count((0, 0, 8, 8), BACKGROUND) == 64, 30)
            screen.shot("x-authority")
            copy = machine.data_dir / "lockui" / "xauthority-1"
            assert copy.read_bytes() == cookie.read_bytes()
            assert copy.stat().st_mode & 0o777 == 0o600
            for pid in lock_screen_pids(machine):
                with open(f"/proc/{pid}/environ", "rb") as f:
                    assert f"XAUTHORITY={copy}".encode() in f.read().split(b"\0")
            assert task("lock.unlock", {})["status"] == "success"
            wait_until("the window gone", lambda: screen.window() is None, 30)
    finally:
        stop_xvfb(xvfb)


@pytest.mark.parametrize("size", [(640, 480), (3840, 2160)])
def test_the_window_covers_screens_of_other_sizes(lock_machine, shots, size):
    width, height = size
    xvfb, name = start_xvfb(width, height)
    screen = Screen(name, shots)
    write_config(lock_machine)
    ui = LockScreen(lock_machine, screen, "--once")
    selftest = None
    try:
        assert wait_until(lambda: f"the lock window ({ui.state()})", screen.window, WINDOW_WAIT) == (0, 0, width, height)
        # Locked until the password, so that a slow frame (4K under the sanitizers on a loaded machine)
        # is waited for as long as it takes, not for what is left of a self-test's 8 s.
        wait_until(lambda: f"the frame on the screen ({ui.state()})",
                   lambda: screen.count((width - 8, height - 8, width, height), BACKGROUND) == 64, WINDOW_WAIT)
        screen.shot(f"{width}x{height}")
        screen.type("abc123")
        screen.xdotool("key", "Return")
        assert ui.wait_exit(30) == 0, ui.state()
        # The self-test ends by itself after its 8 s, whether its window was up by then or not.
        selftest = LockScreen(lock_machine, screen, "--self-test")
        assert selftest.wait_exit(WINDOW_WAIT) == 0, selftest.state()
        assert "已解锁 via=selftest" in selftest.log_text()
    finally:
        ui.end()
        if selftest is not None:
            selftest.end()
        stop_xvfb(xvfb)
