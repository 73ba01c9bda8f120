#!/usr/bin/env python3
"""End-to-end figures of the zoviveve module against Python + numpy baselines.

1. parsed_event events/s over 20,000 Pelicv3 events (4 channels x 8 windows x 64 samples),
   against a numpy baseline that builds the same dictionaries from the same files.
2. export_csv MB/s over 10,000 such events, with and without pedestal correction, against a
   numpy + Python writer whose files must be byte-identical.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_zoviveve.py [--events N] [--export-events N]
"""
import argparse
import gzip
import os
import pickle
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import acqfixture  # noqa: E402
import zoviveve  # noqa: E402

CHANNELS, WINDOWS, SAMPLES, RING = 4, 8, 64, 256


def make_events(n):
    rng = np.random.default_rng(1)
    events = []
    for i in range(n):
        start = (i * 3) % RING
        labels = [(start + w) % RING for w in range(WINDOWS)]
        ws = np.empty(3 + WINDOWS * CHANNELS * (SAMPLES + 1) + 1, dtype=">u2")
        ws[:3] = 0
        ws[-1] = 0
        body = ws[3:-1].reshape(WINDOWS * CHANNELS, SAMPLES + 1)
        hdr = [(ch << 9) | (lab << 1) for lab in labels for ch in range(CHANNELS)]
        body[:, 0] = hdr
        body[:, 1:] = rng.integers(0, 4096, size=(WINDOWS * CHANNELS, SAMPLES)) << 1
        events.append(ws.tobytes())
    return events


# --- baseline: the same dictionaries with numpy ---------------------------------------------

class NumpyReader:
    def __init__(self, path):
        self.path = path
        self.chunks = []
        n = 0
        while os.path.exists(os.path.join(path, f"{n}.bin")) and os.path.exists(os.path.join(path, f"{n}.idx")):
            with open(os.path.join(path, f"{n}.idx"), "rb") as f:
                idx = np.frombuffer(f.read(), "<u4").reshape(-1, 2)
            with open(os.path.join(path, f"{n}.bin"), "rb") as f:
                data = f.read()
            self.chunks.append((idx, data))
            n += 1

    def raw(self, i):
        for idx, data in self.chunks:
            if i < len(idx):
                off, length = idx[i]
                return data[off:off + length]
            i -= len(idx)
        raise IndexError(i)


def numpy_parse(raw, channels=CHANNELS, samples=SAMPLES, windows=RING):
    w = np.frombuffer(raw, ">u2")
    blocks = w[3:len(w) - 1].reshape(-1, samples + 1)
    heads = blocks[:, 0]
    chans = (heads & 0x600) >> 9
    labs = (heads & 0x1FE) >> 1
    vals = ((blocks[:, 1:] & 0x1FFF) >> 1).astype(np.float32)
    present = sorted(set(chans[:min(len(blocks), channels)].tolist()))
    data = [[] for _ in range(channels)]
    wl = [[] for _ in range(channels)]
    tm = [[] for _ in range(channels)]
    m = len(present)
    n = np.arange(samples)
    for pos, ch in enumerate(present):
        sel = slice(pos, None, m)
        labels = labs[sel].astype(np.int64)
        data[ch] = vals[sel].ravel().tolist()
        wl[ch] = labels.tolist()
        rel = labels - labels[0]
        rel = np.where(labels < labels[0], rel + windows, rel)
        tm[ch] = ((rel[:, None] * samples + n[None, :]) & 0xFFFF).ravel().tolist()
    return {"data": data, "window_labels": wl, "time": tm, "timing": None}


# --- baseline CSV writer ------------------------------------------------------------------

def merge_window_labels(lists):
    work = [list(l) for l in lists if l]
    out = []
    while work:
        wrapped = [l for l in work if l[-1] < l[0]]
        increasing = [l for l in work if l[0] < l[-1]]
        cands = []
        if wrapped and increasing:
            cands = [l[0] for l in wrapped if not any(l[0] in x for x in increasing)]
        if not cands:
            cands = [l[0] for l in work]
        d = min(cands)
        if not out or out[-1] != d:
            out.append(d)
        work = [l[1:] if l[0] == d else l for l in work]
        work = [l for l in work if l]
    return out


def fmt_column(col):
    """float32 column -> list of texts (shortest positional form, NaN empty)."""
    col = np.asarray(col, dtype=np.float32)
    finite = np.isfinite(col)
    if finite.all() and (col == np.round(col)).all() and (np.abs(col) < 2 ** 24).all() and not np.signbit(col[col == 0]).any():
        return col.astype(np.int64).astype(str).tolist()
    out = []
    for v in col:
        if np.isnan(v):
            out.append("")
        elif np.isinf(v):
            out.append("inf" if v > 0 else "-inf")
        else:
            out.append(np.format_float_positional(v, trim="-"))
    return out


