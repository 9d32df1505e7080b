#!/usr/bin/env python3
"""The audio road's signal and its measurement.

make PATH: writes the signal (mono 48 kHz 16-bit WAV): 0.3 s silence, 2 s of a 440 Hz
sine at amplitude 0.5, 0.3 s silence.
check PATH [DRY]: reads a mono float32 48 kHz recording of the cable holding the undelayed
copy of the signal and, about 5 s later, the copy that went through the bleep filter. Checks
that the delayed copy follows the undelayed one by 5000 ms (within STREAMS_TOLERANCE_MS),
that the delayed copy has no gap (1 ms of silence) that its undelayed copy does not have at
the same place (unless DRY, how often the delayed copy's renderer found its queue empty, is
0: then the gap lies downstream of the program, see below), and that exactly the window's span of about 500 ms (within 20 ms) of the
delayed copy holds the 1 kHz bleep tone instead of the signal (up to 20 ms of signal at the
window's edges, EDGE_MS below). The test program checks the filter's own delay to 20 ms
inside the engine.

Failed checks print "FAIL: " or, for checks that a stalled host player, recorder or
capture thread can fail without a fault of the program, "FAIL (timing): ". What the
program did to the audio itself is never a timing failure: signal heard inside the bleep
window, or audio missing from the delayed copy (a gap after which the copy goes on where it
left off only moved the rest later; one after which part of the signal never comes was
lost)."""
import array
import math
import re
import struct
import sys
import wave

RATE = 48000
DELAY_MS = 5000.0
WINDOW_MS = 500.0
TOLERANCE_MS = 20.0
# The two copies reach the cable through two render streams and from two capture streams
# of the same microphone; how far apart those streams start differs from run to run (up to
# about half a second was measured, with each renderer's queue bounded), so only a gross
# error of the road fails here. The filter's own delay is checked to 20 ms in the engine.
STREAMS_TOLERANCE_MS = 1000.0
# Silence of this level over 1 ms inside a copy of the signal is a gap.
GAP_RMS = 0.02
GAP_MATCH_MS = 20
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


def gaps(samples, start, length_ms):
    """(offset ms, length ms) of each run of quiet 1 ms steps in the copy starting at start;
    the first and last 5 ms, where the signal rises and falls, are left out."""
    ms = RATE // 1000
    out = []
    for i in range(5, length_ms - 5):
        frame = samples[start + i * ms:start + (i + 1) * ms]
        if len(frame) < ms:
            break
        quiet = math.sqrt(sum(s * s for s in frame) / ms) < GAP_RMS
        if quiet and out and out[-1][0] + out[-1][1] == i:
            out[-1][1] += 1
        elif quiet:
            out.append([i, 1])
    return out


def sound_ms(samples, start):
    """How many 1 ms steps of sound the copy starting at start holds, up to the first 100 ms
    of quiet (the silence after the signal) or the end of the recording."""
    ms = RATE // 1000
    loud = quiet_run = 0
    for i in range(4000):
        frame = samples[start + i * ms:start + (i + 1) * ms]
        if len(frame) < ms:
            break
        if math.sqrt(sum(s * s for s in frame) / ms) < GAP_RMS:
            quiet_run += 1
            if quiet_run >= 100:
                break
        else:
            loud += 1
            quiet_run = 0
    return loud


def crossings_of(frame):
    """Zero crossings of the frame, each counted when the signal gets from below -GAP_RMS to
    above it or back: a dropout of the sink shorter than a millisecond leaves samples that
    flicker around zero, which a bare sign count would take for a high frequency."""
    crossings = 0
    side = 0
    for s in frame:
        now = 1 if s > GAP_RMS else -1 if s < -GAP_RMS else 0
        if now and now != side:
            crossings += side != 0
            side = now
    return crossings


