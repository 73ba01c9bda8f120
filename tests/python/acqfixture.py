"""Small acquisitions written by the tests themselves, with raw events of each board family.

On disk: "metadata.yml", and per chunk n an "n.bin" (u32 LE version 1, u32 LE metadata
length, the metadata bytes, then the events back to back) and an "n.idx" (one record of
u32 LE absolute offset and u32 LE length per event).
"""
import os
import struct

import yaml


def write_acquisition(path, params, chunks, registers=None, metadata_text=None):
    """Creates an acquisition directory. `chunks` is a list of chunks, each a list of raw events."""
    os.makedirs(path, exist_ok=False)
    text = metadata_text
    if text is None:
        text = yaml.safe_dump({"params": params, "registers": registers or {}}, sort_keys=False)
    with open(os.path.join(path, "metadata.yml"), "w", encoding="utf-8") as f:
        f.write(text)
    meta = text.encode("utf-8")
    for n, events in enumerate(chunks):
        body = bytearray(struct.pack("<II", 1, len(meta)) + meta)
        idx = bytearray()
        for ev in events:
            idx += struct.pack("<II", len(body), len(ev))
            body += ev
        with open(os.path.join(path, f"{n}.bin"), "wb") as f:
            f.write(body)
        with open(os.path.join(path, f"{n}.idx"), "wb") as f:
            f.write(idx)
    return path


def words(ws):
    return b"".join(struct.pack(">H", w & 0xFFFF) for w in ws)


# --- Pelicv3 / Tesmov2 (default settings) ---------------------------------------------

def pelicv3_event(blocks, samples):
    """blocks: list of (channel, label, [values]) in read-out order; values < 4096."""
    ws = [0xAAAA, 0, 0]
    for ch, label, values in blocks:
        assert len(values) == samples
        ws.append((ch << 9) | (label << 1))
        ws.extend(v << 1 for v in values)
    ws.append(0x5555)
    return words(ws)


def pelicv3_grid(channels, labels, samples, seed=0):
    """An event with every channel on every label (window-major), and its expected lists."""
    blocks = []
    data = [[] for _ in range(channels)]
    wl = [[] for _ in range(channels)]
    for w, label in enumerate(labels):
        for ch in range(channels):
            values = [(seed * 7 + ch * 131 + w * 17 + s * 3) % 4096 for s in range(samples)]
            blocks.append((ch, label, values))
            data[ch].extend(float(v) for v in values)
            wl[ch].append(label)
    return pelicv3_event(blocks, samples), data, wl


def time_axis(labels, windows, samples):
    """The common rule: relative to the channel's first label, wrapping once by `windows`."""
    out = []
    if not labels:
        return out
    first = labels[0]
    for g in labels:
        rel = g - first + (windows if g < first else 0)
        out.extend((rel * samples + n) & 0xFFFF for n in range(samples))
    return out


# --- Umbrixv1 (default settings: 37-word packages, stop word 0xFA5A) --------------------

def umbrixv1_event(packages, samples=32):
    """packages: list of (channel, label, timing, [values]); values must not start with 0, 0."""
    ws = []
    for ch, label, timing, values in packages:
        assert len(values) == samples
        ws += [ch, (timing >> 12) & 0xFFF, timing & 0xFFF, label]
        ws += list(values)
        ws += [0] * (37 - 5 - samples)
        ws.append(0xFA5A)
    return words(ws)


# --- Zintrav1 (defaults: 7 group headers, 2 window headers, 1 footer word) ---------------

def zintrav1_event(group, blocks, samples):
    """One group: blocks is four (channel_in_group, label, [values])."""
    assert len(blocks) == 4
    ws = [group] + [0] * 6
    for ch, label, values in blocks:
        ws += [label, ch] + list(values)
    ws += [0, 0]  # footer word and the unread last word
    ws += [0, 0]  # two trailing words
    return words(ws)


# --- Vantorv3 (defaults) ----------------------------------------------------------------

def vantorv3_event(windows_blocks, samples):
    """windows_blocks: per window a list of (channel, label, [values]) of the same channel count."""
    ws = [0, 0, 0]
    for blocks in windows_blocks:
        for ch, label, values in blocks:
            ws.append((ch << 10) | (label << 1))
            ws.extend(v << 1 for v in values)
        ws.append(0)  # the window's extra word
    ws.append(0)
    return words(ws)


# --- Ferrow (defaults: 2 chips, stop word 0xFFFF, 3 chip headers) -------------------------

def ferrow_event(sections, samples):
    """sections: list of (chip, [(channel_in_chip, label, [values])])."""
    ws = []
    for i, (chip, blocks) in enumerate(sections):
        if i:
            ws.append(0xFFFF)
        ws += [chip << 12, 0, 0]
        for ch, label, values in blocks:
            ws.append((ch << 8) | label)
            ws.extend(values)
    ws.append(0)  # final word, not read
    return words(ws)


def pelic_params(channels=4, windows=256, samples=4, **extra):
    p = {"model": "pelicv3", "channels": channels, "windows": windows, "samples": samples}
    p.update(extra)
    return p


# The metadata text of an acquisition of pelic_params() as a client sends it:
# the params block, then the registers.
PELICV3_PARAMS_TEXT = "params:\n  model: pelicv3\n  channels: 4\n  windows: 256\n  samples: 4\n"
PELICV3_METADATA = PELICV3_PARAMS_TEXT + "registers: {}\n"


def descriptors_into(directory):
    """This process's open descriptors (an in-process server's too) whose file lies
    under `directory`, deleted ones included."""
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(directory) + os.sep):
            out.append(target)
    return out