def numpy_export(path, indices, out_dir, table=None):
    reader = NumpyReader(path)
    name = os.path.basename(path.rstrip(os.sep))
    for k in range(0, len(indices), 1000):
        events = []
        for i in indices[k:k + 1000]:
            d = numpy_parse(reader.raw(i))
            if table is not None:
                for ch in range(CHANNELS):
                    if d["window_labels"][ch] and d["data"][ch]:
                        ped = table[ch][np.array(d["window_labels"][ch])].ravel()
                        d["data"][ch] = (np.array(d["data"][ch], np.float32) - ped).tolist()
            events.append(d)
        listed = sorted({c for e in events for c in range(len(e["data"])) if e["data"][c]})
        lines = [",".join(["acq_num", "evt_num"] + [f"{p}_ch{c}" for c in listed for p in ("windnum", "data", "time")])]
        for num, e in enumerate(events):
            merged = merge_window_labels(e["window_labels"])
            rows = SAMPLES * len(merged)
            cols = [["0"] * rows, [str(num)] * rows]
            for c in listed:
                wl, dt, tm = e["window_labels"][c], e["data"][c], e["time"][c]
                p = merged.index(wl[0]) * SAMPLES
                empty = [""] * rows
                wcol, dcol, tcol = list(empty), list(empty), list(empty)
                n = len(dt)
                wcol[p:p + n] = np.repeat(np.array(wl), SAMPLES).astype(str).tolist()
                dcol[p:p + n] = fmt_column(dt)
                tcol[p:p + n] = np.array(tm).astype(str).tolist()
                cols += [wcol, dcol, tcol]
            lines.extend(",".join(r) for r in zip(*cols))
        with open(os.path.join(out_dir, f"{name} (chunk {k // 1000}).csv"), "w", newline="") as f:
            f.write("\n".join(lines) + "\n")


def dir_bytes(d):
    return sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d))


def same_files(a, b):
    fa, fb = sorted(os.listdir(a)), sorted(os.listdir(b))
    if fa != fb:
        return False
    for f in fa:
        with open(os.path.join(a, f), "rb") as x, open(os.path.join(b, f), "rb") as y:
            if x.read() != y.read():
                return False
    return True


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=20000)
    ap.add_argument("--export-events", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zz-bench-")
    try:
        events = make_events(max(args.events, args.export_events))
        path = os.path.join(tmp, "bench")
        params = {"model": "pelicv3", "channels": CHANNELS, "windows": RING, "samples": SAMPLES}
        acqfixture.write_acquisition(path, params, [events])
        acq = zoviveve.Acquisition(path)

        # 1. parsed_event
        n = args.events
        reader = NumpyReader(path)
        for i in (0, n // 2, n - 1):
            assert acq.parsed_event(i) == numpy_parse(reader.raw(i)), "baseline differs"
        # Each event is built and dropped, as a processing loop does.
        def native_loop():
            for i in range(n):
                acq.parsed_event(i)

        def baseline_loop():
            for i in range(n):
                numpy_parse(reader.raw(i))

        t_native = best_of(args.repeat, native_loop)
        t_base = best_of(args.repeat, baseline_loop)
        print(f"parsed_event: {n / t_native:,.0f} events/s; numpy baseline {n / t_base:,.0f} events/s; "
              f"ratio {t_base / t_native:.1f}x")

        # 2. export_csv
        m = args.export_events
        rng = np.random.default_rng(2)
        table = (rng.integers(0, 4000, size=(CHANNELS, RING, SAMPLES)) / 4).astype(np.float32)
        with open(os.path.join(path, "pedestals_calibration"), "wb") as f:
            f.write(gzip.compress(pickle.dumps({"data": table.tolist()})))
        indices = list(range(m))
        for correct in (False, True):
            out_n = os.path.join(tmp, f"native-{correct}")
            out_b = os.path.join(tmp, f"base-{correct}")
            os.mkdir(out_n)
            os.mkdir(out_b)
            t_native = best_of(args.repeat, lambda: zoviveve.export_csv(acq, indices, out_n, correct))
            t_base = best_of(1, lambda: numpy_export(path, indices, out_b, table if correct else None))
            assert same_files(out_n, out_b), "baseline files differ"
            mb = dir_bytes(out_n) / 1e6
            label = "with" if correct else "without"
            print(f"export_csv {label} pedestal correction: {mb / t_native:,.1f} MB/s ({mb:.0f} MB in "
                  f"{t_native:.2f} s); numpy baseline {mb / t_base:,.1f} MB/s; ratio {t_base / t_native:.1f}x; "
                  f"files byte-identical")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
