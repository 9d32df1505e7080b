#!/usr/bin/env python3
"""Checks a mono float32 recording at 48 kHz for a test pattern.

cable: 1 s of a 1 kHz tone at RMS 0.354 (amplitude 0.5), then about 1 s of silence (muted),
then about 1 s of the tone at a quarter of that level, then (after an engine audio reset)
about 1 s at the full level again.
speakers: about 1 s of the tone at the full level (audio monitoring).

The test machines are shared, and a stalled sound-server thread leaves short gaps in a
stream: gaps of up to 100 ms inside a tone are tolerated, and a tone's length is the time
its level was actually heard.

A tone heard for less than it was played lost audio, and that is the program's (audio it
refused before the endpoint started, or dropped) unless the endpoint's own position shows
the platform lost it: the recording test prints the renderer's lines only at its end,
without their time, so no stall of the endpoint can be placed within a tone, and a short
tone fails at once. A tone or a silence that lasts longer than expected, or a silence that
is shorter, is a timing failure: a mute or a volume change meets audio that the render
stream has queued already, and how much that is varies with the platform's scheduling.

  cable-check.py cable|speakers RECORDING
  cable-check.py selftest: the verdicts on synthetic recordings; exits 1 when one is wrong."""
import array
import contextlib
import io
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


def check(pattern, data):
    """Prints the measurement and the failed checks of a recording; returns the exit code."""
    windows = [data[i:i + WINDOW] for i in range(0, len(data) - WINDOW + 1, WINDOW)]
    labels = [classify(w) for w in windows]
    segments = runs([l[0] for l in labels])
    print("recording: %.2f s; runs (label, ms):" % (len(data) / RATE))
    print("  " + ", ".join("%s %d" % (s[0], (s[2] - s[1]) * 20) for s in segments))
    found = phases(segments)
    print("phases: " + ", ".join("%s %d ms heard" % (p[0], p[3] * 20) for p in found))

    expected = ["full"] if pattern == "speakers" else ["full", "silent", "quarter", "full"]
    names = ["tone", "muted silence", "quarter-level tone", "tone after the audio reset"]
    # (timing, text): a missing phase, a wrong level or a tone heard for too short is the
    # program's; a silence of the wrong length or a tone too long is timing (see above).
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
        tone = label != "silent"
        # The first and last phases follow a start and an audio reset and are exact. The
        # two in between begin when a mute or a volume change reaches audio that the render
        # stream has already queued; under Wine that queue varies from run to run (up to
        # most of a second), so their length is reported and only their presence and level
        # are checked.
        between = 0 < i < len(expected) - 1
        if between:
            if ms < 100:
                failures.append((not tone, "%s lasts %d ms, expected at least 100" % (names[i], ms)))
            elif ms < 900:
                print("note: %s lasts %d ms of about 1000 (render queue)" % (names[i], ms))
        else:
            low = 800 if label == "silent" else 900
            if ms < low:
                failures.append((not tone, "%s lasts %d ms, expected about 1000" % (names[i], ms) +
                                 ("; the program lost audio (no stall of the endpoint can be placed in it)"
                                  if tone else "")))
            elif tone and ms > 1040:
                failures.append((True, "%s lasts %d ms, expected about 1000" % (names[i], ms)))
        at = match + 1
    for timing, text in failures:
        print(("FAIL (timing): " if timing else "FAIL: ") + text)
    return 1 if failures else 0


def synthetic(parts):
    """A recording of (level, ms) parts: the 1 kHz tone at level (1 full, 0.25 quarter, 0
    silence)."""
    data = array.array("f")
    for level, ms in parts:
        n = int(ms * RATE / 1000)
        start = len(data)
        data.extend(level * 0.5 * math.sin(2 * math.pi * 1000 * (start + i) / RATE) for i in range(n))
    return data


def selftest():
    """The verdicts on synthetic recordings of the cable's pattern: each short tone fails at
    once, whatever shortened it; a longer tone or silence may be run again."""
    lead = (0, 500)
    cases = [  # what, parts, exit code, a failure that is not a timing one
        ("the whole pattern", [lead, (1, 1000), (0, 1000), (0.25, 1000), (1, 1000), (0, 500)], 0, False),
        ("the first tone's start refused", [lead, (0, 200), (1, 800), (0, 1000), (0.25, 1000), (1, 1000), (0, 500)], 1,
         True),
        ("audio lost in the tone after the reset", [lead, (1, 1000), (0, 1000), (0.25, 1000), (1, 400), (0, 200),
                                                    (1, 400), (0, 500)], 1, True),
        ("a quarter-level tone of 60 ms", [lead, (1, 1000), (0, 1000), (0.25, 60), (1, 1000), (0, 500)], 1, True),
        ("a first tone 100 ms too long", [lead, (1, 1100), (0, 900), (0.25, 1000), (1, 1000), (0, 500)], 1, False),
        ("a muted silence of 700 ms", [lead, (1, 1000), (0, 700), (0.25, 1000), (1, 1000), (0, 500)], 0, False),
    ]
    failed = 0
    for what, parts, want_rc, want_hard in cases:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check("cable", synthetic(parts))
        hard = any(line.startswith("FAIL: ") for line in out.getvalue().splitlines())
        ok = rc == want_rc and hard == want_hard
        print("%s %s: exit %d (want %d), a failure that is not a timing one: %s (want %s)" %
              ("ok" if ok else "FAIL:", what, rc, want_rc, hard, want_hard))
        if not ok:
            print(out.getvalue())
        failed += not ok
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "selftest":
        sys.exit(selftest())
    if len(sys.argv) != 3 or sys.argv[1] not in ("cable", "speakers"):
        sys.exit(__doc__)
    data = array.array("f")
    with open(sys.argv[2], "rb") as f:
        data.frombytes(f.read())
    sys.exit(check(sys.argv[1], data))


main()
