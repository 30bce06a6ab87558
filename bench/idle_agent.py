#!/usr/bin/python3
"""Memory and CPU time of an idle, connected `vexoser run`, and the start-up time of `vexoser version`.

Usage: bench/idle_agent.py <vexoser> [--duration 300] [--interval 1] [--startup-runs 200]
                           [--report-interval 5] [--baseline <another vexoser>]
Enrolls a fresh data directory against the fake center of the system tests (so the agent holds the
center's pin and CA), starts `vexoser run`, waits for the first report of the session and then samples
VmRSS (/proc/<pid>/status) and utime+stime (/proc/<pid>/stat) for the duration. The link's own work
(pings, reports at the policy's interval) is part of what is measured. At the end it reads the agent's
/proc/<pid>/smaps_rollup: RSS, PSS (shared pages divided among their users), USS (pages of this
process alone) and anonymous memory. --report-interval sets the policy's report interval (5 to 600 s;
default the center's 30 s). --baseline runs another build of the agent beside it, each against a
center of its own, over the same time, and prints the same figures for it.

After the agent has stopped, so that nothing else of the benchmark runs beside it, it times
`vexoser version` against /bin/true, run alternately the same number of times.
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests" / "system"
sys.path.insert(0, str(SYSTEM_TESTS))

from fakecenter import FakeCenter  # noqa: E402

CODE = "590431"
BOARD_UUID = "4C4C4544-0042-3510-8052-B4C04F4E3132"
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                   "NO_PROXY", "no_proxy")
TICKS = os.sysconf("SC_CLK_TCK")


class Agent:
    """A fresh machine (data directory, platform folder with a fixed hardware fingerprint) enrolled at
    the center; .start() runs `vexoser run` with its output in run.log."""

    def __init__(self, vexoser, root, center):
        self.vexoser = str(vexoser)
        self.root = pathlib.Path(root)
        platform = self.root / "platform"
        (platform / "wmi").mkdir(parents=True)
        (platform / "wmi" / "Win32_ComputerSystemProduct.json").write_text(
            f'[{{"UUID": "{BOARD_UUID}"}}]', encoding="utf-8")
        (platform / "wmi" / "Win32_BaseBoard.json").write_text('[{"SerialNumber": "BSN-0001"}]', encoding="utf-8")
        env = dict(os.environ)
        for name in ("OV_SERVICE_NAME", "ProgramData", *PROXY_VARIABLES):
            env.pop(name, None)
        env["OV_AGENT_DATA_DIR"] = str(self.root / "data")
        env["OV_PLATFORM_DIR"] = str(platform)
        self.env = env
        done = subprocess.run([self.vexoser, "enroll", CODE, "--yes", "--no-service", "--endpoint", center.endpoint,
                               "--ca", str(center.ca_path)], env=env, input="", capture_output=True,
                              encoding="utf-8", timeout=60, check=False)
        if done.returncode != 0:
            sys.exit("enroll failed:\n" + done.stdout + done.stderr)
        self.process = None
        self._output = None

    def start(self):
        self._output = (self.root / "run.log").open("w", encoding="utf-8")
        self.process = subprocess.Popen([self.vexoser, "run"], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self._output, stderr=subprocess.STDOUT)
        return self.process

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)
        if self._output is not None:
            self._output.close()
        self.process = None

    def output(self):
        return (self.root / "run.log").read_text(encoding="utf-8", errors="replace")


def status_kib(pid, field="VmRSS"):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError("no " + field)


def rss_kib(pid):
    return status_kib(pid)


def smaps_kib(pid):
    """Rss, Pss, USS (Private_Clean + Private_Dirty) and Anonymous of /proc/<pid>/smaps_rollup, in KiB."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0])
    return {"rss": fields["Rss"], "pss": fields["Pss"],
            "uss": fields["Private_Clean"] + fields["Private_Dirty"], "anon": fields["Anonymous"]}


