#!/usr/bin/python3
"""Time from a dropped link connection to the next hello, at the first back-off step.

Usage: bench/reconnect_time.py <vexoser> [--runs 5]
Each run enrolls nothing new: one machine is enrolled once (see idle_agent.py); every run starts a fresh
`vexoser run` (so the back-off is at its first step), waits for the session's first report, cuts the TCP
connection with the fake center's .drop() (no close frame) and times, with the center's own frame times,
the next connection's hello against the moment the dropped connection ended. The expected figure is the
first back-off step (0.8-1.2 s) plus the dial and TLS handshake.
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

from idle_agent import Agent, FakeCenter


def one_run(agent, center):
    """Seconds from the end of the dropped connection to the next hello (and from the drop call)."""
    since = len(center.frames)
    conn_before = len(center.connections)
    agent.start()
    try:
        if center.wait_frame("report.server", timeout=60, since=since) is None:
            sys.exit("the agent did not connect:\n" + agent.output())
        dropped = center.current_connection()
        after = len(center.frames)
        dropped_at = time.monotonic()
        center.drop()
        hello = center.wait_frame("hello", timeout=30, since=after)
        if hello is None or hello["conn"] == dropped:
            sys.exit("no hello after the drop:\n" + agent.output())
        center.wait_for(lambda: center.connections[dropped].get("ended_t") is not None, timeout=10)
        ended = center.connections[dropped].get("ended_t") or dropped_at
        if len(center.connections) - conn_before != 2:
            sys.exit(f"expected two connections, saw {len(center.connections) - conn_before}")
        return hello["t"] - ended, hello["t"] - dropped_at
    finally:
        agent.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vexoser")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="ov-reconnect-bench-") as root:
        center = FakeCenter(pathlib.Path(root) / "center").start()
        try:
            agent = Agent(pathlib.Path(args.vexoser).resolve(), pathlib.Path(root) / "machine", center)
            times = [one_run(agent, center) for _ in range(args.runs)]
        finally:
            center.stop()
        if center.errors:
            sys.exit("the fake center failed:\n" + "\n".join(center.errors))

    ended = [t[0] for t in times]
    print(f"drop -> next hello over {args.runs} runs (first back-off step, expected 0.8-1.2 s + dial):")
    print("  from the connection's end: " + ", ".join(f"{t:.3f}" for t in ended) + " s")
    print("  from the drop call:        " + ", ".join(f"{t[1]:.3f}" for t in times) + " s")
    print(f"  min {min(ended):.3f}  median {statistics.median(ended):.3f}  max {max(ended):.3f} s")


if __name__ == "__main__":
    main()
