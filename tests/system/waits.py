"""Waiting in the system tests for what another process or thread makes happen: a state the agent reaches,
a process gone after a kill, a line it prints, a file it writes. Every wait has a limit; the limit is a
bound for a hung test, never a measured time, so it is generous.

    wait_until("service running", lambda: ...)     # the predicate's true value, or the test fails
    poll(lambda: ...)                              # the last value, true or not: the caller decides
    lines = Lines(process.stdout); lines.wait_line("started")
"""

import threading
import time

import pytest

WAIT_LIMIT = 60      # seconds; a generous bound for a state to be reached (on a loaded machine of two
                     # cores too), never a measured time


def poll(predicate, limit=WAIT_LIMIT):
    """Calls predicate until it returns a true value or `limit` seconds have passed; the last value. The
    pause between calls grows from 10 ms to 100 ms."""
    deadline = time.monotonic() + limit
    pause = 0.01
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


def wait_until(what, predicate, limit=WAIT_LIMIT):
    """The true value of predicate once it has one; fails the test after `limit` seconds, naming `what`
    (a text, or a function that gives it then, to show the state that was reached instead)."""
    value = poll(predicate, limit)
    if not value:
        pytest.fail(f"not reached within {limit} s: {what() if callable(what) else what}")
    return value


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Lines:
    """The lines of a text stream (a child's output), collected by a thread of their own so that a test
    waits for a line with a limit instead of blocking on a read."""

    def __init__(self, stream, name="output-lines"):
        self.lines = []
        self._stream = stream
        self._changed = threading.Condition()
        self._ended = False
        self._reader = threading.Thread(target=self._read, name=name, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            for line in self._stream:
                with self._changed:
                    self.lines.append(line.rstrip("\n"))
                    self._changed.notify_all()
        finally:
            with self._changed:
                self._ended = True
                self._changed.notify_all()

    @property
    def text(self):
        with self._changed:
            return "\n".join(self.lines)

    def wait_line(self, text, timeout=WAIT_LIMIT):
        """The first line that holds the text, or None after `timeout` seconds or at the stream's end."""
        found = []

        def seen():
            found[:] = [line for line in self.lines if text in line][:1]
            return bool(found) or self._ended

        with self._changed:
            self._changed.wait_for(seen, timeout)
        return found[0] if found else None

    def wait_end(self, timeout=WAIT_LIMIT):
        """True once the stream has ended (the writer closed it or exited)."""
        with self._changed:
            return self._changed.wait_for(lambda: self._ended, timeout)

    def close(self, timeout=WAIT_LIMIT):
        """Waits for the reader to end, then closes the stream."""
        self._reader.join(timeout)
        self._stream.close()
