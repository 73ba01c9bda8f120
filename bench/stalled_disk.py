"""Where events go when the disk under the outputs stalls during an output switch or
a stop.

The outputs live on a small ext4 file system in a loop device, which `fsfreeze`
stalls: every write, length change and sync waits until it is thawed, as on a disk
that has stopped answering (reads pass). A board on loopback (tests/python/
boardsim.py) streams 20,000 numbered 1000-byte events a second; the server records
them into "old". Needs root (mount, losetup, fsfreeze). Three scenarios:

  switch   freeze; PUT /acq/output "new" (it answers after its 4 s wait for the old
           writer); thaw 8 s after the freeze. Prints the events sent after the
           switch's answer that were recorded in "old" (should be none), and those in
           neither output that no drop line of the log counts.
  delete   the same, with DELETE /acq "old" sent right after the switch's answer.
  stop     freeze; begin the switch; Server.stop() 1 s later; thaw once it returned.
           Prints the events not on disk when the stop returned (what was recorded
           in the end, the writers having finished after the thaw, minus what was on
           disk then: reads pass a frozen disk) against the count of the stop's
           ERROR lines "Storage writer did not finish in time".

    sudo PYTHONPATH=build/python /usr/bin/python3 bench/stalled_disk.py [switch delete stop]
"""
import contextlib
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))
os.environ.setdefault("_LOG_LEVEL", "zodazive_zu=debug")

import boardsim  # noqa: E402
import recording  # noqa: E402
from conftest import free_port  # noqa: E402

RATE, SIZE = 20000, 1000


class Disk:
    """A loop-mounted ext4 of 1 GiB under a temporary directory."""

    def __init__(self):
        work = tempfile.mkdtemp(prefix="zz-stall-")
        self.image, self.path = os.path.join(work, "disk.img"), os.path.join(work, "mnt")
        os.mkdir(self.path)
        subprocess.run(["truncate", "-s", "1G", self.image], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        subprocess.run(["mount", "-o", "loop", self.image, self.path], check=True)
        self.frozen = False

    def freeze(self):
        subprocess.run(["fsfreeze", "-f", self.path], check=True)
        self.frozen = True

    def thaw(self):
        if self.frozen:
            subprocess.run(["fsfreeze", "-u", self.path], check=True)
            self.frozen = False

    def close(self):
        self.thaw()
        subprocess.run(["umount", self.path], check=True)
        os.remove(self.image)


@contextlib.contextmanager
def recording_server():
    """A server recording the board into "old" on a Disk ("new" exists too)."""
    from zodazive_zu import Server

    disk = Disk()
    try:
        port = free_port()
        server = Server(("127.0.0.1", port), disk.path)
        server.start()
        try:
            assert recording.call(port, "POST", "/acq", {"name": "new"},
                                  json.dumps({"metadata": recording.METADATA}))[0] == 200
            ports = recording.start_recording(port, "old")
            board = recording.Board(ports, RATE, RATE * 16, SIZE)
            time.sleep(2)
            yield disk, server, port, board
        finally:
            disk.thaw()
            server.stop()
            board.kill()
    finally:
        disk.close()


def numbers(disk, name):
    return {boardsim.number(e) for e in recording.iter_events(os.path.join(disk.path, name))}


def log_lines(*texts):
    for path in glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "**", "proc *"),
                          recursive=True):
        with open(path, errors="replace") as f:
            for line in f:
                if any(t in line for t in texts):
                    yield line


def field_sum(lines, name):
    return sum(int(m.group(1)) for line in lines for m in [re.search(name + r"=(\d+)", line)] if m)


def run_switch(delete):
    start = time.monotonic()
    with recording_server() as (disk, server, port, board):
        disk.freeze()
        frozen_at = time.monotonic()
        time.sleep(0.5)
        status = recording.call(port, "PUT", "/acq/output", {"name": "new"})[0]
        answered = time.monotonic()
        deleted = {}
        if delete:
            def send_delete():
                t = time.monotonic()
                deleted["status"] = recording.call(port, "DELETE", "/acq", {"name": "old"})[0]
                deleted["took"] = time.monotonic() - t
            deleter = threading.Thread(target=send_delete)
            deleter.start()
        time.sleep(max(0.0, frozen_at + 8 - time.monotonic()))
        disk.thaw()
        if delete:
            deleter.join(60)
        sent = board.wait(timeout=120)
        after = board.sent_before(answered)  # events from this number on came after the answer
        time.sleep(1)
        assert recording.call(port, "PUT", "/acq/output", {})[0] == 200
        old, new = numbers(disk, "old"), numbers(disk, "new")
    missing = set(range(after, sent)) - old - new
    counted = field_sum(log_lines("Dropped event packages", "Events lost", "Dropping events"),
                        "count")
    print(f"{'delete' if delete else 'switch'}: the switch answered {status} after "
          f"{answered - frozen_at - 0.5:.1f} s"
          + (f"; DELETE answered {deleted.get('status')} after {deleted.get('took', 0):.1f} s"
             if delete else ""))
    print(f"  events sent {sent}, in old {len(old)}, in new {len(new)}; sent after the "
          f"switch's answer: {sent - after}")
    print(f"  of those, in the old output: {sum(1 for n in old if n >= after)}; in neither: "
          f"{len(missing)}; counted by drop lines: {counted}; lost uncounted: "
          f"{max(0, len(missing) - counted)}  ({time.monotonic() - start:.0f} s)")


def run_stop():
    with recording_server() as (disk, server, port, board):
        disk.freeze()
        switch = threading.Thread(
            target=lambda: recording.call(port, "PUT", "/acq/output", {"name": "new"}))
        switch.start()
        time.sleep(1)
        t = time.monotonic()
        server.stop()
        took = time.monotonic() - t
        on_disk = sum(recording.count_on_disk(os.path.join(disk.path, n)) for n in ("old", "new"))
        disk.thaw()
        switch.join(30)
        # The writers left to end on their own finish now.
        deadline = time.monotonic() + 30
        while (len(list(log_lines("finished after it was given up on")))
               < len(list(log_lines("did not finish in time")))) and time.monotonic() < deadline:
            time.sleep(0.1)
        recorded = len(numbers(disk, "old")) + len(numbers(disk, "new"))
    gave_up = list(log_lines("did not finish in time"))
    print(f"stop: Server.stop took {took:.1f} s; events on disk when it returned {on_disk}, "
          f"recorded in the end {recorded}")
    print(f"  not on disk when the stop returned: {recorded - on_disk}; counted by its lines "
          f"'{'Storage writer did not finish in time'}' at "
          f"{'/'.join(sorted({line.split()[1] for line in gave_up})) or '-'}: "
          f"{field_sum(gave_up, 'unwritten')}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        if sys.argv[2] == "stop":
            run_stop()
        else:
            run_switch(sys.argv[2] == "delete")
        return
    # Each scenario in a process of its own, with a log of its own.
    for scenario in sys.argv[1:] or ["switch", "delete", "stop"]:
        env = dict(os.environ, XDG_DATA_HOME=tempfile.mkdtemp(prefix="zz-bench-data-"))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--one", scenario], env=env,
                       stderr=subprocess.DEVNULL, check=False)


if __name__ == "__main__":
    main()
