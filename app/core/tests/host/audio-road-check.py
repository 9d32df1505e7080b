#!/usr/bin/env python3
"""The audio road's signal and its measurement.

make PATH: writes the signal (mono 48 kHz 16-bit WAV): 0.3 s silence, 2 s of a 440 Hz
sine at amplitude 0.5, 0.3 s silence.
check PATH LOG PLAY_S FOLDER: reads a mono float32 48 kHz recording of the cable holding the
undelayed copy of the signal and, about 5 s later, the copy that went through the bleep
filter; LOG is the test program's output with each line stamped with the host's time as it
came, PLAY_S the host's clock when the signal's player started, FOLDER the one where
renderer_log.py server-begin and server-end left the sound server's log. Checks that the delayed copy
follows the undelayed one by 5000 ms (within STREAMS_TOLERANCE_MS), that the delayed copy has
no gap (1 ms of silence) that its undelayed copy does not have at the same place and lacks
no sound, and that exactly the window's span of about 500 ms (within 20 ms) of the delayed
copy holds the 1 kHz bleep tone instead of the signal, with the signal heard nowhere in the
window (up to what the engine's own check allows at the window's edges, EDGE_MS and
signal_allowed_ms below). The test program checks the filter's own delay to 20 ms inside
the engine.

Failed checks print "FAIL: " or, for checks that a stalled host player, recorder or
capture thread can fail without a fault of the program, "FAIL (timing): ". What the
program did to the audio itself is never a timing failure: signal heard inside the bleep
window, or audio missing from the delayed copy, unless the renderer's endpoint or the sound
server shows that the platform lost it (tools/renderer_log.py: the endpoint's stalls, or the
server's underruns of the cable's streams, within the copy's span, and the program's own
loss 0)."""
import array
import contextlib
import bisect
import fcntl
import io
import math
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools"))
import renderer_log  # noqa: E402

RATE = 48000
DELAY_MS = 5000.0
# The signal's sound lasts SIGNAL_MS; the bleep window covers WINDOW_MS of it from
# WINDOW_OFFSET_MS after its onset.
SIGNAL_MS = 2000.0
WINDOW_OFFSET_MS = 500.0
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
# Signal heard before or after the tone, beyond what the copy holds there, was heard in the
# window. The test program checks inside the engine that the filter's output equals the
# signal sample for sample outside the window widened by ENGINE_MARGIN_MS at each end (the
# capture thread's scheduling under load); on the cable the renderer's resampling may
# stretch a stretch by RENDERER_MAX_CORRECTION, and a frame of this measurement is FRAME_MS.
ENGINE_MARGIN_MS = 25.0
RENDERER_MAX_CORRECTION = 0.005
FRAME = 240  # 5 ms: 440 Hz crosses zero about 4.4 times, 1 kHz 10 times
FRAME_MS = FRAME * 1000.0 / RATE


def signal_allowed_ms(expected_ms):
    """The most signal a stretch of the copy that holds expected_ms of it may show."""
    return expected_ms * (1 + RENDERER_MAX_CORRECTION) + ENGINE_MARGIN_MS + FRAME_MS


def signal_tone():
    """The signal's sound: 2 s of a 440 Hz sine at amplitude 0.5."""
    return [0.5 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(2 * RATE)]


def make(path):
    samples = [0.0] * int(0.3 * RATE) + signal_tone() + [0.0] * int(0.3 * RATE)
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
    """How many 1 ms steps of sound the copy starting at start holds, up to the first 300 ms
    of quiet (the silence after the signal) or the end of the recording. A sink that starves
    plays silence for up to a few tens of ms, on a loaded machine for more than 100 (119 ms
    seen): the copy goes on after it, and its rest is counted."""
    ms = RATE // 1000
    loud = quiet_run = 0
    for i in range(4000):
        frame = samples[start + i * ms:start + (i + 1) * ms]
        if len(frame) < ms:
            break
        if math.sqrt(sum(s * s for s in frame) / ms) < GAP_RMS:
            quiet_run += 1
            if quiet_run >= 300:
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


