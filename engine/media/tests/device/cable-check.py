#!/usr/bin/env python3
"""Checks a mono float32 recording at 48 kHz for a test pattern.

cable: 1 s of a 1 kHz tone at RMS 0.354 (amplitude 0.5), then about 1 s of silence, then
about 1 s of the tone at a quarter of that level, then (after an engine audio reset) about
1 s at the full level again.
speakers: about 1 s of the tone at the full level (audio monitoring)."""
import array
import math
import sys

RATE = 48000
WINDOW = 960  # 20 ms
FULL_RMS = 0.5 / math.sqrt(2)


def classify(samples):
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    tone = 36 <= crossings <= 44  # 1 kHz crosses zero 40 times in 20 ms
    if rms < 1e-4:
        return "silent", rms, crossings
    if tone and abs(rms - FULL_RMS) < 0.1 * FULL_RMS:
        return "full", rms, crossings
    if tone and abs(rms - FULL_RMS / 4) < 0.1 * FULL_RMS / 4:
        return "quarter", rms, crossings
    return "other", rms, crossings


def runs(labels):
    out = []
    for i, label in enumerate(labels):
        if out and out[-1][0] == label and out[-1][2] == i:
            out[-1][2] = i + 1
        else:
            out.append([label, i, i + 1])
    return out


def main():
    pattern = sys.argv[1]
    data = array.array("f")
    with open(sys.argv[2], "rb") as f:
        data.frombytes(f.read())
    windows = [data[i:i + WINDOW] for i in range(0, len(data) - WINDOW + 1, WINDOW)]
    labels = [classify(w) for w in windows]
    segments = runs([l[0] for l in labels])
    print("recording: %.2f s; segments (label, ms):" % (len(data) / RATE))
    print("  " + ", ".join("%s %d" % (s[0], (s[2] - s[1]) * 20) for s in segments))

    def first(label, after=0):
        """The first run of at least 900 ms with this label starting at or after a window."""
        found = [s for s in segments if s[0] == label and s[1] >= after and (s[2] - s[1]) * 20 >= 900]
        return found[0] if found else None

    failures = []
    full = first("full")
    if pattern == "speakers":
        if not full:
            failures.append("no 1 kHz tone at the full level on the monitoring device")
        else:
            ms = (full[2] - full[1]) * 20
            print("monitored tone: %d ms" % ms)
            if not 940 <= ms <= 1020:
                failures.append("monitored tone lasts %d ms, expected 1000" % ms)
        full = None
    elif not full:
        failures.append("no 1 kHz tone at the full level")
    else:
        ms = (full[2] - full[1]) * 20
        rms = [labels[i][1] for i in range(full[1], full[2])]
        print("full tone: %d ms, RMS %.4f (expected %.4f)" % (ms, sum(rms) / len(rms), FULL_RMS))
        if not 940 <= ms <= 1020:
            failures.append("full tone lasts %d ms, expected 1000" % ms)
        silent = first("silent", full[2])
        if not silent or (silent[2] - silent[1]) * 20 < 900:
            failures.append("no silence of about 1 s after the tone while muted")
        else:
            print("muted: %d ms of silence" % ((silent[2] - silent[1]) * 20))
            quarter = first("quarter", silent[2])
            if not quarter:
                failures.append("no tone at a quarter of the level after the silence")
            else:
                ms = (quarter[2] - quarter[1]) * 20
                rms = [labels[i][1] for i in range(quarter[1], quarter[2])]
                print("quarter-volume tone: %d ms, RMS %.4f (expected %.4f)" % (ms, sum(rms) / len(rms), FULL_RMS / 4))
                if not 940 <= ms <= 1020:
                    failures.append("quarter-volume tone lasts %d ms, expected 1000" % ms)
                # A new endpoint client starts after the reset; its first blocks may
                # stutter, so the tone is counted over the second after the quarter level.
                after = [l for l in labels[quarter[2]:quarter[2] + 60]]
                ms = sum(20 for l in after if l[0] == "full")
                print("after the audio reset: %d ms at the full level" % ms)
                if ms < 850:
                    failures.append("only %d ms of the tone at the full level after the audio reset" % ms)
    for f in failures:
        print("FAIL: " + f)
    sys.exit(1 if failures else 0)


main()
