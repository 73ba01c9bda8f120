"""The board's stream restarted in the middle of a package: is the first whole event
after the restart recorded as sent, and is the end of a package there ever joined
to an event? And is a stream without a restart recorded exactly as before?

The server runs in a process of its own, started afresh for each run, as in
gap_join.py (whose server script it uses: real-time signals hold and release a
thread, a line on stdin sets a socket's receive buffer). The board is this script,
with the packages of umbrix_gaps.py: SIZE bytes (the event number in the low nibbles
of bytes 3 and 4 and in byte 5, random sample bytes 0x20-0xDF elsewhere, so that no
stop word begins in them, the stop word FA CE FE ED at the end), three to an event,
the events' numbers 3001 apart so that no two events join. The answer stop word is
0A 0B. Each run is one loop of the packager: the default one (model "vantorv3",
each package an event of its own) or the Umbrix one (model "divavir1_evora2", the
packages of an event joined).

MODE=scenes. 28 scenes, one after the other on one recording: each of four restarts
with each of seven first bytes after it. Before the restart the board sends whole
events and then the head of a package; after it, the scene's first bytes and two
whole events. The restarts:

  gap         the UDP reader thread ("zz-udp-reader") is held while a burst of BURST
              events goes out, the socket's receive buffer set to RCVBUF: the
              kernel keeps the head of the burst and drops the rest. The burst's
              datagrams never end at a package boundary, so what is kept ends
              inside a package. The reader is released, and once the socket is
              empty the first bytes go out: the first datagram after the drop
  connection  PUT /connection/udp to another receiver port of the same board
  clear       PUT /connection/clear (the packager is reset)
  format      PUT /server/data-format with the answer stop word 0C0D, the next
              time 0A0B again (of one length, so the cutting rule stays the same)

Each restart's HTTP reply is awaited before the bytes after it are sent; after a
clear and a new data format SETTLE seconds more pass, because the packager's new
task, once it runs, discards whatever is queued for it. The bytes before a restart
are sent only once the last whole event before them is on disk, and a scene ends
once its last event is: every scene begins on a quiet, drained server.

The first bytes after the restart: none (a package starts); the stop word's last
1, 2 or 3 bytes (ED, FEED, CEFEED: the rest of a package whose head came before);
tail10, a 10-byte end of a package whose stop word comes too early for the cutting
rule to end a package there; tail200, a 200-byte end of a package whose bytes 3-5
read the next event's number + 100; answer, the last byte of the answer stop word
in force after the restart (the rest of an 8-byte answer whose head came before).
Outside a gap the first bytes are the rest of the package whose head the board sent
before the restart.

Every recorded event is parsed: a run of whole packages of one event (default: a
package), with or without 1-3 of the stop word's last bytes, or an answer stop
word's last byte, in front; a 200-byte
tail alone; or malformed (anything else: bytes of two events joined). Per scene the
first whole event after the restart is: whole (recorded as sent; default: its three
packages each an event of its own), kept (Umbrix: its packages in one event, behind
stop-word bytes), split (its packages in more than one event), joined (its bytes in
a malformed event) or missing; "+k" where stop-word bytes were kept in front of its
first package (in the default loop a whole event may carry them); the 200-byte tail
is recorded alone or joined; "!n": n malformed events recorded in the scene. A scene
is void, and left out of the totals, when the kernel dropped nothing in the burst,
dropped anything after it, kept something other than a head of the burst (the
packages recorded are checked against the datagrams its drop count leaves), or the
events around the restart never reached the disk.

MODE=stream. No restart: per loop, once the data format is set and the recording
started, EVENTS events (three packages each, an answer package ending 0A0B between
two packages now and then), from a package boundary, in datagrams of 200-1400
bytes, paced so that the kernel drops nothing (its drop count is checked); the
recorded events, their count and a sha256 of them (each behind its length) are
printed, and for each round whether both variants recorded the same bytes.

MODE=both (default) runs both. The variants run interleaved, ROUNDS times; the
yardstick is the variant named first (the module before the change).

    /usr/bin/python3 bench/restart_scenes.py BEFORE=<dir of the old module> \\
        [AFTER=build/python] [ROUNDS=3] [MODE=both|scenes|stream] [SIZE=500] \\
        [BURST=60] [RCVBUF=20000] [SETTLE=0.1] [EVENTS=5000]
"""
import ctypes
import hashlib
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zz-bench-data-"))