def check(path, log_lines, play_s, underruns):
    """log_lines: the test program's output, each line stamped with the host's local time as
    it came (renderer_log.py stamp); play_s: the host's clock (s since the epoch) when the
    signal's player started; underruns: the sound server's underruns of the cable's streams
    (renderer_log.server_underruns), None where its log could not be placed in time."""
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

    figures = renderer_log.closing(log_lines, "road_mic")
    print("the delayed copy's renderer: " + (", ".join(f"{k} {v}" for k, v in figures.items()) if figures
                                             else "no closing figures"))

    # Gaps: the delayed copy may hold only those its undelayed copy holds at the same place
    # (the microphone's own, from the host's player); others are the delayed road's.
    direct_gaps = gaps(samples, reference, 2000)
    delayed_gaps = gaps(samples, delayed, 2000)
    print("gaps (ms into the copy, length): undelayed " + (", ".join(f"{o}+{n}" for o, n in direct_gaps) or "none") +
          "; delayed " + (", ".join(f"{o}+{n}" for o, n in delayed_gaps) or "none"))
    own = [g for g in delayed_gaps if not any(abs(g[0] - d[0]) <= GAP_MATCH_MS for d in direct_gaps)]

    # Where the delayed copy played on the host's clock: the signal's leading silence after
    # its player started, the road's delay, and the copy's 2 s moved later by its gaps.
    copy_from = play_s + 0.3 + (delayed - reference) / RATE
    copy_to = copy_from + 2.0 + sum(n for _, n in own) / 1000.0
    stalled, lost, underran, excused, accounted = renderer_log.span_figures(log_lines, "road_mic", copy_from, copy_to,
                                                                            figures, underruns)
    print(f"the endpoint fell {stalled:.1f} ms behind the clock while the delayed copy played; the program lost "
          + ("audio it does not place in time" if lost is None else f"{lost:.1f} ms") + " then; "
          + renderer_log.describe_underruns(underran))

    def shortfall(missing_ms, text):
        timing, why = renderer_log.judge_shortfall(missing_ms, figures, stalled, lost, underran, excused,
                                                   accounted)
        failures.append((timing, f"{text}: {why}"))

    if own:
        shortfall(sum(n for _, n in own),
                  "the delayed copy has gaps its undelayed copy lacks: " + ", ".join(f"{n} ms at {o} ms" for o, n in own))
    direct_sound = sound_ms(samples, reference)
    delayed_sound = sound_ms(samples, delayed)
    print(f"sound: undelayed copy {direct_sound} ms, delayed copy {delayed_sound} ms")
    if delayed_sound < direct_sound - GAP_MATCH_MS:
        shortfall(direct_sound - delayed_sound, f"the delayed copy lost {direct_sound - delayed_sound} ms of audio")

    # The delayed copy, 5 ms frames: signal (440 Hz), tone (1 kHz), or neither; past its 2 s,
    # since gaps move its end later.
    labels = []
    end = delayed + int(2.6 * RATE)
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
    # The tone must fill the window from its first to its last frame and appear nowhere else,
    # and the signal may not be heard anywhere in the window: not between two stretches of
    # tone, and not in place of the tone's first or last part, which shows as more signal
    # before or after the tone than the copy holds there.
    tone_frames = [i for i, label in enumerate(labels) if label == "tone"]
    if not tone_frames:
        failures.append((False, "no bleep tone in the delayed copy"))
    else:
        first, last = tone_frames[0], tone_frames[-1]
        edge = int(EDGE_MS / 5)
        leaks = [i for i in range(first, last + 1) if labels[i] == "signal"]
        before = labels[:first].count("signal") * 5.0
        after = labels[last + 1:].count("signal") * 5.0
        print(f"signal {before:.0f} ms before the tone (window from {WINDOW_OFFSET_MS:.0f} ms), {after:.0f} ms after "
              f"it (the copy's last {SIGNAL_MS - WINDOW_OFFSET_MS - WINDOW_MS:.0f} ms)")
        leaked = False
        if any(edge <= i - first and edge <= last - i for i in leaks) or len(leaks) > edge:
            failures.append((False, "the signal shows between two stretches of bleep tone"))
            leaked = True
        elif leaks:
            print(f"note: {len(leaks) * 5} ms of signal at an edge of the tone (capture thread's scheduling)")
        if before > signal_allowed_ms(WINDOW_OFFSET_MS):
            failures.append((False, f"the signal is heard for {before - WINDOW_OFFSET_MS:.0f} ms at the start of the "
                                    f"bleep window ({before:.0f} ms of signal before the tone)"))
            leaked = True
        if after > signal_allowed_ms(SIGNAL_MS - WINDOW_OFFSET_MS - WINDOW_MS):
            failures.append((False, f"the signal is heard for {after - (SIGNAL_MS - WINDOW_OFFSET_MS - WINDOW_MS):.0f} "
                                    f"ms at the end of the bleep window ({after:.0f} ms of signal after the tone)"))
            leaked = True
        # A dropout inside the window adds silence to the stream and moves the rest of the
        # tone later; the silence it added is not part of the window.
        quiet = sum(1 for i in range(first, last + 1) if labels[i] == "quiet")
        span_ms = (last + 1 - first - quiet) * 5.0
        print(f"tone span {span_ms:.0f} ms from {first * 5} ms into the copy (window {WINDOW_MS:.0f} ms)")
        text = f"tone span {span_ms:.0f} ms, not {WINDOW_MS:.0f} ms within {TOLERANCE_MS} ms"
        if span_ms > WINDOW_MS + TOLERANCE_MS:
            # More tone than the window: the bleep silenced signal outside it.
            failures.append((False, text))
        elif span_ms < WINDOW_MS - TOLERANCE_MS and not leaked:
            # Neither signal nor tone where the rest of the window belongs: audio missing.
            shortfall(WINDOW_MS - span_ms, text)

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


# The long road beside its yardstick (audio-road-yardstick.sh): a steady tone played into
# the microphone for SECONDS, and clicks played into a sink feeding both the microphone and
# the cable. On the cable the tone comes once (through the road) and each click twice
# (directly, and through the road). A low tone, so that a 1 ms chunk still fits its phase
# and a skip of up to half its period (6.8 ms) shows as a phase jump of its own size.
LONG_TONE_HZ = 73.0
LONG_TONE_LEVEL = 0.3
LONG_CLICK_LEVEL = 0.6
LONG_CLICK_HZ = 3000.0
# A click's place in the click file, from its start: one every few seconds, irregular, and
# never about one road delay after another (its delayed copy would fall on the other's
# direct one); the tone file starts at the same moment and lasts the run's length.
LONG_CLICK_FIRST_S = 2.0
LONG_CLICK_STEPS_S = [4.3, 2.8, 4.1, 3.4, 4.6, 3.5, 3.9, 4.2, 3.3, 4.4, 3.6, 4.3, 3.4, 3.2]
CHUNK = RATE // 1000
# Where a delayed click may lie after its direct one: the road's delay plus what its queues
# and the devices add, less than the shortest click step beyond it.
LONG_DELAY_MIN_MS = 4900
LONG_DELAY_MAX_MS = 7400
# A chunk whose tone is below this share of the run's usual level is a gap (or a dip).
DIP_SHARE = 0.7
# A phase step off the tone's own by more than this (0.2 ms of the tone) is a splice.
SPLICE_RAD = 2 * math.pi * LONG_TONE_HZ * 0.0002
# Events apart by no more than this many chunks are one.
MERGE_CHUNKS = 2
EVENT_MIN_MS = 2.0


