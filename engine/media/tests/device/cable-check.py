#!/usr/bin/env python3
"""Checks a mono float32 recording at 48 kHz for a test pattern.

cable: 1 s of a 1 kHz tone at RMS 0.354 (amplitude 0.5), then about 1 s of silence (muted),
then about 1 s of the tone at a quarter of that level, then (after an engine audio reset)
about 1 s at the full level again.
speakers: about 1 s of the tone at the full level (audio monitoring).

The test machines are shared, and a stalled sound-server thread leaves short gaps in a
stream: gaps of up to 100 ms inside a tone are tolerated, and a tone's length is the time
its level was actually heard."""
import array
import math
import sys

RATE = 48000
WINDOW = 960  # 20 ms
FULL_RMS = 0.5 / math.sqrt(2)
MAX_GAP = 5  # windows


def classify(samples):
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    tone = 36 <= crossings <= 44  # 1 kHz crosses zero 40 times in 20 ms
    if rms < 1e-4:
        return "silent", rms
    if tone and abs(rms - FULL_RMS) < 0.1 * FULL_RMS:
        return "full", rms
    if tone and abs(rms - FULL_RMS / 4) < 0.1 * FULL_RMS / 4:
        return "quarter", rms
    return "other", rms


def runs(labels):
    out = []
    for i, label in enumerate(labels):
        if out and out[-1][0] == label:
            out[-1][2] = i + 1
        else:
            out.append([label, i, i + 1])
    return out


def phases(segments):
    """Tone runs joined across gaps of up to MAX_GAP windows: (label, start, end, heard windows)."""
    out = []
    for label, start, end in segments:
        if label in ("full", "quarter"):
            if out and out[-1][0] == label and start - out[-1][2] <= MAX_GAP:
                out[-1][2] = end
                out[-1][3] += end - start
            else:
                out.append([label, start, end, end - start])
        elif end - start > MAX_GAP:
            out.append([label, start, end, end - start])
    return [p for p in out if p[3] > MAX_GAP]


def main():
    pattern = sys.argv[1]
    data = array.array("f")
    with open(sys.argv[2], "rb") as f:
        data.frombytes(f.read())
    windows = [data[i:i + WINDOW] for i in range(0, len(data) - WINDOW + 1, WINDOW)]
    labels = [classify(w) for w in windows]
    segments = runs([l[0] for l in labels])
    print("recording: %.2f s; runs (label, ms):" % (len(data) / RATE))
    print("  " + ", ".join("%s %d" % (s[0], (s[2] - s[1]) * 20) for s in segments))
    found = phases(segments)
    print("phases: " + ", ".join("%s %d ms heard" % (p[0], p[3] * 20) for p in found))

    expected = ["full"] if pattern == "speakers" else ["full", "silent", "quarter", "full"]
    names = ["tone", "muted silence", "quarter-level tone", "tone after the audio reset"]
    # (timing, text): a phase of the wrong length can be a stall of the host's recorder;
    # a missing phase or a wrong level cannot.
    failures = []
    at = 0
    for i, label in enumerate(expected):
        match = next((j for j in range(at, len(found)) if found[j][0] == label), None)
        if match is None:
            failures.append((False, "no %s" % names[i]))
            break
        p = found[match]
        ms = p[3] * 20
        rms = [labels[k][1] for k in range(p[1], p[2]) if labels[k][0] == label]
        print("%s: %d ms, RMS %.4f" % (names[i], ms, sum(rms) / len(rms)))
        # The first and last phases follow a start and an audio reset and are exact. The
        # two in between begin when a mute or a volume change reaches audio that the render
        # stream has already queued; under Wine that queue varies from run to run (up to
        # most of a second), so their length is reported and only their presence and level
        # are checked.
        between = 0 < i < len(expected) - 1
        if between:
            if ms < 100:
                failures.append((True, "%s lasts %d ms, expected at least 100" % (names[i], ms)))
            elif ms < 900:
                print("note: %s lasts %d ms of about 1000 (render queue)" % (names[i], ms))
        else:
            low = 800 if label == "silent" else 900
            if ms < low or (label != "silent" and ms > 1040):
                failures.append((True, "%s lasts %d ms, expected about 1000" % (names[i], ms)))
        at = match + 1
    for timing, text in failures:
        print(("FAIL (timing): " if timing else "FAIL: ") + text)
    sys.exit(1 if failures else 0)


main()