import boardsim  # noqa: E402
from benchserver import free_port  # noqa: E402
from gap_join import HOLD_SIGNAL, RELEASE_SIGNAL, SERVER, SYS_TGKILL, arg  # noqa: E402
from recording import METADATA, call, count_on_disk, free_udp_port, iter_events  # noqa: E402
from umbrix_gaps import SAMPLE, write_number  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)
STOP = boardsim.STOP_WORD
LOOPS = (("default", "vantorv3"), ("umbrix", "divavir1_evora2"))
KINDS = ("gap", "connection", "clear", "format")
FIRSTS = ("none", "ED", "FEED", "CEFEED", "tail10", "tail200", "answer")
PER_EVENT = 3
ANSWER_WORDS = (bytes.fromhex("0A0B"), bytes.fromhex("0C0D"))  # the format scenes take turns
PRE_EVENTS = 2  # whole events before a restart other than a gap


def number(g):
    return g * 3001 % 65536


def chunks(data, rng, lo=200, hi=1400):
    """`data` cut into pieces of random sizes."""
    out, at = [], 0
    while at < len(data):
        n = rng.randint(lo, hi)
        out.append(data[at:at + n])
        at += n
    return out


def proc_udp(port):
    """(bytes queued, datagrams dropped) of the UDP socket bound to 127.0.0.1:`port`."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16), int(fields[-1])
    raise AssertionError(f"no UDP socket on port {port}")


def wait_still(path, still, timeout, poll=0.02):
    """Until the recording at `path` has not grown for `still` seconds, or
    `timeout` has passed."""
    deadline = time.monotonic() + timeout
    last, since = count_on_disk(path), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(poll)
        n = count_on_disk(path)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= still:
            return


def readers(pid):
    """The threads of `pid` named zz-udp-reader."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "zz-udp-reader":
                    found.append(int(tid))
        except OSError:
            pass
    return found


