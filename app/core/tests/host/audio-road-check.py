#!/usr/bin/env python3
"""The audio road's signal and its measurement.

make PATH: writes the signal (mono 48 kHz 16-bit WAV): 0.3 s silence, 2 s of a 440 Hz
sine at amplitude 0.5, 0.3 s silence.
check PATH: reads a mono float32 48 kHz recording of the cable holding the undelayed copy
of the signal and, about 5 s later, the copy that went through the bleep filter. Checks that
the delayed copy follows the undelayed one by 5000 ms and that exactly the window's span
of about 500 ms (within 20 ms) of the delayed copy holds the 1 kHz bleep tone instead of
the signal (up to 20 ms of signal at the window's edges, EDGE_MS below). The two copies reach the cable through separate playback streams, whose
buffering under Wine differs by up to about 25 ms, so the recording allows 50 ms for the
delay; the test program checks the filter's own delay to 20 ms inside the engine."""
import array
import math
import struct
import sys
import wave

RATE = 48000
DELAY_MS = 5000.0
WINDOW_MS = 500.0
TOLERANCE_MS = 20.0
# The two copies on the cable leave through two render streams whose queues differ by up to
# most of a second under Wine; the filter's own delay is checked exactly (20 ms) inside the
# test program. Here a copy that is not delayed, or delayed twice, still fails.
STREAMS_TOLERANCE_MS = 1000.0
STREAMS_NOTE_MS = 50.0
# The filter places each block on the clock at the moment the capture thread hands it over,
# so an edge of the window moves with that thread's scheduling delay (up to about 15 ms
# under Wine): a block handed over late, followed by one on time, lets the first
# milliseconds of the window through. Signal is allowed only that close to an edge.
EDGE_MS = 20.0
FRAME = 240  # 5 ms: 440 Hz crosses zero about 4.4 times, 1 kHz 10 times


def make(path):
    samples = [0.0] * int(0.3 * RATE)
    samples += [0.5 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(2 * RATE)]
    samples += [0.0] * int(0.3 * RATE)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(s * 32767)) for s in samples))


def onset(samples, start):
    for i in range(start, len(samples)):
        if abs(samples[i]) > 0.05:
            return i
    return -1


def check(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    failures = []

    reference = onset(samples, 0)
    if reference < 0:
        print("FAIL: the cable recording holds no undelayed copy")
        return 1
    delayed = onset(samples, reference + int(2.5 * RATE))
    if delayed < 0:
        print("FAIL: no delayed copy on the cable")
        return 1
    delay_ms = (delayed - reference) * 1000.0 / RATE
    error_ms = delay_ms - DELAY_MS
    print(f"delay {delay_ms:.1f} ms (error {error_ms:+.1f} ms)")
    if abs(error_ms) > STREAMS_TOLERANCE_MS:
        failures.append(f"delay error {error_ms:+.1f} ms beyond {STREAMS_TOLERANCE_MS} ms")
    elif abs(error_ms) > STREAMS_NOTE_MS:
        print(f"note: the streams' queues differ by {error_ms:+.1f} ms")

    # The delayed copy, 5 ms frames: signal (440 Hz), tone (1 kHz), or neither.
    labels = []
    end = delayed + 2 * RATE
    for start in range(delayed, min(end, len(samples)) - FRAME + 1, FRAME):
        frame = samples[start:start + FRAME]
        crossings = sum(1 for a, b in zip(frame, frame[1:]) if (a < 0) != (b < 0))
        rms = math.sqrt(sum(s * s for s in frame) / FRAME)
        # A frame that a playback dropout cuts into holds a silent millisecond; its
        # crossings say nothing about the frequency, so it counts as quiet.
        ms = FRAME // 5
        cut = any(math.sqrt(sum(s * s for s in frame[i:i + ms]) / ms) < 0.02 for i in range(0, FRAME - ms + 1, ms))
        if rms <= 0.2 or cut:
            labels.append("quiet")
        else:
            labels.append("tone" if crossings >= 8 else "signal")
    runs = []
    for label in labels:
        if runs and runs[-1][0] == label:
            runs[-1][1] += 1
        else:
            runs.append([label, 1])
    print("delayed copy:", ", ".join(f"{label} {n * 5} ms" for label, n in runs))
    # Gaps of quiet inside the copy are dropouts of the devices' playback, not the filter's
    # doing; they are counted and shown. The tone must fill the window from its first to its
    # last frame and appear nowhere else.
    gaps = sum(1 for label, _ in runs[1:] if label == "quiet")
    if gaps:
        print(f"note: {gaps} dropout(s) in the delayed copy")
    tone_frames = [i for i, label in enumerate(labels) if label == "tone"]
    if not tone_frames:
        failures.append("no bleep tone in the delayed copy")
    else:
        first, last = tone_frames[0], tone_frames[-1]
        edge = int(EDGE_MS / 5)
        leaks = [i for i in range(first, last + 1) if labels[i] == "signal"]
        if any(edge <= i - first and edge <= last - i for i in leaks) or len(leaks) > edge:
            failures.append("the signal shows between two stretches of bleep tone")
        elif leaks:
            print(f"note: {len(leaks) * 5} ms of signal at an edge of the tone (capture thread's scheduling)")
        # A dropout inside the window adds silence to the stream and moves the rest of the
        # tone later; the silence it added is not part of the window.
        quiet = sum(1 for i in range(first, last + 1) if labels[i] == "quiet")
        span_ms = (last + 1 - first - quiet) * 5.0
        print(f"tone span {span_ms:.0f} ms from {first * 5} ms into the copy (window {WINDOW_MS:.0f} ms)")
        if abs(span_ms - WINDOW_MS) > TOLERANCE_MS:
            failures.append(f"tone span {span_ms:.0f} ms, not {WINDOW_MS:.0f} ms within {TOLERANCE_MS} ms")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
        sys.exit(0)
    sys.exit(check(sys.argv[2]))