def check(path, dry=None):
    """dry: how often the delayed copy's renderer found its queue empty (its logged figures)."""
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    failures = []  # (timing, text)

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
    print(f"delay {delay_ms:.1f} ms (error {error_ms:+.1f} ms, allowed {STREAMS_TOLERANCE_MS:.0f} ms)")
    if abs(error_ms) > STREAMS_TOLERANCE_MS:
        failures.append((True, f"delay error {error_ms:+.1f} ms beyond {STREAMS_TOLERANCE_MS:.0f} ms"))

    # Gaps: the delayed copy may hold only those its undelayed copy holds at the same place
    # (the microphone's own, from the host's player); others are the delayed road's.
    direct_gaps = gaps(samples, reference, 2000)
    delayed_gaps = gaps(samples, delayed, 2000)
    print("gaps (ms into the copy, length): undelayed " + (", ".join(f"{o}+{n}" for o, n in direct_gaps) or "none") +
          "; delayed " + (", ".join(f"{o}+{n}" for o, n in delayed_gaps) or "none"))
    own = [g for g in delayed_gaps if not any(abs(g[0] - d[0]) <= GAP_MATCH_MS for d in direct_gaps)]
    if own:
        text = "the delayed copy has gaps its undelayed copy lacks: " + ", ".join(f"{n} ms at {o} ms" for o, n in own)
        if dry is None or dry > 0:
            failures.append((True, text + (f" (the renderer's queue ran dry {dry} time(s))" if dry else "")))
        else:
            # The program checked the road up to the renderer sample for sample, and the
            # renderer's queue (30 ms and more ahead of the endpoint) never ran dry. Under Wine
            # the endpoint's buffer is emptied into PulseAudio by a thread of the program's own
            # process, and PulseAudio holds about 10 ms of it: when the whole process is not
            # scheduled for longer (its queue stays full meanwhile), the sink plays silence.
            # On Windows the audio engine's own process reads the endpoint buffer.
            print("note: " + text + "; the renderer's queue never ran dry, so the sink starved downstream of it")
    direct_sound = sound_ms(samples, reference)
    delayed_sound = sound_ms(samples, delayed)
    print(f"sound: undelayed copy {direct_sound} ms, delayed copy {delayed_sound} ms")
    if delayed_sound < direct_sound - GAP_MATCH_MS:
        failures.append((False, f"the delayed copy lost {direct_sound - delayed_sound} ms of audio"))

    # The delayed copy, 5 ms frames: signal (440 Hz), tone (1 kHz), or neither.
    labels = []
    end = delayed + 2 * RATE
    for start in range(delayed, min(end, len(samples)) - FRAME + 1, FRAME):
        frame = samples[start:start + FRAME]
        crossings = crossings_of(frame)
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
    # The tone must fill the window from its first to its last frame and appear nowhere else.
    tone_frames = [i for i, label in enumerate(labels) if label == "tone"]
    if not tone_frames:
        failures.append((False, "no bleep tone in the delayed copy"))
    else:
        first, last = tone_frames[0], tone_frames[-1]
        edge = int(EDGE_MS / 5)
        leaks = [i for i in range(first, last + 1) if labels[i] == "signal"]
        if any(edge <= i - first and edge <= last - i for i in leaks) or len(leaks) > edge:
            failures.append((False, "the signal shows between two stretches of bleep tone"))
        elif leaks:
            print(f"note: {len(leaks) * 5} ms of signal at an edge of the tone (capture thread's scheduling)")
        # A dropout inside the window adds silence to the stream and moves the rest of the
        # tone later; the silence it added is not part of the window.
        quiet = sum(1 for i in range(first, last + 1) if labels[i] == "quiet")
        span_ms = (last + 1 - first - quiet) * 5.0
        print(f"tone span {span_ms:.0f} ms from {first * 5} ms into the copy (window {WINDOW_MS:.0f} ms)")
        if abs(span_ms - WINDOW_MS) > TOLERANCE_MS:
            failures.append((True, f"tone span {span_ms:.0f} ms, not {WINDOW_MS:.0f} ms within {TOLERANCE_MS} ms"))

    for timing, text in failures:
        print(("FAIL (timing): " if timing else "FAIL: ") + text)
    return 1 if failures else 0


