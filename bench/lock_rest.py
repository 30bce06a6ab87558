#!/usr/bin/python3
"""CPU share and memory of the lock-screen process at rest while locked.

Usage: bench/lock_rest.py <vexoser> [--duration 60]
Starts an Xvfb of its own (1920 x 1080, a free display number), runs `vexoser lockscreen --once` on it
with a fresh data directory, waits for the window, then samples utime+stime (/proc/<pid>/stat) and
VmRSS (/proc/<pid>/status) of the lock-screen process and, as the baseline of the same run, of the
Xvfb server that receives its frames, for the duration. The window repaints once a second.
"""

import argparse
import json
import os
import subprocess
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vexoser")
    parser.add_argument("--duration", type=float, default=60)
    args = parser.parse_args()
    xvfb, display = start_xvfb()
    with tempfile.TemporaryDirectory() as root:
        data = os.path.join(root, "data")
        os.makedirs(data)
        with open(os.path.join(data, "lock.json"), "w", encoding="utf-8") as f:
            json.dump({"enabled": True, "idle_minutes": 10, "lock_text": "本机维护中，请稍候",
                       "unlock_password": "abc123", "company_name": "星光网咖", "support_phone": "400-800-1234"},
                      f, ensure_ascii=False)
        env = dict(os.environ, DISPLAY=display, OV_AGENT_DATA_DIR=data, OV_PLATFORM_DIR=os.path.join(root, "platform"))
        ui = subprocess.Popen([args.vexoser, "lockscreen", "--once"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            log = os.path.join(data, "lock-ui.log")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if os.path.exists(log) and "锁屏界面已覆盖桌面" in open(log, encoding="utf-8").read():
                    break
                time.sleep(0.1)
            time.sleep(3)  # the first figures and fitted fonts settle
            ui0, x0, t0 = cpu_seconds(ui.pid), cpu_seconds(xvfb.pid), time.monotonic()
            peak = 0
            while time.monotonic() - t0 < args.duration:
                time.sleep(1)
                peak = max(peak, rss_kib(ui.pid))
            wall = time.monotonic() - t0
            ui_cpu, x_cpu = cpu_seconds(ui.pid) - ui0, cpu_seconds(xvfb.pid) - x0
            print(f"lock screen at rest over {wall:.0f} s: CPU {100 * ui_cpu / wall:.2f} % of one core, "
                  f"RSS {rss_kib(ui.pid)} KiB (peak {peak} KiB)")
            print(f"baseline Xvfb receiving its frames: CPU {100 * x_cpu / wall:.2f} % of one core, "
                  f"RSS {rss_kib(xvfb.pid)} KiB")
        finally:
            ui.kill()
            ui.wait(30)
            xvfb.terminate()
            xvfb.wait(30)


if __name__ == "__main__":
    main()