def last_event(path):
    """The last event on disk (None while there is none)."""
    n = 0
    while os.path.exists(os.path.join(path, f"{n + 1}.idx")):
        n += 1
    while n >= 0:
        try:
            with open(os.path.join(path, f"{n}.idx"), "rb") as f:
                idx = f.read()
            if len(idx) >= 8:
                offset, length = struct.unpack_from("<II", idx, len(idx) // 8 * 8 - 8)
                with open(os.path.join(path, f"{n}.bin"), "rb") as f:
                    f.seek(offset)
                    return f.read(length)
        except OSError:
            pass
        n -= 1
    return None


class Server:
    """The server script of gap_join.py in a child process, connected to this
    board and recording into a new acquisition, the packager set for `model`."""

    def __init__(self, module_dir, model):
        self.out = tempfile.mkdtemp(prefix="zz-restart-")
        self.path = os.path.join(self.out, "run")
        self.port = free_port()
        env = dict(os.environ, PYTHONPATH=module_dir)
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, str(self.port), self.out],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.replies, self.log = [], []
        self.model = model
        self.formats = 0
        self.answers = None  # the answer stop word set
        self.sock = None
        self.small_buffer = None  # the receiver port whose buffer is RCVBUF
        try:
            for line in self.proc.stdout:
                if line.startswith("READY"):
                    break
            else:
                raise AssertionError("the server ended before it was ready")
            threading.Thread(target=self._read, daemon=True).start()
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            self.sock.bind(("127.0.0.1", 0))
            self.board = self.sock.getsockname()[1]
            self.connect()
            self.data_format("0A0B")
            assert call(self.port, "POST", "/acq", {"name": "run"},
                        json.dumps({"metadata": METADATA}))[0] == 200
            assert call(self.port, "PUT", "/acq/output", {"name": "run"})[0] == 200
        except BaseException:
            self.close()
            raise

    def _read(self):
        # The server's log goes to its output too: kept, with the replies.
        for line in self.proc.stdout:
            (self.replies if line.startswith("RCVBUF") else self.log).append(line.rstrip())

    def connect(self):
        self.receiver = free_udp_port()
        status, body = call(self.port, "PUT", "/connection/udp",
                            {"board": f"127.0.0.1:{self.board}",
                             "receiver": f"127.0.0.1:{self.receiver}"})
        assert status == 200, body

    def data_format(self, answers):
        status, body = call(self.port, "PUT", "/server/data-format",
                            {"model": self.model, "events": "FACEFEED", "answers": answers})
        assert status == 200, body
        self.answers = bytes.fromhex(answers)

    def next_format(self):
        """A new data format: the answer stop word 0C0D and 0A0B by turns."""
        self.formats += 1
        self.data_format(ANSWER_WORDS[self.formats % 2].hex().upper())

    def answer_word_after(self, kind):
        """The answer stop word in force after a restart of `kind`."""
        return ANSWER_WORDS[(self.formats + 1) % 2] if kind == "format" else self.answers

    def clear(self):
        status, body = call(self.port, "PUT", "/connection/clear")
        assert status == 200, body

    def set_rcvbuf(self, size):
        if self.small_buffer == self.receiver:
            return
        before = len(self.replies)
        self.proc.stdin.write(f"RCVBUF {self.receiver} {size}\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + 10
        while len(self.replies) == before and time.monotonic() < deadline:
            time.sleep(0.01)
        assert self.replies[before:] == ["RCVBUF 1"], self.replies
        self.small_buffer = self.receiver

    def reader(self):
        """The one UDP reader thread (the one of the previous connection may still
        be ending)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = readers(self.proc.pid)
            if len(found) == 1:
                return found[0]
            time.sleep(0.01)
        raise AssertionError("no single zz-udp-reader thread")

    def signal(self, tid, sig):
        LIBC.syscall(SYS_TGKILL, self.proc.pid, tid, int(sig))

    def send(self, pieces):
        for p in pieces:
            self.sock.sendto(boardsim.HEADER + p, ("127.0.0.1", self.receiver))

    def udp(self):
        return proc_udp(self.receiver)

    def wait_last(self, expected, timeout=10):
        """Until the last event on disk is `expected`; False on time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if last_event(self.path) == expected:
                return True
            time.sleep(0.01)
        return False

    def wait_still(self, still=0.3, timeout=10):
        wait_still(self.path, still, timeout)

    def wait_drained(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.udp()[0] > 0 and time.monotonic() < deadline:
            time.sleep(0.005)

    def events(self):
        """Stops the recording and returns its events."""
        assert call(self.port, "PUT", "/acq/output")[0] == 200
        return list(iter_events(self.path))

    def close(self):
        if self.sock:
            self.sock.close()
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.out, ignore_errors=True)


class Board:
    """Numbered events of PER_EVENT packages of `size` bytes, made as needed."""

    def __init__(self, size, seed):
        self.size = size
        self.rng = random.Random(seed)
        self.next = 0
        self.packages = {}  # (event, k) -> bytes
        self.index = {}  # package bytes -> (event, k)

    def package(self, n):
        p = bytearray(self.rng.randbytes(self.size).translate(SAMPLE))
        write_number(p, 0, n)
        p[-len(STOP):] = STOP
        return p

    def event(self):
        """A new event: its number and its packages."""
        g = self.next
        self.next += 1
        for k in range(PER_EVENT):
            p = bytes(self.package(number(g)))
            self.packages[g, k] = p
            self.index[p] = (g, k)
        return g

    def bytes_of(self, g):
        return b"".join(self.packages[g, k] for k in range(PER_EVENT))

    def last_record(self, g, umbrix):
        """The record that ends event g on disk."""
        return self.bytes_of(g) if umbrix else self.packages[g, PER_EVENT - 1]

    def split_package(self, first, near, answer_word):
        """A package of an event of its own (never completed) and where a restart
        cuts it: (head sent before, first bytes after). `near`: the number that
        a 200-byte end carries in its bytes 3-5. For "answer", an answer ending
        in `answer_word` cut before its last byte."""
        g = self.next
        self.next += 1  # a number of its own, whatever is cut
        if first == "answer":
            answer = bytes.fromhex("AD0000010000") + answer_word
            return answer[:-1], answer[-1:]
        p = self.package(number(g))
        size = self.size
        at = {"none": size // 2, "ED": size - 1, "FEED": size - 2, "CEFEED": size - 3,
              "tail10": size - 10, "tail200": size - 200}[first]
        if first == "tail200":
            write_number(p, at, near)
        p = bytes(p)
        return p[:at], (b"" if first == "none" else p[at:])


def near_number(n):
    return n + 100 if n < 65436 else n - 100


def run_scene(srv, board, kind, first, umbrix, opts, rng):
    scene = {"kind": kind, "first": first, "void": [], "start": count_on_disk(srv.path)}
    if kind == "gap":
        burst_first = board.next
        burst = b"".join(board.bytes_of(board.event()) for _ in range(opts["burst"]))
        burst_last = board.next - 1
    else:
        pre = [board.event() for _ in range(PRE_EVENTS)]
    upcoming = number(board.next + 1)  # the first whole event after the restart
    head, first_bytes = board.split_package(first, near_number(upcoming),
                                            srv.answer_word_after(kind))
    e1, e2 = board.event(), board.event()
    assert number(e1) == upcoming
    scene.update(e1=e1, first_bytes=first_bytes,
                 tail=first_bytes if first == "tail200" else None)

    if kind == "gap":
        # Datagrams end half a package into a package, never at a package
        # boundary, and none is shorter than the one before: the kernel, once
        # it drops one, keeps no later one (a shorter one may still fit).
        size = board.size
        data = burst + head
        pieces = [data[:size * 2 + size // 2]]
        at = len(pieces[0])
        while at < len(data):
            step = 2 * size if len(data) - at >= 4 * size else len(data) - at
            pieces.append(data[at:at + step])
            at += step
        srv.set_rcvbuf(opts["rcvbuf"])
        reader = srv.reader()
        _, drops0 = srv.udp()
        srv.signal(reader, HOLD_SIGNAL)
        time.sleep(0.005)
        srv.send(pieces)
        time.sleep(0.02)
        srv.signal(reader, RELEASE_SIGNAL)
        srv.wait_drained()
        _, drops1 = srv.udp()
        srv.wait_still()
        if drops1 == drops0:
            scene["void"].append("no kernel drop")
        # The kernel kept the datagrams it did not drop: if they are the head of
        # the burst, these many of its packages are whole.
        kept = sum(len(p) for p in pieces[:len(pieces) - (drops1 - drops0)])
        scene["burst"] = (burst_first, burst_last, kept // size)
    else:
        data = b"".join(board.bytes_of(g) for g in pre) + head
        # The last datagram holds the end of the last whole event and the head:
        # the packager takes both at once, before the restart.
        split = len(data) - len(head) - 100
        srv.send(chunks(data[:split], rng) + [data[split:]])
        if not srv.wait_last(board.last_record(pre[-1], umbrix)):
            scene["void"].append("events before the restart not recorded")
        _, drops1 = srv.udp()
        if kind == "connection":
            srv.connect()
            _, drops1 = srv.udp()
        elif kind == "clear":
            srv.clear()
            time.sleep(opts["settle"])
        else:
            srv.next_format()
            time.sleep(opts["settle"])

    after = first_bytes + board.bytes_of(e1) + board.bytes_of(e2)
    srv.send(chunks(after, rng))
    if not srv.wait_last(board.last_record(e2, umbrix)):
        scene["void"].append("last event not recorded")
    srv.wait_still(0.1)
    _, drops2 = srv.udp()
    if drops2 != drops1:
        scene["void"].append(f"kernel dropped {drops2 - drops1} datagrams after the restart")
    scene["end"] = count_on_disk(srv.path)
    return scene


def parse(ev, board, size):
    """(lead, [(event, k), ...]) when `ev` is a run of whole packages of one event,
    in order, behind `lead` (none, 1-3 of the stop word's last bytes, or an answer
    stop word's last byte); None otherwise."""
    lead = len(ev) % size
    ends = [STOP[len(STOP) - lead:]] + ([w[-1:] for w in ANSWER_WORDS] if lead == 1 else [])
    if lead > 3 or len(ev) < size or ev[:lead] not in ends:
        return None
    ids = [board.index.get(ev[i:i + size]) for i in range(lead, len(ev), size)]
    if None in ids:
        return None
    g = ids[0][0]
    if any(x != (g, ids[0][1] + i) for i, x in enumerate(ids)):
        return None
    return lead, ids


def judge(scene, events, board, umbrix, size):
    """The scene's outcome from the events recorded while it ran."""
    mine = events[scene["start"]:scene["end"]]
    runs, malformed = [], []
    for ev in mine:
        run = parse(ev, board, size)
        if run is not None:
            runs.append(run)
        elif scene["tail"] is None or ev != scene["tail"]:
            malformed.append(ev)
    e1 = scene["e1"]
    of_e1 = [(lead, ids) for lead, ids in runs if ids[0][0] == e1]
    pkgs = [board.packages[e1, k] for k in range(PER_EVENT)]
    kept = any(lead > 0 for lead, _ in of_e1)
    if umbrix:
        if (0, [(e1, k) for k in range(PER_EVENT)]) in of_e1:
            outcome = "whole"
        elif len(of_e1) == 1 and len(of_e1[0][1]) == PER_EVENT:
            outcome = "kept"
        elif any(p in ev for ev in malformed for p in pkgs):
            outcome = "joined"
        elif of_e1:
            outcome = "split"
        else:
            outcome = "missing"
    else:
        alone = {ids[0][1] for _, ids in of_e1}
        if alone == set(range(PER_EVENT)) and len(of_e1) == PER_EVENT:
            outcome = "whole"
        elif any(p in ev for ev in malformed for p in pkgs):
            outcome = "joined"
        else:
            outcome = "missing"
    res = {"outcome": outcome, "kept": kept, "malformed": len(malformed), "tail": None,
           "void": list(scene["void"])}
    if scene["tail"] is not None:
        t = scene["tail"]
        res["tail"] = ("alone" if t in mine else
                       "joined" if any(t in ev for ev in mine) else "dropped")
    if "burst" in scene:
        # What the kernel kept must be a head of the burst: recorded packages of
        # the burst with none missing before the last.
        lo, hi, whole = scene["burst"]
        got = sorted({x for _, ids in runs for x in ids if lo <= x[0] <= hi})
        if not got:
            res["void"].append("nothing of the burst kept")
        elif got != [(g, k) for g in range(lo, hi + 1) for k in range(PER_EVENT)][:len(got)]:
            res["void"].append("the kernel kept more than a head of the burst")
        elif len(got) == (hi - lo + 1) * PER_EVENT:
            res["void"].append("the whole burst kept")
        elif len(got) != whole:
            res["void"].append(f"{len(got)} packages of the burst recorded, but the "
                               f"kernel's drop count leaves {whole} whole")
    return res


def run_scenes(module_dir, loop, model, opts, seed):
    umbrix = loop == "umbrix"
    srv = Server(module_dir, model)
    try:
        board = Board(opts["size"], seed)
        rng = random.Random(seed + 1000)
        scenes = [run_scene(srv, board, kind, first, umbrix, opts, rng)
                  for kind in KINDS for first in FIRSTS]
        events = srv.events()
        return [judge(s, events, board, umbrix, opts["size"]) | {"kind": s["kind"],
                                                                "first": s["first"]}
                for s in scenes]
    finally:
        srv.close()


def cell(r, umbrix):
    if r["void"]:
        return "void"
    text = r["outcome"]
    if r["kept"] and r["outcome"] != "kept":
        text += "+k"
    if r["tail"]:
        text += "/tail " + r["tail"]
    if r["malformed"]:
        text += f" !{r['malformed']}"
    return text


def print_scenes(label, loop, model, results):
    umbrix = loop == "umbrix"
    print(f"{label} {loop} ({model}): the first whole event after the restart, by "
          "restart and first bytes (+k: stop-word bytes kept in front of it; !n: n "
          "malformed events recorded)")
    width = 22
    print("    " + " " * 11 + "".join(f"{f:{width}}" for f in FIRSTS))
    by = {(r["kind"], r["first"]): r for r in results}
    for kind in KINDS:
        print(f"    {kind:11}" + "".join(f"{cell(by[kind, f], umbrix):{width}}" for f in FIRSTS))
    valid = [r for r in results if not r["void"]]
    count = {o: sum(r["outcome"] == o for r in valid)
             for o in ("whole", "kept", "split", "joined", "missing")}
    kept = sum(r["kept"] for r in valid)
    whole_kept = sum(r["kept"] and r["outcome"] == "whole" for r in valid)
    tails = [r for r in valid if r["first"] == "tail200"]
    void = [f"{r['kind']}/{r['first']}: {', '.join(r['void'])}" for r in results if r["void"]]
    print(f"    first whole events recorded as sent: {count['whole']} of {len(valid)}; "
          f"split {count['split']}, joined {count['joined']}, missing {count['missing']}; "
          f"stop-word bytes kept in front: {kept}"
          + (f" ({whole_kept} of them among the whole)" if not umbrix else ""))
    print(f"    200-byte tails recorded alone: {sum(r['tail'] == 'alone' for r in tails)} "
          f"of {len(tails)}, joined: {sum(r['tail'] == 'joined' for r in tails)}; "
          f"malformed or joined events recorded: {sum(r['malformed'] for r in valid)}")
    if void:
        print(f"    void scenes ({len(void)}): " + "; ".join(void))
    sys.stdout.flush()


def run_stream(module_dir, loop, model, opts, seed):
    """One stream without a restart: (events recorded, their digest, recorded as
    sent, kernel drops, log lines about drops)."""
    umbrix = loop == "umbrix"
    srv = Server(module_dir, model)
    try:
        board = Board(opts["size"], seed)
        rng = random.Random(seed + 2000)
        parts, expected = [], []
        for _ in range(opts["events"]):
            g = board.event()
            for k in range(PER_EVENT):
                parts.append(board.packages[g, k])
                if rng.random() < 0.1:
                    answer = bytes(rng.randrange(0x30, 0x7F) for _ in range(rng.randint(0, 14)))
                    parts.append(answer + b"\x0a\x0b")
            if umbrix:
                expected.append(board.bytes_of(g))
            else:
                expected.extend(board.packages[g, k] for k in range(PER_EVENT))
        pieces = chunks(b"".join(parts), rng)
        # About 64 KB every 2 ms at most: the reader never falls far behind.
        sent = 0
        for p in pieces:
            srv.send([p])
            sent += len(p)
            if sent >= 65536:
                sent = 0
                time.sleep(0.002)
        srv.wait_last(board.last_record(board.next - 1, umbrix), timeout=60)
        srv.wait_still(0.2)
        drops = srv.udp()[1]
        events = srv.events()
        digest = hashlib.sha256()
        for ev in events:
            digest.update(struct.pack("<I", len(ev)))
            digest.update(ev)
        lost = [line for line in srv.log if "ropped" in line]
        return len(events), digest.hexdigest(), events == expected, drops, lost
    finally:
        srv.close()


def main():
    before = arg("BEFORE", None)
    after = arg("AFTER", os.path.join(HERE, "..", "build", "python"))
    rounds = int(arg("ROUNDS", "3"))
    mode = arg("MODE", "both")
    opts = {"size": int(arg("SIZE", "500")), "burst": int(arg("BURST", "60")),
            "rcvbuf": int(arg("RCVBUF", "20000")), "settle": float(arg("SETTLE", "0.1")),
            "events": int(arg("EVENTS", "5000"))}
    assert opts["size"] >= 220, "a 200-byte tail must be the end of a package"
    variants = [("before", before), ("after", after)] if before else [("after", after)]
    print(f"mode={mode} packages={PER_EVENT}x{opts['size']} burst={opts['burst']} events "
          f"rcvbuf={opts['rcvbuf']} settle={opts['settle']}s stream={opts['events']} events")
    for name, module_dir in variants:
        print(f"{name}: {os.path.realpath(module_dir)}")
    sys.stdout.flush()
    for r in range(rounds):
        digests = {}
        for name, module_dir in variants:
            label = f"round {r} {name:6}"
            for loop, model in LOOPS:
                if mode in ("both", "scenes"):
                    print_scenes(label, loop, model,
                                 run_scenes(module_dir, loop, model, opts, seed=r))
                if mode in ("both", "stream"):
                    n, digest, as_sent, drops, lost = run_stream(module_dir, loop, model, opts,
                                                                 seed=100 + r)
                    digests.setdefault(loop, []).append(digest)
                    print(f"{label} {loop} stream: {n} events recorded, sha256 {digest}, "
                          f"as sent: {'yes' if as_sent else 'no'}, kernel drops {drops}"
                          + (f", server log: {lost[:3]}" if lost else ""), flush=True)
        if len(variants) == 2:
            for loop, ds in digests.items():
                print(f"round {r} {loop} stream identical: "
                      f"{'yes' if len(ds) == 2 and ds[0] == ds[1] else 'no'}", flush=True)


if __name__ == "__main__":
    main()
