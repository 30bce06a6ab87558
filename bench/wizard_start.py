#!/usr/bin/python3
"""The install wizard's start: the time of `install-ui -selftest` (no display: the UI libraries
loaded, the window built and painted once) and, on an Xvfb display, the time from the start to the
first page on the screen (the window found and its brand strip painted). Also the sizes of install-ui
and of the agent beside it.

Builds nothing. Usage: bench/wizard_start.py [<build folder>] [--runs 10]
The build folder defaults to build/release (install-ui, the agent and tests/tools/ov_xshot are taken
from it). The baseline of the same run is `vexoser version` (a process start of the agent), so the
ratios show what the wizard's own start costs on top of starting a program of this build.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lock_rest import start_xvfb  # noqa: E402 - the benchmarks' own helpers
from status_time import timed  # noqa: E402

BRAND = "1f5aa8"          # the brand strip's blue (31, 90, 168)
BRAND_STRIP = (0, 0, 604, 60)
TITLE = "朗月网吧服务器端 - 安装向导 v"
WAIT_LIMIT = 60


def xshot(tool, env, *args):
    return subprocess.run([str(tool), *args], env=env, capture_output=True, encoding="utf-8", timeout=30, check=False)


def first_page(wizard, tool, env, tag):
    """Seconds from the start until the brand strip is on the screen; the window is closed after."""
    title = TITLE + tag
    began = time.perf_counter()
    process = subprocess.Popen([str(wizard)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = None
    while time.perf_counter() - began < WAIT_LIMIT:
        found = xshot(tool, env, "find", title)
        if found.returncode == 0:
            x, y, _, _ = (int(v) for v in found.stdout.split())
            box = f"{x + BRAND_STRIP[0]},{y + BRAND_STRIP[1]},{x + BRAND_STRIP[2]},{y + BRAND_STRIP[3]}"
            counted = xshot(tool, env, "count", box, BRAND)
            if counted.returncode == 0 and int(counted.stdout) > 30000:
                shown = time.perf_counter() - began
                break
        time.sleep(0.002)
    xshot(tool, env, "close", title)
    process.wait(WAIT_LIMIT)
    if shown is None:
        sys.exit("the wizard's first page did not appear")
    return shown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--tag", default="0.0-dev", help="the build's OV_WIZARD_BUILD_TAG (the window's title)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    wizard_bin = build / "apps/install-ui/install-ui"
    agent_bin = build / "apps/vexoser/vexoser"
    tool = build / "tests/tools/ov_xshot"
    for p in (wizard_bin, agent_bin, tool):
        if not p.is_file():
            sys.exit(f"{p} is not built")

    with tempfile.TemporaryDirectory(prefix="ov-wizard-bench-") as root:
        folder = pathlib.Path(root) / "LangyueSetup"
        folder.mkdir()
        shutil.copy2(wizard_bin, folder / "install-ui")
        shutil.copy2(agent_bin, folder / "vexoser.exe")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env["ProgramData"] = os.path.join(root, "ProgramData")
        env["OV_AGENT_DATA_DIR"] = os.path.join(root, "data")
        env["OV_PLATFORM_DIR"] = os.path.join(root, "platform")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

        baseline = statistics.median(timed([agent_bin, "version"], env, args.runs))
        selftest = statistics.median(timed([folder / "install-ui", "-selftest"], env, args.runs))
        xvfb, display = start_xvfb()
        try:
            shown_env = dict(env, DISPLAY=display)
            pages = [first_page(folder / "install-ui", tool, shown_env, args.tag) for _ in range(args.runs)]
        finally:
            xvfb.terminate()
            xvfb.wait(30)
        page = statistics.median(pages)

    wizard_size = wizard_bin.stat().st_size
    agent_size = agent_bin.stat().st_size
    print(f"install-ui size            {wizard_size / 1048576:8.2f} MiB")
    print(f"vexoser size (agent)       {agent_size / 1048576:8.2f} MiB")
    print(f"sum of the two             {(wizard_size + agent_size) / 1048576:8.2f} MiB")
    print(f"baseline: vexoser version  {baseline * 1000:8.1f} ms (median of {args.runs})")
    print(f"install-ui -selftest       {selftest * 1000:8.1f} ms  ({selftest / baseline:.1f}x baseline)")
    print(f"start to first page shown  {page * 1000:8.1f} ms  ({page / baseline:.1f}x baseline)")


if __name__ == "__main__":
    main()