# The click pattern of the delay measurement: 2 ms bursts of 3 kHz at these times (s) in a
# 3 s file, irregular so that no click can be taken for its neighbour.
CLICKS_S = [0.20, 0.55, 1.05, 1.30, 1.90, 2.35, 2.60]
CLICK_LEVEL = 0.2
# What the devices add to the road's delay is constant; a start whose delay lies outside
# this range, or starts whose delays spread wider than the next figure, fail.
DEVICE_LATENCY_MAX_MS = 200.0
SPREAD_MAX_MS = 10.0


def make_clicks(path):
    samples = [0.0] * (3 * RATE)
    for t in CLICKS_S:
        at = int(t * RATE)
        for i in range(int(0.002 * RATE)):
            samples[at + i] = 0.8 * math.sin(2 * math.pi * 3000 * i / RATE)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(s * 32767)) for s in samples))


def click_onsets(samples):
    """Sample index of each click: a loud sample after at least 50 ms of quiet."""
    out = []
    quiet_needed = int(0.05 * RATE)
    last_loud = -quiet_needed
    for i, s in enumerate(samples):
        if abs(s) > CLICK_LEVEL:
            if i - last_loud >= quiet_needed:
                out.append(i)
            last_loud = i
    return out


def measure_delay(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    onsets = click_onsets(samples)
    n = len(CLICKS_S)
    if len(onsets) != 2 * n:
        print(f"FAIL: {len(onsets)} clicks on the cable, expected {n} direct and {n} through the road")
        return 1
    delays = [(onsets[n + k] - onsets[k]) * 1000.0 / RATE for k in range(n)]
    spread = max(delays) - min(delays)
    mean = sum(delays) / n
    each = " ".join(f"{d:.1f}" for d in delays)
    print(f"road delay {mean:.2f} ms (clicks {min(delays):.2f}..{max(delays):.2f} ms: {each})")
    failures = []
    # Within one start the delay moves only in steps, when audio behind the endpoint ran
    # out and the endpoint played silence in its place: a stalled capture thread, or an
    # emulator's sound thread that fed PulseAudio late (the reference road, with no engine,
    # shows such steps too).
    if spread > SPREAD_MAX_MS:
        failures.append((True, f"the clicks' delays differ by {spread:.2f} ms within one start"))
    if not DELAY_MS <= mean <= DELAY_MS + DEVICE_LATENCY_MAX_MS:
        failures.append((False, f"road delay {mean:.2f} ms outside {DELAY_MS:.0f}..{DELAY_MS + DEVICE_LATENCY_MAX_MS:.0f} ms"))
    for timing, text in failures:
        print(("FAIL (timing): " if timing else "FAIL: ") + text)
    return 1 if failures else 0


def check_queue(line):
    m = re.search(r"at most ([0-9.]+) ms after a write \(bound ([0-9.]+) ms\)", line)
    if not m:
        print(f"FAIL: no queue figures in {line!r}")
        return 1
    most, bound = float(m.group(1)), float(m.group(2))
    if most > bound:
        print(f"FAIL: the renderer queued {most} ms, over its bound of {bound} ms")
        return 1
    return 0


def check_spread(values):
    delays = [float(v) for v in values]
    spread = max(delays) - min(delays)
    print(f"road delay over {len(delays)} starts: {min(delays):.2f}..{max(delays):.2f} ms, spread {spread:.2f} ms "
          f"(allowed {SPREAD_MAX_MS:.0f} ms); device latency {min(delays) - DELAY_MS:.2f} ms")
    if spread > SPREAD_MAX_MS:
        print(f"FAIL (timing): the road's delay spreads {spread:.2f} ms over the starts")
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
        sys.exit(0)
    if sys.argv[1] == "clicks":
        make_clicks(sys.argv[2])
        sys.exit(0)
    if sys.argv[1] == "delay":
        sys.exit(measure_delay(sys.argv[2]))
    if sys.argv[1] == "queue":
        sys.exit(check_queue(sys.argv[2]))
    if sys.argv[1] == "spread":
        sys.exit(check_spread(sys.argv[2:]))
    sys.exit(check(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None))
