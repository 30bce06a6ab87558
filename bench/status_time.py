#!/usr/bin/python3
"""Whole-process time of `vexoser status` on an enrolled machine with a 4 MiB log of sealed lines.

Builds nothing. Usage: bench/status_time.py <vexoser> [--make-identity <ov_make_identity>] [--runs 20]
The identity tool defaults to tests/tools/ov_make_identity of the same build folder. The baseline of
the same run is `vexoser version` (process start without log or identity), so the ratio shows what the
report itself costs: opening the log, the identity, the sealing check and the tail of the sealed log.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

LOG_TARGET = 4 * 1024 * 1024
LINE = "2025-03-01 08:{m:02d}:{s:02d}.000 [{level}] 上报完成 seq={n} cpu=37 mem=61 disk=D: net=up\n"


def plain_lines(start, count):
    levels = ("INFO", "INFO", "INFO", "WARN")
    return "".join(
        LINE.format(m=(n // 60) % 60, s=n % 60, level=levels[n % 4], n=n) for n in range(start, start + count)
    )


def timed(cmd, env, runs):
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - began)
        if done.returncode != 0:
            sys.exit(f"{' '.join(cmd)} exited with {done.returncode}")
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vexoser")
    parser.add_argument("--make-identity")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    vexoser = pathlib.Path(args.vexoser).resolve()
    make_identity = pathlib.Path(args.make_identity or vexoser.parents[2] / "tests/tools/ov_make_identity")

    with tempfile.TemporaryDirectory(prefix="ov-status-bench-") as root:
        env = dict(os.environ)
        env.pop("OV_SERVICE_NAME", None)
        env["OV_AGENT_DATA_DIR"] = os.path.join(root, "data")
        env["OV_PLATFORM_DIR"] = os.path.join(root, "platform")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        subprocess.run([str(make_identity), "--days", "90"], env=env, stdout=subprocess.DEVNULL, check=True)

        # Plain lines appended in chunks; each status run seals what was appended, until the sealed
        # log reaches 4 MiB.
        log = pathlib.Path(env["OV_AGENT_DATA_DIR"]) / "vexoser.log"
        written = 0
        while not log.exists() or log.stat().st_size < LOG_TARGET:
            size = log.stat().st_size if log.exists() else 0
            count = max(200, (LOG_TARGET - size) // 2 // len(LINE))
            with log.open("a", encoding="utf-8") as f:
                f.write(plain_lines(written, count))
            written += count
            subprocess.run([str(vexoser), "status"], env=env, stdout=subprocess.DEVNULL, check=True)
        lines = log.read_text(encoding="utf-8").splitlines()
        log_size = log.stat().st_size
        if any(" [" in line for line in lines):
            sys.exit("the log still holds plain lines")

        status = timed([str(vexoser), "status"], env, args.runs)
        baseline = timed([str(vexoser), "version"], env, args.runs)

    print(f"log: {log_size} bytes, {len(lines)} sealed lines; {args.runs} runs each")
    for name, times in (("status", status), ("version (baseline)", baseline)):
        print(f"{name:20s} min {min(times) * 1000:8.1f} ms   median {statistics.median(times) * 1000:8.1f} ms")
    print(f"status / baseline    median ratio {statistics.median(status) / statistics.median(baseline):.1f}")


if __name__ == "__main__":
    main()