def run_once(argv):
    """Wall time and CPU time (user + system) of one run of argv, output discarded."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=30)
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def compare_startup(vexoser, runs):
    """Wall and CPU times of `vexoser version` and /bin/true, run alternately in the same run."""
    ours, baseline = [], []
    for _ in range(runs):
        ours.append(run_once([vexoser, "version"]))
        baseline.append(run_once(["/bin/true"]))
    return ours, baseline


def cpu_seconds(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()  # after "pid (comm) "; fields[0] is the state
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def measure(agents, duration, interval):
    """Samples every agent's RSS each interval for the duration; per agent the figures at the end."""
    rss = {a: [] for a in agents}
    cpu0 = {a: cpu_seconds(a.process.pid) for a in agents}
    began = time.monotonic()
    while time.monotonic() - began < duration:
        for a in agents:
            if a.process.poll() is not None:
                sys.exit("the agent ended:\n" + a.output())
            rss[a].append(rss_kib(a.process.pid))
        time.sleep(interval)
    elapsed = time.monotonic() - began
    figures = {}
    for a in agents:
        pid = a.process.pid
        rss[a].append(rss_kib(pid))
        figures[a] = {"elapsed": elapsed, "cpu": cpu_seconds(pid) - cpu0[a], "rss": rss[a],
                      "anon": status_kib(pid, "RssAnon"), "file": status_kib(pid, "RssFile"), "smaps": smaps_kib(pid)}
    return figures


def report(name, f, center):
    rss, smaps, elapsed, cpu = f["rss"], f["smaps"], f["elapsed"], f["cpu"]
    print(f"{name}: idle `vexoser run`, connected: {elapsed:.0f} s, {len(rss)} samples, "
          f"{len(center.connections)} connection(s), {len(center.frames)} frames received by the center, "
          f"{len(center.messages('report.server'))} reports")
    print(f"VmRSS  max {max(rss) / 1024:.2f} MiB  last {rss[-1] / 1024:.2f} MiB  first {rss[0] / 1024:.2f} MiB"
          f"   (goal <= 12 MiB)")
    print(f"       at the end: RssAnon {f['anon'] / 1024:.2f} MiB, RssFile {f['file'] / 1024:.2f} MiB"
          " (mapped program and shared libraries)")
    print(f"memory at the end: RSS {smaps['rss'] / 1024:.2f} MiB, PSS {smaps['pss'] / 1024:.2f} MiB, "
          f"USS {smaps['uss'] / 1024:.2f} MiB, anonymous {smaps['anon'] / 1024:.2f} MiB"
          "   (goals: RSS <= 12 MiB, PSS <= 9 MiB)")
    print(f"CPU    {cpu:.2f} s in {elapsed:.0f} s = {100 * cpu / elapsed:.3f} % of one core   (goal <= 0.1 %)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vexoser")
    parser.add_argument("--duration", type=float, default=300)
    parser.add_argument("--interval", type=float, default=1)
    parser.add_argument("--startup-runs", type=int, default=200)
    parser.add_argument("--report-interval", type=int, default=None)
    parser.add_argument("--baseline", default=None, help="another build of vexoser, measured beside it")
    args = parser.parse_args()
    builds = [("this build", pathlib.Path(args.vexoser).resolve())]
    if args.baseline:
        builds.append(("baseline", pathlib.Path(args.baseline).resolve()))

    with tempfile.TemporaryDirectory(prefix="ov-idle-bench-") as root:
        runs = []
        try:
            for i, (name, binary) in enumerate(builds):
                center = FakeCenter(pathlib.Path(root) / f"center{i}").start()
                if args.report_interval is not None:
                    center.policy = {"report_interval": args.report_interval}
                agent = Agent(binary, pathlib.Path(root) / f"machine{i}", center)
                runs.append((name, agent, center))
                agent.start()
            for name, agent, center in runs:
                if center.wait_frame("report.server", timeout=60) is None:
                    sys.exit(f"{name}: the agent did not connect:\n" + agent.output())
            figures = measure([agent for _, agent, _ in runs], args.duration, args.interval)
            for name, agent, center in runs:
                report(name, figures[agent], center)
        finally:
            for _, agent, center in runs:
                agent.stop()
                center.stop()

    if args.startup_runs > 0:
        vexoser = builds[0][1]
        ours, baseline = compare_startup(str(vexoser), args.startup_runs)
        for what, index in (("wall", 0), ("CPU", 1)):
            mine = statistics.median(t[index] for t in ours) * 1000
            base = statistics.median(t[index] for t in baseline) * 1000
            ratio = f"{mine / base:.1f}x" if base > 0 else "n/a"
            print(f"start-up {what:4}, {args.startup_runs} runs each, alternately: `vexoser version` median "
                  f"{mine:.2f} ms, /bin/true median {base:.2f} ms: {ratio}   (goal <= 3x)")

if __name__ == "__main__":
    main()