def long_click_times(seconds):
    times = [LONG_CLICK_FIRST_S]
    for step in LONG_CLICK_STEPS_S * (int(seconds) // 50 + 1):
        if times[-1] + step > seconds - 3.0:
            break
        times.append(times[-1] + step)
    return times


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(array.array("h", (int(s * 32767) for s in samples)).tobytes())


def add_long_click(samples, at):
    """Adds one 2 ms click of the long signal to samples from index at."""
    for i in range(int(0.002 * RATE)):
        samples[at + i] += LONG_CLICK_LEVEL * math.sin(2 * math.pi * LONG_CLICK_HZ * i / RATE)


def make_long(folder, seconds):
    n = int(seconds * RATE)
    w = 2 * math.pi * LONG_TONE_HZ / RATE
    write_wav(folder + "/tone.wav", [LONG_TONE_LEVEL * math.sin(w * i) for i in range(n)])
    clicks = [0.0] * n
    for t in long_click_times(seconds):
        add_long_click(clicks, int(t * RATE))
    write_wav(folder + "/clicks.wav", clicks)


def feed(wav_path, device, start_path):
    """Plays silence into device until start_path exists, then the WAV, through one stream
    that is open from the start: a stream that starts playing into a PulseAudio null sink
    changes how that sink paces itself (its clock moves by up to a few hundred ppm and its
    deliveries by a few ms), which a road that follows its device's clock would follow and
    a real device does not do when somebody starts speaking."""
    with wave.open(wav_path, "rb") as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        frames = w.readframes(w.getnframes())
    player = subprocess.Popen(["pacat", "--playback", "--device=" + device, "--latency-msec=500", "--raw",
                               "--format=s16le", "--rate=%d" % rate, "--channels=%d" % channels],
                              stdin=subprocess.PIPE)
    chunk = rate // 100 * channels * width
    silence = bytes(chunk)
    try:
        # The pipe and the player's queue hold the silence back: writes block at the stream's pace.
        while not os.path.exists(start_path):
            player.stdin.write(silence)
            if player.poll() is not None:
                return 1
        for at in range(0, len(frames), chunk):
            player.stdin.write(frames[at:at + chunk])
        player.stdin.close()
    except BrokenPipeError:
        return 1
    return player.wait()


def read_raw(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples


def record(device, raw_path, clock_path):
    """Records device (mono float32, 48 kHz) into raw_path until terminated, and logs into
    clock_path, at every read, the host's monotonic time and the frames read so far. The
    earliest each second of the recording arrives tells when the device produced it
    (clock_map): two PulseAudio null sinks do not run at one pace (each rounds its render
    steps to whole microseconds, by up to a few hundred ppm that change with the streams
    they carry), so a place in one device's recording is not a time on the other's."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    recorder = subprocess.Popen(["pacat", "--record", "--device=" + device, "--latency-msec=20", "--raw",
                                 "--format=float32le", "--rate=%d" % RATE, "--channels=1"], stdout=subprocess.PIPE)
    try:
        # Room for seconds of audio, so that a reader held up on a loaded machine never
        # holds up the recorder.
        fcntl.fcntl(recorder.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    frames = 0
    with open(raw_path, "wb") as raw, open(clock_path, "w") as clock:
        while not stop:
            block = recorder.stdout.read1(1 << 16)
            if not block:
                break
            raw.write(block)
            frames += len(block) // 4
            clock.write(f"{time.monotonic():.6f} {frames}\n")
        recorder.terminate()
        rest = recorder.stdout.read()
        raw.write(rest[:len(rest) // 4 * 4])
    return 0 if recorder.wait() in (0, -signal.SIGTERM) or stop else 1


def clock_map(clock_path):
    """Host time (s) of a recording's frame, from its recorder's clock log: a block arrives
    after the device produced it, never before, so the least of (arrival - frames / RATE)
    in each second of the recording is when that second was produced; between two seconds'
    least points the offset is taken on the line through them."""
    least = {}  # second of the recording -> (frames, offset) of its earliest arrival
    with open(clock_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 2:
                continue
            t, frames = float(parts[0]), int(parts[1])
            offset = t - frames / RATE
            k = frames // RATE
            if k not in least or offset < least[k][1]:
                least[k] = (frames, offset)
    points = [least[k] for k in sorted(least)]
    places = [p[0] for p in points]

    def at(frame):
        if not points:
            return float("nan")
        i = bisect.bisect_left(places, frame)
        if i == 0 or i == len(points):
            return points[min(i, len(points) - 1)][1] + frame / RATE
        (f0, o0), (f1, o1) = points[i - 1], points[i]
        return o0 + (o1 - o0) * (frame - f0) / (f1 - f0) + frame / RATE
    return at


def long_click_onsets(samples):
    """Sample index of each click: the first sample of a 2 ms stretch that moves from sample
    to sample as a 3 kHz burst does, which the slow tone never does (a splice or a gap's edge
    moves it once)."""
    step = 0.1
    out = []
    i, n = 1, len(samples)
    while i < n:
        if abs(samples[i] - samples[i - 1]) > step:
            end = min(n, i + 2 * CHUNK)
            moving = sum(1 for k in range(i, end) if abs(samples[k] - samples[k - 1]) > step)
            if moving >= 30:
                out.append(i - 1)
                i += RATE // 20
                continue
        i += 1
    return out


def fit_chunks(samples, start, end):
    """Least-squares fit of the tone to each 1 ms chunk from start to end: (level, phase at
    the chunk's first sample) per chunk."""
    w = 2 * math.pi * LONG_TONE_HZ / RATE
    c = [math.cos(w * i) for i in range(CHUNK)]
    s = [math.sin(w * i) for i in range(CHUNK)]
    cc = sum(v * v for v in c)
    ss = sum(v * v for v in s)
    cs = sum(a * b for a, b in zip(c, s))
    det = cc * ss - cs * cs
    out = []
    for at in range(start, end - CHUNK + 1, CHUNK):
        x = samples[at:at + CHUNK]
        xc = sum(map(float.__mul__, x, c))
        xs = sum(map(float.__mul__, x, s))
        # x ~ a cos + b sin = R sin(wi + phase)
        a = (xc * ss - xs * cs) / det
        b = (xs * cc - xc * cs) / det
        out.append((math.hypot(a, b), math.atan2(a, b)))
    return out


def wrap(angle):
    return (angle + math.pi) % (2 * math.pi) - math.pi


def clock_files(path):
    """The clock logs and the microphone's recording that go with a cable recording X.raw
    (X.clock, X-mic.raw, X-mic.clock), or None when the run did not make them."""
    base = path[:-4] if path.endswith(".raw") else path
    files = (base + ".clock", base + "-mic.raw", base + "-mic.clock")
    return files if all(os.path.exists(f) for f in files) else None


def host_delays(pairs, clocks):
    """Each click's delay on the host's clock: from the moment the microphone's sink
    produced it to the moment the cable took the road's copy. pairs holds, per click, the
    cable indices of its direct and its delayed copy (None where missing); the microphone's
    copy is the click of its recording produced nearest the direct copy's moment."""
    cable_clock, mic_raw, mic_clock = clocks
    cable_at = clock_map(cable_clock)
    mic_at = clock_map(mic_clock)
    mic_times = [mic_at(o) for o in long_click_onsets(read_raw(mic_raw))]
    out = []
    for direct, late in pairs:
        if direct is None or late is None:
            out.append(None)
            continue
        moment = cable_at(direct)
        near = [t for t in mic_times if abs(t - moment) <= 0.1]
        out.append((cable_at(late) - near[0]) * 1000.0 if near else None)
    return out


def measure_long(path, seconds):
    """Figures of one run's cable recording; prints them and returns them as a dict. With
    the run's clock logs beside it (clock_files), the clicks' spread is taken on the host's
    clock."""
    samples = read_raw(path)
    figures = {"clicks": 0, "clicks_expected": 0, "spread": float("nan"), "events": 0, "lost": 0.0,
               "tone_s": 0.0, "ok": False, "clock": "cable"}
    times = long_click_times(seconds)
    figures["clicks_expected"] = len(times)
    onsets = long_click_onsets(samples)
    if not onsets:
        print("road: no click on the cable")
        return figures
    # The first click on the cable is the first direct one; the others follow it by the
    # pattern's steps, the delayed ones by the road's delay.
    direct = []
    last = (onsets[0], times[0])
    for t in times:
        want = last[0] + int((t - last[1]) * RATE)
        near = [o for o in onsets if abs(o - want) <= RATE // 20]
        direct.append(near[0] if near else None)
        if near:
            last = (near[0], t)
    taken = set(o for o in direct if o is not None)
    # Each delayed click is the first one left after its direct one's delay, in order; a
    # road whose delay creeps (a queue that grows) moves it by less than a click step.
    delays = []
    pairs = []
    after = 0
    for d in direct:
        late = [o for o in onsets if o not in taken and o > after and d is not None and
                LONG_DELAY_MIN_MS * CHUNK <= o - d <= LONG_DELAY_MAX_MS * CHUNK]
        delays.append((late[0] - d) / CHUNK if late else None)
        pairs.append((d, late[0] if late else None))
        if late:
            after = late[0]
    print("road: click delays on the cable's clock (ms): " +
          " ".join("lost" if d is None else f"{d:.2f}" for d in delays))
    heard = [d for d in delays if d is not None]
    figures["clicks"] = len(heard)
    if heard:
        figures["spread"] = max(heard) - min(heard)
    # The direct copy reaches the cable through the cable's clock and the road's input
    # through the microphone's: apart by a fixed number of the cable's samples only when
    # the two run at one pace. On the host's clock the delay is what a listener meets.
    clocks = clock_files(path)
    if clocks:
        timed = host_delays(pairs, clocks)
        print("road: click delays on the host's clock (ms): " +
              " ".join("lost" if d is None else f"{d:.2f}" for d in timed))
        if heard:
            print(f"road: on the cable's clock the clicks spread {figures['spread']:.2f} ms")
        heard = [d for d in timed if d is not None]
        figures["clicks"] = len(heard)
        figures["spread"] = max(heard) - min(heard) if heard else float("nan")
        figures["clock"] = "host"

    # The chunks a click touches (direct or delayed) are left out of the tone's figures.
    masked = set()
    for o in onsets:
        for k in range(o // CHUNK - 1, (o + 4 * CHUNK) // CHUNK + 1):
            masked.add(k)
    chunks = fit_chunks(samples, 0, len(samples))
    loud = [k for k, (level, _) in enumerate(chunks) if level > LONG_TONE_LEVEL / 2 and k not in masked]
    if not loud:
        print("road: no tone on the cable")
        return figures
    first, last = loud[0] + 20, loud[-1] - 20
    figures["tone_s"] = (last - first) / 1000.0
    # Judged against the level played: a road that lost most of the tone has no usual level.
    levels = sorted(chunks[k][0] for k in range(first, last) if k not in masked)
    usual = LONG_TONE_LEVEL
    step = 2 * math.pi * LONG_TONE_HZ / 1000.0
    flagged = {}  # chunk -> (quiet, skip ms)
    previous = None
    for k in range(first, last):
        if k in masked:
            continue
        level, phase = chunks[k]
        if level < DIP_SHARE * usual:
            flagged[k] = (True, 0.0)
            continue
        if previous is not None:
            jump = wrap(phase - chunks[previous][1] - step * (k - previous))
            if abs(jump) > SPLICE_RAD:
                flagged[k] = (False, abs(jump) / (2 * math.pi * LONG_TONE_HZ) * 1000.0)
        previous = k
    events = []  # [first chunk, last chunk, quiet ms, skip ms]
    for k in sorted(flagged):
        quiet, skip = flagged[k]
        if events and k - events[-1][1] <= MERGE_CHUNKS + 1:
            e = events[-1]
            e[1] = k
        else:
            e = [k, k, 0, 0.0]
            events.append(e)
        e[2] += 1 if quiet else 0
        e[3] = max(e[3], skip)
    # A gap moves the tone's phase by its own length as well: its skip is not counted apart.
    lost = sum(e[2] if e[2] else e[3] for e in events)
    counted = [e for e in events if max(e[2], e[3], e[1] - e[0] + 1 if e[2] else 0) > EVENT_MIN_MS]
    figures["events"] = len(counted)
    figures["lost"] = lost
    figures["ok"] = True
    shown = ", ".join(f"{(e[0] - first) / 1000.0:.3f} s: " + (f"{e[2]} ms quiet" if e[2] else f"{e[3]:.1f} ms skipped")
                      for e in counted[:20])
    print(f"road: tone heard for {figures['tone_s']:.2f} s at median level {levels[len(levels) // 2]:.3f}; {len(counted)} gap(s), dip(s) or "
          f"splice(s) over {EVENT_MIN_MS:.0f} ms, {lost:.1f} ms lost in all ({len(events)} event(s) of any length)"
          + (f": {shown}" + (" ..." if len(counted) > 20 else "") if counted else ""))
    if heard:
        print(f"road: {len(heard)} of {len(times)} clicks through the road, delays {min(heard):.2f}..{max(heard):.2f} ms, "
              f"spread {figures['spread']:.2f} ms (on the {figures['clock']}'s clock)")
    return figures


def synthetic_road(path, seconds, fault):
    """A cable recording of the long signal through a road with one fault at 8 s into the
    tone: ("gap", ms) silence put in, ("splice", ms) audio skipped, ("dip", ms) the level
    down to a third; ("none", 0) a whole road."""
    kind, ms = fault
    delay = int(5.05 * RATE)
    lead = int(0.7 * RATE)
    at = int(8 * RATE) + 17  # not on a chunk's edge
    length = int(ms * RATE / 1000)
    w = 2 * math.pi * LONG_TONE_HZ / RATE
    out = [0.0] * (lead + delay + int((seconds + 1) * RATE))
    source, place = 0, lead + delay
    while source < seconds * RATE:
        if source == at and kind == "gap":
            place += length
        if source == at and kind == "splice":
            source += length
        value = LONG_TONE_LEVEL * math.sin(w * source)
        if kind == "dip" and at <= source < at + length:
            value /= 3
        out[place] += value
        source += 1
        place += 1
    for t in long_click_times(seconds):
        shift = length if kind == "gap" and t * RATE > at else 0
        for base in (lead + int(t * RATE), lead + delay + int(t * RATE) + shift):
            add_long_click(out, base)
    array.array("f", out).tofile(open(path, "wb"))


def selftest_long(folder):
    """The long road's measurement on synthetic recordings with known faults."""
    seconds = 16.0
    cases = [  # fault, events over 2 ms, ms lost (within 1.5 ms), click spread (ms)
        (("none", 0), 0, 0.0, 0.0),
        (("gap", 15), 1, 15.0, 15.0),
        (("gap", 1), 0, 1.0, 1.0),
        (("splice", 4.4), 1, 4.4, 0.0),
        (("dip", 4), 1, 4.0, 0.0),
    ]
    failed = 0
    for fault, events, lost, spread in cases:
        path = f"{folder}/{fault[0]}-{fault[1]}.raw"
        synthetic_road(path, seconds, fault)
        f = measure_long(path, seconds)
        ok = (f["ok"] and f["events"] == events and abs(f["lost"] - lost) <= 1.5 and
              abs(f["spread"] - spread) <= 0.1 and f["clicks"] == f["clicks_expected"])
        print(f"{'ok' if ok else 'FAIL:'} {fault}: events {f['events']} (want {events}), lost {f['lost']:.1f} ms "
              f"(want {lost}), spread {f['spread']:.2f} ms (want {spread}), clicks {f['clicks']}")
        failed += not ok
    failed += selftest_clocks(folder)
    return 1 if failed else 0


def synthetic_check_recording(path, fault):
    """A cable recording for check(): the signal 1 s in, and 5 s later its copy with the bleep
    tone over the window; fault ("shift" or "cut", ms) puts a starved sink's silence into the
    copy 1300 ms after its onset, after which the copy goes on where it left off (shift) or
    later by as much (cut: that much of the signal never comes); ("leak-start" or "leak-end",
    ms) lets that much of the signal through at the window's start or end; ("early", ms)
    places the whole window that much earlier."""
    kind, ms = fault
    n = int(ms * RATE / 1000)
    signal = signal_tone()
    copy = list(signal)
    moved = n if kind == "early" else 0
    window = range(int(0.5 * RATE) + (n if kind == "leak-start" else 0) - moved,
                   int(1.0 * RATE) - (n if kind == "leak-end" else 0) - moved)
    for i in window:
        copy[i] = 0.5 * math.sin(2 * math.pi * 1000 * i / RATE)
    at = int(1.3 * RATE)
    if kind == "shift":
        copy = copy[:at] + [0.0] * n + copy[at:]
    elif kind == "cut":
        copy = copy[:at] + [0.0] * n + copy[at + n:]
    lead = int(1.0 * RATE)
    samples = [0.0] * lead + signal
    samples += [0.0] * (lead + int(DELAY_MS * RATE / 1000) - len(samples)) + copy + [0.0] * RATE
    with open(path, "wb") as f:
        f.write(array.array("f", samples).tobytes())


def synthetic_check_log(play_s, lost=0.0, dry=0, dropped=0.0, stall=None, loss_at=6.75):
    """The test program's output as audio-road.sh stamps it: the two renderers' closing lines
    (the delayed copy's with lost, its figure of audio the program lost, None for a renderer
    that logs none, dry and dropped), the occurrence of that loss (begun loss_at seconds after
    play_s, None for lines without a stamp), and stall (seconds after play_s at which it
    ended, ms the endpoint fell behind, whether it was the capture side's, and optionally ms
    the program lost in it) as the renderer logs it."""
    def closing(name, lost, dry, dropped):
        return (f"[vorn-vmic: '{name}'] endpoint queue: at most 41.3 ms after a write (bound 120.0 ms), "
                f"{1 if dropped else 0} block(s) of {dropped:.1f} ms dropped in {1 if dropped else 0} occurrence(s), "
                f"ran dry {dry} time(s) ({dry * 10.0:.1f} ms of silence), endpoint behind the clock 0 time(s) (0.0 ms), "
                f"correction at the end +0.012 %, 0.0 ms not queued before the endpoint started, opened anew 0 time(s) "
                f"for a start that lagged the clock" + ("" if lost is None else f", lost by the program {lost:.1f} ms in all"))
    end = play_s + 8.5
    lines = [(play_s + 0.1, "onset at 1234 ns, window set")]
    unstamped = []
    if lost:
        begun = [f"[vorn-vmic: 'road_mic'] audio lost by the program: {lost:.1f} ms (a write to the endpoint failed)",
                 f"[vorn-vmic: 'road_mic'] audio loss over: {lost:.1f} ms lost in 0.000 s from its first loss "
                 f"(occurrence 1), {lost:.1f} ms in all"]
        if loss_at is None:
            unstamped = begun
        else:
            lines += [(play_s + loss_at, begun[0]), (play_s + loss_at + 2.1, begun[1])]
    if stall:
        after_s, ms, capture, *in_stall = stall
        # The line comes once the endpoint has kept up for 5 s, and says so.
        lines.append((play_s + after_s + 5.0, f"[vorn-vmic: 'road_mic'] endpoint stall ended: it fell {ms:.1f} ms "
                                              f"behind the clock, opened anew 0 time(s), 0.0 ms dropped and "
                                              f"{in_stall[0] if in_stall else 0.0:.1f} ms lost by the program in "
                                              f"0.200 s, kept up for the last 5.000 s (occurrence 1)" +
                      (" (capture stall)" if capture else "")))
    lines += [(end, closing("road_mic", lost, dry, dropped)), (end, closing("road_direct", 0.0, 0, 0.0)),
              (end + 0.1, "[  PASSED  ] 1 test.")]
    return unstamped + [renderer_log.stamp_of(t) + text for t, text in sorted(lines)]


def selftest_check(folder):
    """check() on synthetic recordings and logs: audio missing from the delayed copy is a
    timing failure (the test may run again) only where the endpoint's stall within the copy
    shows the platform lost it and the program lost nothing by its own count; signal heard
    in the bleep window never is."""
    play_s = 1_700_000_000.0
    # The delayed copy plays on the cable from 5.3 s after its player started, for 2 s.
    within, before_copy = 5.3 + 1.45, 1.5
    cable_stream = "audio stream #4"  # the cable's stream in renderer_log.synthetic_server_log
    whole = {}
    cases = [  # what, fault, log, exit code, a failure that is not a timing one
        ("a whole road", ("none", 0), whole, 0, False),
        ("a whole road, no loss figure logged", ("none", 0), dict(lost=None), 0, False),
        ("a starved sink's silence the endpoint shows, the copy going on after it", ("shift", 119),
         dict(stall=(within, 119.0, False)), 1, False),
        ("audio cut out where the endpoint shows its stall", ("cut", 130), dict(stall=(within, 130.0, False)), 1, False),
        ("a starved sink's silence with no endpoint stall logged", ("shift", 119), whole, 1, True),
        ("the endpoint's stall logged before the copy played", ("shift", 119), dict(stall=(before_copy, 119.0, False)),
         1, True),
        ("a stall of the capture side", ("shift", 119), dict(stall=(within, 119.0, True)), 1, True),
        ("a stall shorter than the silence", ("shift", 119), dict(stall=(within, 40.0, False)), 1, True),
        ("no figure of the program's loss", ("shift", 119), dict(lost=None, stall=(within, 119.0, False)), 1, True),
        ("audio the renderer lost", ("cut", 130), dict(lost=130.0, stall=(within, 130.0, False)), 1, True),
        ("audio left out after the endpoint's stall, no more than it fell behind", ("cut", 130),
         dict(lost=125.0, stall=(within, 130.0, False, 125.0)), 1, False),
        ("more left out after the endpoint's stall than it fell behind", ("cut", 130),
         dict(lost=160.0, stall=(within, 130.0, False, 160.0)), 1, True),
        ("a renderer that ran dry", ("cut", 130), dict(dry=2, stall=(within, 130.0, False)), 1, True),
        ("a renderer that dropped", ("cut", 130), dict(dropped=10.0, lost=10.0, stall=(within, 130.0, False)), 1,
         True),
        ("audio the program lost at its start, long before the copy, and the endpoint's stall in it", ("cut", 130),
         dict(lost=30.0, loss_at=0.5, stall=(within, 130.0, False)), 1, False),
        ("audio the program lost that its log does not place in time", ("cut", 130),
         dict(lost=30.0, loss_at=None, stall=(within, 130.0, False)), 1, True),
        ("signal at the window's start", ("leak-start", 200), dict(stall=(within, 200.0, False)), 1, True),
        ("signal at the window's end", ("leak-end", 200), dict(stall=(within, 200.0, False)), 1, True),
        ("signal for 50 ms at the window's end", ("leak-end", 50), whole, 1, True),
        ("the window 25 ms early, as the engine's own check allows", ("early", 25), whole, 0, False),
        # The sound server's underruns (s after play_s, ms they lasted, the stream): the cable's
        # stream leaves silence for what an underrun lasted and up to a block.
        ("a starved sink's silence where the server ran out of the cable's stream", ("shift", 119), whole, 1, False,
         [(within, 110, cable_stream)]),
        ("the server ran out of the cable's stream before the copy played", ("shift", 119), whole, 1, True,
         [(before_copy, 119, cable_stream)]),
        ("the server ran out of the microphone's stream in the copy", ("shift", 119), whole, 1, True,
         [(within, 119, "mic.wav")]),
        ("audio the renderer lost beside the server's underrun of the cable's stream", ("cut", 130), dict(lost=130.0),
         1, True, [(within, 130, cable_stream)]),
        # Wine's queue reads high by up to the server's buffer once the server ran out of its
        # stream, and the renderer leaves that much more out after the stall.
        ("more left out after the endpoint's stall than it fell behind, the cable's stream run out in it",
         ("cut", 130), dict(lost=160.0, stall=(within, 130.0, False, 160.0)), 1, False, [(within, 20, cable_stream)]),
        ("more left out after the endpoint's stall than the server's buffer explains", ("cut", 130),
         dict(lost=180.0, stall=(within, 130.0, False, 180.0)), 1, True, [(within, 20, cable_stream)]),
        # What is left out after a stall is missing from the cable: within its allowance the
        # stall accounts for that too, beyond it not.
        ("left out after the endpoint's stall a period more than it fell behind, and missing", ("cut", 140),
         dict(lost=140.0, stall=(within, 130.0, False, 140.0)), 1, False),
        ("left out after the endpoint's stall the server's buffer more, the cable's stream run out in it, and "
         "missing", ("cut", 160), dict(lost=160.0, stall=(within, 130.0, False, 160.0)), 1, False,
         [(within, 20, cable_stream)]),
        ("more missing than the endpoint's stall and what it made the program leave out", ("cut", 175),
         dict(lost=135.0, stall=(within, 130.0, False, 135.0)), 1, True),
    ]
    failed = 0
    for what, fault, log, want_rc, want_hard, *server in cases:
        path = f"{folder}/check-{fault[0]}-{fault[1]}.raw"
        synthetic_check_recording(path, fault)
        underruns = renderer_log.server_underruns(*renderer_log.synthetic_server_log(
            play_s - 20.0, [(play_s + at, ms, stream) for at, ms, stream in server[0]]),
            renderer_log.CABLE_SINK) if server else []
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check(path, synthetic_check_log(play_s, **log), play_s, underruns)
        hard = any(line.startswith("FAIL: ") for line in out.getvalue().splitlines())
        ok = rc == want_rc and hard == want_hard
        print(f"{'ok' if ok else 'FAIL:'} {what} ({fault[0]} {fault[1]} ms): exit {rc} (want {want_rc}), "
              f"a failure that is not a timing one: {hard} (want {want_hard})")
        if not ok:
            print(out.getvalue())
        failed += not ok
    return 1 if failed else 0


def synthetic_clocks(folder, seconds, follows):
    """Recordings of two sinks that do not keep one pace (the microphone's 100 ppm, the
    cable's 1100 ppm fast against the host's clock), with their recorders' clock logs (a
    block every 10 ms, up to 4 ms late): the cable's direct copy of each click and the road's
    copy 5050 ms later on the host's clock when the road follows the cable's clock, or a
    fixed number of samples after the microphone's copy when it writes every sample. Returns the
    (direct, delayed) cable indices of each click and the clock files."""
    rng = random.Random(7)
    paces = {"mic": 1.0001, "cable": 1.0011}
    frames = int((seconds + 6) * RATE)
    clicks = long_click_times(seconds)
    mic = array.array("f", bytes(4 * frames))
    for t in clicks:
        add_long_click(mic, int(t * RATE * paces["mic"]))
    with open(f"{folder}/road-mic.raw", "wb") as f:
        mic.tofile(f)
    for name, pace in (("road", paces["cable"]), ("road-mic", paces["mic"])):
        with open(f"{folder}/{name}.clock", "w") as f:
            for k in range(1, int((seconds + 6) * 100)):
                f.write(f"{k / 100 + rng.uniform(0, 0.004):.6f} {int(k / 100 * RATE * pace)}\n")
    pairs = []
    for t in clicks:
        direct = int(t * RATE * paces["cable"])
        late = (int((t + 5.05) * RATE * paces["cable"]) if follows
                else int(t * RATE * paces["mic"]) + int(5.05 * RATE * paces["cable"]))
        pairs.append((direct, late))
    return pairs, (f"{folder}/road.clock", f"{folder}/road-mic.raw", f"{folder}/road-mic.clock")


def selftest_clocks(folder):
    """Click delays on the host's clock, read through the two recorders' clock logs, for the
    two kinds of road between two paces: the one that follows the cable holds its delay, the
    one that writes every sample drifts by the paces' difference."""
    seconds = 30.0
    times = long_click_times(seconds)
    drift = (1.0011 - 1.0001) * (times[-1] - times[0]) * 1000.0
    failed = 0
    for follows, want in ((True, 0.0), (False, drift)):
        pairs, clocks = synthetic_clocks(folder, seconds, follows)
        heard = [d for d in host_delays(pairs, clocks) if d is not None]
        spread = max(heard) - min(heard) if heard else float("nan")
        ok = len(heard) == len(pairs) and abs(spread - want) <= 0.5 and all(abs(d - 5050.0) <= 30.0 for d in heard)
        print(f"{'ok' if ok else 'FAIL:'} a road that {'follows the cable' if follows else 'writes every sample'}: "
              f"{len(heard)} of {len(pairs)} clicks, spread on the host's clock {spread:.2f} ms (want {want:.2f})")
        failed += not ok
    return failed


def tone_over(path):
    """Whether the last 300 ms of a growing recording are quiet: called once the signal has
    been playing for longer than the delay, so the delayed tone has begun and is over."""
    size = 4 * int(0.3 * RATE)
    samples = array.array("f")
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() < size:
            return False
        f.seek(f.tell() // 4 * 4 - size)
        samples.frombytes(f.read(size))
    return max(abs(v) for v in samples) < 0.01


# On an idle machine the program's road must be whole on its own: no gap, dip or splice,
# and its clicks within 2 ms either way of each other.
IDLE_SPREAD_MS = 4.0


def compare_long(program_path, reference_path, seconds, dropped, idle=False):
    """The program's road against the bare passthrough's on the same endpoints; idle adds
    the program's own figures an idle machine must show."""
    print("== the program's road")
    p = measure_long(program_path, seconds)
    print("== the bare passthrough (yardstick)")
    r = measure_long(reference_path, seconds)
    failures = []  # (timing, text)
    if dropped != 0:
        failures.append((False, f"the program's renderer dropped {dropped} block(s)"))
    for name, f in (("the program's road", p), ("the bare passthrough", r)):
        if not f["ok"] or f["tone_s"] < seconds - 2.0:
            failures.append((True, f"{name}: the tone was heard for {f['tone_s']:.2f} s of {seconds:.0f} s"))
    if p["ok"] and r["ok"]:
        print(f"summary: events {p['events']} vs {r['events']}, lost {p['lost']:.1f} vs {r['lost']:.1f} ms, "
              f"clicks {p['clicks']} vs {r['clicks']} of {p['clicks_expected']}, spread {p['spread']:.2f} vs "
              f"{r['spread']:.2f} ms (program vs yardstick)")
        if p["events"] > r["events"]:
            failures.append((True, f"the program's road has {p['events']} gap(s), dip(s) or splice(s), "
                                   f"the bare passthrough {r['events']}"))
        if p["lost"] > r["lost"]:
            failures.append((True, f"the program's road lost {p['lost']:.1f} ms, the bare passthrough {r['lost']:.1f} ms"))
        if idle and p["events"]:
            failures.append((True, f"idle: the program's road has {p['events']} gap(s), dip(s) or splice(s)"))
        if idle and not p["spread"] <= IDLE_SPREAD_MS:
            failures.append((True, f"idle: the program's click delays spread {p['spread']:.2f} ms, over "
                                   f"{IDLE_SPREAD_MS:.0f} ms"))
        if p["clicks"] < r["clicks"]:
            failures.append((True, f"the program's road carried {p['clicks']} clicks, the bare passthrough {r['clicks']}"))
        elif not p["spread"] <= r["spread"]:
            failures.append((True, f"the program's click delays spread {p['spread']:.2f} ms, the bare passthrough's "
                                   f"{r['spread']:.2f} ms"))
    for timing, text in failures:
        print(("FAIL (timing): " if timing else "FAIL: ") + text)
    return 1 if failures else 0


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
    if sys.argv[1] == "make-long":
        make_long(sys.argv[2], float(sys.argv[3]))
        sys.exit(0)
    if sys.argv[1] == "long":
        sys.exit(compare_long(sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5]),
                              len(sys.argv) > 6 and sys.argv[6] == "idle"))
    if sys.argv[1] == "selftest-long":
        sys.exit(selftest_long(sys.argv[2]))
    if sys.argv[1] == "selftest-check":
        sys.exit(selftest_check(sys.argv[2]))
    if sys.argv[1] == "record":
        sys.exit(record(sys.argv[2], sys.argv[3], sys.argv[4]))
    if sys.argv[1] == "feed":
        sys.exit(feed(sys.argv[2], sys.argv[3], sys.argv[4]))
    if sys.argv[1] == "tone-over":
        sys.exit(0 if tone_over(sys.argv[2]) else 1)
    if sys.argv[1] == "measure-long":
        sys.exit(0 if measure_long(sys.argv[2], float(sys.argv[3]))["ok"] else 1)
    if sys.argv[1] == "spread":
        sys.exit(check_spread(sys.argv[2:]))
    if sys.argv[1] == "check" and len(sys.argv) == 6:
        with open(sys.argv[3], encoding="utf-8", errors="replace") as f:
            sys.exit(check(sys.argv[2], [line.rstrip("\r\n") for line in f], float(sys.argv[4]),
                           renderer_log.server_underruns_in(sys.argv[5], renderer_log.CABLE_SINK)))
    sys.exit(__doc__)
