#!/usr/bin/python3
"""Figures of the installer vexoser-install: its size next to the two programs it carries, the time of
its self-test and, with --display, the time from its start to the wizard's first page on the screen.

Builds nothing. Usage: bench/installer_figures.py <build folder> [--runs 10] [--display]
The baselines of the same run: the sum of the agent's and the wizard's sizes; for the self-test, the
wizard's own self-test started directly next to a copy of both programs into a fresh folder (what the
installer does besides that); for the first page, the wizard started directly from an extracted copy.
--display starts Xvfb on a free display number and finds the window with the tests' ov_xshot.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WINDOW_TITLE = "朗月网吧服务器端 - 安装向导 v"


def programs(build):
    installer = build / "apps/vexoser-install/vexoser-install"
    agent = build / "apps/vexoser/vexoser"
    wizard = build / "apps/install-ui/install-ui"
    for path in (installer, agent, wizard):
        if not path.is_file():
            sys.exit(f"{path} is not built")
    return installer, agent, wizard


def machine_env(root):
    env = dict(os.environ)
    for name in ("LOCALAPPDATA", "ProgramData", "TEMP"):
        folder = pathlib.Path(root) / name
        folder.mkdir(exist_ok=True)
        env[name] = str(folder)
    env["OV_PLATFORM_DIR"] = str(pathlib.Path(root) / "platform")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return env


def timed(fn, runs):
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        fn()
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def run_checked(cmd, env):
    done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} exited with {done.returncode}")


def copy_both(agent, wizard, root):
    folder = pathlib.Path(root) / "copy"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    shutil.copyfile(agent, folder / "vexoser.exe")
    shutil.copyfile(wizard, folder / "install-ui")
    os.chmod(folder / "install-ui", 0o755)
    return folder


def build_tag(build):
    for line in (build / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        if line.startswith("OV_WIZARD_BUILD_TAG:"):
            return line.split("=", 1)[1]
    return "0.0-dev"


def find_window(tool, title, env, limit=60):
    """True once the wizard's window is mapped (ov_xshot of the tests finds it by its exact title)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if subprocess.run([str(tool), "find", title], env=env, capture_output=True, check=False).returncode == 0:
            return True
        time.sleep(0.005)
    return False


def children(pid):
    try:
        return [int(p) for p in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def first_page(cmd, env, tool, title):
    """Seconds from the start of cmd to the wizard's window; the processes are ended by their pids."""
    began = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not find_window(tool, title, env):
            sys.exit(f"no window of {cmd[0]} within 60 s")
        return time.perf_counter() - began
    finally:
        for child in children(proc.pid):
            try:
                os.kill(child, 9)
            except ProcessLookupError:
                pass
        proc.kill()
        proc.wait(timeout=60)


def start_xvfb():
    for number in range(90, 130):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not os.path.exists(f"/tmp/.X11-unix/X{number}"):
                time.sleep(0.01)
            return server, f":{number}"
    sys.exit("no free display number")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--display", action="store_true")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    installer, agent, wizard = programs(build)

    sizes = {p: p.stat().st_size for p in (installer, agent, wizard)}
    carried = sizes[agent] + sizes[wizard]
    print(f"size  vexoser-install {sizes[installer]} B = agent {sizes[agent]} B + wizard {sizes[wizard]} B "
          f"+ {sizes[installer] - carried} B ({(sizes[installer] - carried) / 1024:.1f} KiB) of its own")

    with tempfile.TemporaryDirectory(prefix="ov-installer-bench-") as root:
        env = machine_env(root)
        selftest = timed(lambda: run_checked([installer, "--selftest"], env), args.runs)
        folder = copy_both(agent, wizard, root)
        baseline = timed(lambda: (copy_both(agent, wizard, root),
                                  run_checked([folder / "install-ui", "-selftest"], env)), args.runs)
        print(f"self-test  vexoser-install --selftest {selftest * 1000:.1f} ms (median of {args.runs}); "
              f"copy of both + the wizard's own self-test {baseline * 1000:.1f} ms; ratio {selftest / baseline:.2f}")

        if args.display:
            server, display = start_xvfb()
            try:
                xenv = dict(env, DISPLAY=display)
                xenv.pop("XAUTHORITY", None)
                tool = build / "tests/tools/ov_xshot"
                title = WINDOW_TITLE + build_tag(build)
                launcher = statistics.median(first_page([str(installer)], xenv, tool, title) for _ in range(args.runs))
                direct = statistics.median(first_page([str(folder / "install-ui")], xenv, tool, title)
                                           for _ in range(args.runs))
                print(f"first page  vexoser-install {launcher * 1000:.1f} ms; the wizard started directly "
                      f"{direct * 1000:.1f} ms; ratio {launcher / direct:.2f}")
            finally:
                server.kill()
                server.wait(timeout=60)


if __name__ == "__main__":
    main()
