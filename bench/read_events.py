#!/usr/bin/env python3
"""Reading raw events back: zoviveve.Acquisition.raw_event against a numpy.memmap reader.

The yardstick maps the same .bin and .idx files with numpy.memmap once and builds
the same dictionaries ({"rawdata": bytes, "pkg_num": i, "event_num": i}). Both read
every event of one acquisition, in order and in a shuffled order, with 1 chunk and with
10 chunks; the rounds are interleaved and the best time of each is kept. The ratio is
yardstick time / zoviveve time (1.0 = as fast as the yardstick, higher is faster).

Run: PYTHONPATH=build/python /usr/bin/python3 bench/read_events.py [--events N] [--rounds R]
"""
import argparse
import bisect
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import acqfixture  # noqa: E402
import zoviveve  # noqa: E402


class MemmapReader:
    """The yardstick: every chunk mapped once, events located by bisection."""

    def __init__(self, path):
        self.chunks, self.starts, total, n = [], [], 0, 0
        while os.path.exists(os.path.join(path, f"{n}.bin")) and os.path.exists(os.path.join(path, f"{n}.idx")):
            idx = np.memmap(os.path.join(path, f"{n}.idx"), dtype="<u4", mode="r").reshape(-1, 2)
            data = np.memmap(os.path.join(path, f"{n}.bin"), dtype=np.uint8, mode="r")
            self.chunks.append((idx, data))
            self.starts.append(total)
            total += len(idx)
            n += 1
        self.total = total

    def raw_event(self, i):
        k = bisect.bisect_right(self.starts, i) - 1
        idx, data = self.chunks[k]
        off, length = idx[i - self.starts[k]]
        return {"rawdata": data[off:off + length].tobytes(), "pkg_num": i, "event_num": i}


def make_events(n, seed=1):
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1000, 4000, size=n)
    return [rng.integers(0, 256, size=int(s), dtype=np.uint8).tobytes() for s in sizes]


def timed(fn, order):
    t = time.perf_counter()
    for i in order:
        fn(i)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zz-bench-read-")
    try:
        events = make_events(args.events)
        params = {"model": "pelicv3", "channels": 4, "windows": 256, "samples": 64}
        worst = float("inf")
        for chunks in (1, 10):
            path = os.path.join(tmp, f"c{chunks}")
            per = -(-len(events) // chunks)
            acqfixture.write_acquisition(path, params, [events[k:k + per] for k in range(0, len(events), per)])
            acq = zoviveve.Acquisition(path)
            base = MemmapReader(path)
            assert len(acq) == base.total == len(events)
            for i in (0, len(events) // 2, len(events) - 1):
                assert acq.raw_event(i) == base.raw_event(i), "yardstick differs"
            orders = {"sequential": list(range(len(events)))}
            orders["random"] = random.Random(3).sample(orders["sequential"], len(events))
            for name, order in orders.items():
                best_native = best_base = float("inf")
                for _ in range(args.rounds):
                    best_native = min(best_native, timed(acq.raw_event, order))
                    best_base = min(best_base, timed(base.raw_event, order))
                ratio = best_base / best_native
                worst = min(worst, ratio)
                n = len(order)
                print(f"{chunks:2} chunk(s), {name:10}: zoviveve {n / best_native:10,.0f} events/s, "
                      f"numpy.memmap {n / best_base:10,.0f} events/s, ratio {ratio:.2f}")
        print(f"lowest ratio {worst:.2f} (target >= 0.8)")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
