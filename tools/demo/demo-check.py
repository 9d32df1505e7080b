#!/usr/bin/env python3
"""The main job's script, and the verdicts on what reached the cable and the virtual camera.

make FOLDER: writes the script played during the run: mic.wav (into the test microphone),
  playback.wav (into the default output, for the playback source), marker.wav (played into
  both the microphone's and the cable's sink at once, before and after the run, to align
  the two recordings), tokens.txt (the synthetic tone model's tokens) and
  clicks-ms.txt (the click times, milliseconds into mic.wav).
listed-word: prints the word of the run's word list.
check FOLDER OUT DELAY_MS: reads what the run left in FOLDER (see demo.sh) and prints the
  table, writes OUT/report.md, OUT/cable-spectrogram.png and the virtual camera's frames as
  PNG; exits 1 when a promise does not hold. Each broken promise prints a line starting
  with "FAIL: ", or "FAIL (timing): " when it is a timing check of the real-time streams
  (the picture's offset from the sound) that a stall of the host's players, recorders or
  Wine on a loaded machine can break. Audio that did not reach the cable is what a listener
  misses: it is a timing failure only when the program lost nothing by its own figures and
  the endpoint's stalls that the microphone's renderer logged, or the sound server's
  underruns of the cable's stream that its log shows, within the steady tone's span account
  for it (tools/renderer_log.py). Each sound of the script is measured from where the
  microphone's recording has it, since the host's player of the script falls behind on a
  loaded machine; a player more than a second behind is a timing failure. A crash of
  sorvel.exe, while it ends too, is never a timing failure. tools/realtime-retry.sh runs the
  healthy case again only when every failure was a timing one. A platform limit that the
  README lists prints "LIMIT: " and passes. FOLDER holds program.txt (the program's output), program-exit.txt (its exit
  status), app-log.txt (this run's lines of its log file, stamped with the time),
  server-log.txt and server-clock.txt (the sound server's log over the program's run and the
  probes that place it) and the recordings.
selftest: the loss measurement and its verdict on synthetic recordings and logs, the
  script's sounds found where a late player put them, and the verdict on the program's end;
  exits 1 when one is wrong.
"""
import array
import math
import os
import re
import statistics
import struct
import subprocess
import sys
import wave
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import renderer_log  # noqa: E402

RATE = 48000
# The synthetic model says each token at the onset of its tone. The listed word is 敏感, the
# unlisted one 天气 (no reading in common with it).
TOKENS = [("敏", 500.0), ("感", 1500.0), ("天", 700.0), ("气", 2000.0)]
LISTED_WORD = "敏感"
UNLISTED_WORD = "天气"
# The script (seconds into mic.wav). Clicks are loud and short; every other sound stays
# below CLICK_THRESHOLD, so an onset above it is a click.
CLICKS_S = [0.5, 3.5, 6.5]  # 3 s apart: the test camera flashes every 3 s of the wall clock
CLICK_LENGTH_S = 0.002
CLICK_LEVEL = 0.9
CLICK_HZ = 3000.0
CLICK_THRESHOLD = 0.6
WORD_LEVEL = 0.35
LISTED_TONES = [(1.0, 0.2, 500.0), (1.3, 0.2, 1500.0)]
UNLISTED_TONES = [(2.5, 0.2, 700.0), (2.8, 0.2, 2000.0)]
STEADY = (4.0, 2.0, 3000.0, 0.25)  # start, length, Hz, level: the stretch where loss shows
PLAYBACK = (7.0, 0.5, 4500.0, 0.3)  # the burst into the default output
SCRIPT_S = 8.0
BLEEP_HZ = 1000.0  # the bleep filter's default tone
MARKER_S = 0.6
# What the devices may add to the set delay (the delay measurement's own bound).
DEVICE_LATENCY_MAX_MS = 200.0
FRAME_MS = 1000.0 / 30.0
# How far the sound may trail or lead its picture: the tolerance broadcasters hold lip sync
# to at a programme's output. Sound that comes late is what a viewer meets every day (it
# travels slower than light) and is noticed much later than sound that comes early, so the
# bound is wider that way. The two roads' own steps (a frame of read-back and the virtual
# camera's frame clock for the picture, the cable renderer's queue for the sound) put the
# offset between about -50 and +10 ms from run to run, which one frame either way does not
# hold.
SOUND_LATE_MAX_MS = 60.0
SOUND_EARLY_MAX_MS = 40.0


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767)))) for s in samples))


def add_tone(samples, start_s, length_s, hz, level):
    at = int(start_s * RATE)
    n = int(length_s * RATE)
    ramp = int(0.003 * RATE)  # no click at the tone's edges
    for i in range(n):
        edge = min(1.0, i / ramp, (n - 1 - i) / ramp)
        samples[at + i] += level * edge * math.sin(2 * math.pi * hz * i / RATE)


def add_click(samples, start_s):
    at = int(start_s * RATE)
    for i in range(int(CLICK_LENGTH_S * RATE)):
        samples[at + i] += CLICK_LEVEL * math.sin(2 * math.pi * CLICK_HZ * i / RATE)


def script_samples():
    """The script played into the microphone."""
    mic = [0.0] * int(SCRIPT_S * RATE)
    for t in CLICKS_S:
        add_click(mic, t)
    for start, length, hz in LISTED_TONES + UNLISTED_TONES:
        add_tone(mic, start, length, hz, WORD_LEVEL)
    add_tone(mic, *STEADY)
    return mic


def make(folder):
    write_wav(os.path.join(folder, "mic.wav"), script_samples())
    playback = [0.0] * int(SCRIPT_S * RATE)
    add_tone(playback, *PLAYBACK)
    write_wav(os.path.join(folder, "playback.wav"), playback)
    marker = [0.0] * int(MARKER_S * RATE)
    add_click(marker, 0.3)
    write_wav(os.path.join(folder, "marker.wav"), marker)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.writelines(f"{token} {hz:.0f}\n" for token, hz in TOKENS)
    with open(os.path.join(folder, "clicks-ms.txt"), "w") as f:
        f.writelines(f"{round(t * 1000)}\n" for t in CLICKS_S)


# --- Reading the recordings ---------------------------------------------------------------

def read_raw(path):
    samples = array.array("f")
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        samples.frombytes(data[:len(data) // 4 * 4])
    return samples


def onsets(samples, begin, end, threshold=CLICK_THRESHOLD, quiet_s=0.05):
    """Sample index of each loud sample in [begin, end) after at least quiet_s of quiet."""
    out = []
    quiet = int(quiet_s * RATE)
    last_loud = -quiet
    for i in range(max(0, begin - quiet), min(end, len(samples))):
        if abs(samples[i]) > threshold:
            if i - last_loud >= quiet and i >= begin:
                out.append(i)
            last_loud = i
    return out


def level_at(samples, start, length, hz):
    """Amplitude of the hz component over samples[start:start+length] (Goertzel)."""
    if start < 0 or start + length > len(samples) or length <= 0:
        return 0.0
    w = 2 * math.pi * hz / RATE
    coeff = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples[start:start + length]:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / length


def heard_ms(samples, start, length, hz, level):
    """Milliseconds of [start, start+length) where the hz component is at least half of level
    (10 ms steps)."""
    step = RATE // 100
    return sum(10 for i in range(start, start + length - step + 1, step)
               if level_at(samples, i, step, hz) >= level / 2)


def sound_in(samples, start, length):
    """The sound in [start, start+length) in 1 ms steps: how long it lasts from its first to
    its last loud step, and how many steps in between are quiet. Where the window starts
    against the sound does not count; a hole in it, or a piece cut out of it, does."""
    ms = RATE // 1000
    loud = []
    for i in range(max(0, start), start + length - ms + 1, ms):
        frame = samples[i:i + ms]
        loud.append(len(frame) == ms and math.sqrt(sum(s * s for s in frame) / ms) >= 0.02)
    if True not in loud:
        return 0, 0
    first, last = loud.index(True), len(loud) - 1 - loud[::-1].index(True)
    return last + 1 - first, loud[first:last + 1].count(False)


# The cable's renderer follows the endpoint's clock by resampling at most this much faster or
# slower: a stretch of sound may come that much shorter or longer without anything lost.
RENDERER_MAX_CORRECTION = 0.005
# The spans are counted in whole 1 ms steps, and a step at either end counts as loud when the
# sound covers part of it: two spans of one sound can differ by a step at each end.
SPAN_STEPS_MS = 2


def lost_ms(mic, cable, start, shift, length):
    """Milliseconds of the microphone's sound that its delayed copy on the cable lacks: holes
    in it, and whatever it came shorter by beyond the renderer's resampling."""
    mic_span, mic_quiet = sound_in(mic, start, length)
    cable_span, cable_quiet = sound_in(cable, start + shift, length)
    if not cable_span:
        return mic_span
    resampled = math.ceil(mic_span * RENDERER_MAX_CORRECTION) + SPAN_STEPS_MS
    return max(0, cable_quiet - mic_quiet) + max(0, mic_span - resampled - cable_span)


def judge_loss(lost, renderer, log, underruns, span, v, what="the steady tone"):
    """The verdict on audio lost on the cable. renderer: the microphone's renderer's closing
    figures (renderer_log.closing), or None; log: the program's log lines, with its endpoint's
    stalls and its own losses; underruns: the sound server's underruns of the cable's streams
    (renderer_log.server_underruns), None where its log could not be placed; span: (first,
    last) second on the host's clock in which what was lost (the steady tone, or what names)
    played on the cable, or None where that is not known."""
    if lost <= 0:
        return
    stalled, program_lost, underran, excused, accounted = (
        renderer_log.span_figures(log, MIC_RENDERER, *span, renderer, underruns) if span
        else (0.0, None, None, 0.0, 0.0))
    timing, why = renderer_log.judge_shortfall(lost, renderer, stalled, program_lost, underran, excused, accounted)
    v.fail(f"{lost:.0f} ms of {what} were lost on the cable: {why}", timing=timing)


# --- Pictures -----------------------------------------------------------------------------

def png(path, width, height, rgb_rows):
    raw = b"".join(b"\x00" + row for row in rgb_rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def nv12_to_png(source, path, width, height):
    with open(source, "rb") as f:
        data = f.read()
    if len(data) < width * height * 3 // 2:
        return False
    clamp = bytes(max(0, min(255, v)) for v in range(-512, 768))  # index + 512
    rows = []
    for y in range(height):
        luma = data[y * width:(y + 1) * width]
        chroma = data[width * height + (y // 2) * width:width * height + (y // 2 + 1) * width]
        row = bytearray(width * 3)
        for x in range(width):
            c = 298 * (luma[x] - 16)
            u = chroma[x & ~1] - 128
            v = chroma[(x & ~1) + 1] - 128
            row[3 * x] = clamp[((c + 409 * v + 128) >> 8) + 512]
            row[3 * x + 1] = clamp[((c - 100 * u - 208 * v + 128) >> 8) + 512]
            row[3 * x + 2] = clamp[((c + 516 * u + 128) >> 8) + 512]
        rows.append(bytes(row))
    png(path, width, height, rows)
    return True


# --- The run's verdicts -------------------------------------------------------------------

class Verdicts:
    def __init__(self):
        self.rows = []  # (what, value)
        self.failures = []  # (text, whether it is a timing check)
        self.limits = []

    def row(self, what, value):
        self.rows.append((what, value))

    def fail(self, text, timing=False):
        self.failures.append((text, timing))

    def failure_lines(self):
        return [("FAIL (timing): " if timing else "FAIL: ") + text for text, timing in self.failures]

    def verdict(self):
        if not self.failures:
            return "PASSED: every promise held"
        if all(timing for _, timing in self.failures):
            return f"FAILED (timing): {len(self.failures)} promise(s) broken, all on timing checks"
        return f"FAILED: {len(self.failures)} promise(s) broken"

    def limit(self, text):
        self.limits.append(text)


read_lines = renderer_log.read_lines


def script_start_s(work):
    """The host's clock (s) when demo.sh started the script's players: the flash times it
    wrote are that start plus each click's time."""
    flashes = [int(l) for l in read_lines(os.path.join(work, "flashes.txt")) if l.strip().isdigit()]
    return (flashes[0] - round(CLICKS_S[0] * 1000)) / 1000.0 if flashes else None


# How much later than in its file the script's player may have put a sound into the
# microphone. On a loaded machine the sound server can run out of the player's stream, and
# the silence it plays meanwhile stretches the script as the program hears it: the clicks'
# delays and what was heard are measured from where each sound really is in the
# microphone's recording, not from its time in the file.
PLAYER_LATE_MAX_S = 1.0


def tone_start(samples, begin, end, hz, level):
    """The first sample in [begin, end) where the hz component reaches half of level and holds
    it over the next 10 ms too (a click of the same pitch does not), or None. A 10 ms window
    in 1 ms steps; its middle is taken as the tone's start."""
    window, step = RATE // 100, RATE // 1000
    for i in range(max(0, begin), end - window, step):
        if level_at(samples, i, window, hz) >= level / 2 and level_at(samples, i + window, window, hz) >= level / 2:
            return i + window // 2
    return None


def script_in_mic(mic, script_start):
    """Where each of the script's sounds begins in the microphone's recording: {time in the
    script (s): sample index, or None where it is not there}. They are looked for in the
    script's order, each from its time in the file plus how late the sound before it came,
    to at most PLAYER_LATE_MAX_S after its time."""
    sounds = sorted([(t, None, None) for t in CLICKS_S] +
                    [(s, hz, WORD_LEVEL) for s, _, hz in LISTED_TONES + UNLISTED_TONES] +
                    [(STEADY[0], STEADY[2], STEADY[3])])
    found, late, floor = {}, 0, 0
    for t, hz, level in sounds:
        nominal = script_start + int(t * RATE)
        begin, end = max(floor, nominal + late - int(0.02 * RATE)), nominal + int(PLAYER_LATE_MAX_S * RATE)
        if hz is None:
            at = next(iter(onsets(mic, begin, end)), None)
        else:
            at = tone_start(mic, begin, end, hz, level)
        found[t] = at
        if at is not None:
            late, floor = max(0, at - nominal), at + RATE // 100
    return found


def check_audio(work, delay_ms, renderer, v):
    """The clicks' delay, loss, the two words and the playback source; returns the audio delay
    of each click (ms, None where none was found)."""
    mic = read_raw(os.path.join(work, "mic.raw"))
    cable = read_raw(os.path.join(work, "cable.raw"))
    script_start = None
    started = read_lines(os.path.join(work, "played.txt"))
    markers_mic = onsets(mic, 0, len(mic))
    markers_cable = onsets(cable, 0, len(cable))
    if not markers_mic or not markers_cable:
        v.fail("the alignment marker is missing from a recording (nothing was recorded?)")
        return [None] * len(CLICKS_S), None
    # The first onset of each recording is the start marker; the cable's copy gives the
    # offset between the two recordings.
    offset = markers_cable[0] - markers_mic[0]
    if started:
        # The script's first click: the first onset after the marker in the microphone.
        later = [i for i in markers_mic if i > markers_mic[0] + int(MARKER_S * RATE)]
        script_start = later[0] - int(CLICKS_S[0] * RATE) if later else None
    if script_start is None:
        v.fail("the script was not played (the pipeline never became ready)")
        return [None] * len(CLICKS_S), None
    if len(markers_mic) >= 2 and len(markers_cable) >= 2:
        drift = (markers_cable[-1] - markers_mic[-1] - offset) * 1000.0 / RATE
        v.row("recordings aligned (start and end marker)", f"{drift:+.1f} ms apart at the end")

    # The script as the microphone carried it.
    played = script_in_mic(mic, script_start)
    absent = sorted(t for t, at in played.items() if at is None)
    late_ms = max([(at - script_start - int(t * RATE)) * 1000.0 / RATE for t, at in played.items() if at is not None]
                  or [0.0])
    if absent:
        v.row("the script in the microphone", f"sounds at {', '.join(f'{t:g}' for t in absent)} s not found")
        # The test's own player fell behind by more than the checks can follow: timing.
        v.fail(f"the script's sounds at {', '.join(f'{t:g}' for t in absent)} s did not reach the microphone within "
               f"{PLAYER_LATE_MAX_S:g} s of their time: the player fell behind", timing=True)
    elif late_ms > 5.0:
        v.row("the script in the microphone", f"up to {late_ms:.0f} ms later than in its file (its player fell "
              f"behind; measured from where each sound was)")

    # Each click on the cable: the first onset within a second of the set delay.
    delays = []
    for t in CLICKS_S:
        at_mic = played[t]
        if at_mic is None:
            delays.append(None)
            continue
        expected = at_mic + offset + int(delay_ms * RATE / 1000)
        found = onsets(cable, expected - RATE, expected + RATE)
        delays.append((found[0] - at_mic - offset) * 1000.0 / RATE if found else None)
    shown = ", ".join("missing" if d is None else f"{d:.1f}" for d in delays)
    good = [d for d in delays if d is not None]
    spread = (max(good) - min(good)) if len(good) > 1 else 0.0
    v.row("click delay on the cable (ms)", f"{shown}; spread {spread:.1f} ms (set {delay_ms} ms)")
    heard_clicks = sum(1 for t in CLICKS_S if played[t] is not None)
    if len(good) < heard_clicks:
        v.fail(f"{heard_clicks - len(good)} of {heard_clicks} clicks did not reach the cable within 1 s of "
               f"{delay_ms} ms")
    for d in good:
        if not delay_ms <= d <= delay_ms + DEVICE_LATENCY_MAX_MS:
            v.fail(f"audio delay {d:.1f} ms outside {delay_ms}..{delay_ms + DEVICE_LATENCY_MAX_MS:.0f} ms "
                   f"(the set delay plus the platform's device latency)")
            break
    road_ms = statistics.median(good) if good else float(delay_ms)
    shift = offset + int(road_ms * RATE / 1000)
    # Where a sound was played on the cable on the host's clock, for the endpoint's stalls
    # the program logged (with its log file's stamps): from where it was in the microphone.
    played_s = script_start_s(work)

    def span_of(first, last):
        return (played_s + (first - script_start) / RATE + road_ms / 1000.0,
                played_s + (last - script_start) / RATE + road_ms / 1000.0) if played_s is not None else None

    app_log = read_lines(os.path.join(work, "app-log.txt"))
    underruns = renderer_log.server_underruns_in(work, renderer_log.CABLE_SINK)

    # Audio lost: silence inside the delayed steady tone that its microphone copy lacks. The
    # window reaches 100 ms past each end (the script is silent there), since the road's delay
    # at the tone may differ from the clicks' median by a few milliseconds.
    steady_at = played[STEADY[0]]
    if steady_at is not None:
        start, length = steady_at - RATE // 10, int((STEADY[1] + 0.2) * RATE)
        lost = lost_ms(mic, cable, start, shift, length) if good else STEADY[1] * 1000
        v.row("audio lost on the cable (ms, in the 2 s steady tone)", f"{lost:.0f}")
        judge_loss(lost, renderer, app_log, underruns, span_of(steady_at, steady_at + int(STEADY[1] * RATE)), v)

    # A word: how much of its tones the cable carried against the microphone, and whether
    # the bleep replaced it; None where a tone did not reach the microphone.
    def word(tones):
        starts = [played[s] for s, _, _ in tones]
        if None in starts:
            return None
        heard = sum(heard_ms(cable, at + shift, int(n * RATE), hz, WORD_LEVEL) for at, (_, n, hz) in zip(starts, tones))
        total = sum(heard_ms(mic, at, int(n * RATE), hz, WORD_LEVEL) for at, (_, n, hz) in zip(starts, tones))
        first, last = starts[0], starts[-1] + int(tones[-1][1] * RATE)
        bleep = heard_ms(cable, first + shift, last - first, BLEEP_HZ, 0.5)
        return heard, total, bleep, (first, last)
    listed, unlisted = word(LISTED_TONES), word(UNLISTED_TONES)
    if good and listed:
        heard, total, bleep, _ = listed
        v.row(f"listed word {LISTED_WORD}", f"{'bleeped' if bleep else 'not bleeped'}; {heard} of {total} ms heard")
        # Up to 20 ms at an edge: the capture thread's scheduling moves the window's edges.
        if heard > 20:
            v.fail(f"the listed word was heard on the cable ({heard} ms of its {total} ms)")
        if not bleep:
            v.fail("the listed word was not bleeped")
    if good and unlisted:
        heard, total, bleep, (first, last) = unlisted
        passed = heard >= 0.8 * total and not bleep
        v.row(f"unlisted word {UNLISTED_WORD}", f"{'passed' if passed else 'not passed'}; {heard} of {total} ms heard"
              + ("; bleeped" if bleep else ""))
        if bleep:
            v.fail("the unlisted word was bleeped")
        elif not passed:
            # Not bleeped but not heard whole: audio lost on its way, judged as the tone's is.
            judge_loss(total - heard, renderer, app_log, underruns, span_of(first, last), v,
                       what=f"the unlisted word (it did not come through whole: {heard} of {total} ms)")
    if not good:
        v.row(f"listed word {LISTED_WORD}", "nothing reached the cable")
        v.row(f"unlisted word {UNLISTED_WORD}", "nothing reached the cable")

    # The playback source: its burst, delayed like the microphone.
    start, hz, level = script_start + int(PLAYBACK[0] * RATE), PLAYBACK[2], PLAYBACK[3]
    reached = heard_ms(cable, start + shift - RATE // 4, int((PLAYBACK[1] + 0.5) * RATE), hz, level) if good else 0
    return delays, (reached, mic, cable, script_start, offset, road_ms)


SYSTEM_AUDIO_WARNING = "[ctrl] system audio is not captured: "


def check_playback(reached, program_log, v):
    if reached >= PLAYBACK[1] * 1000 / 2:
        v.row("playback source", f"reached the cable ({reached} ms of the {PLAYBACK[1] * 1000:.0f} ms burst)")
        return
    # The limit the README lists: the program's start warns that Wine refuses to open the
    # default output for capture. Without that warning the burst was lost on the way.
    warning = next((l.split(SYSTEM_AUDIO_WARNING, 1)[1] for l in program_log if SYSTEM_AUDIO_WARNING in l), None)
    if warning is None:
        v.row("playback source", f"did not reach the cable ({reached} ms of the {PLAYBACK[1] * 1000:.0f} ms burst)")
        v.fail("the playback source's burst did not reach the cable, and the program logged no platform reason")
        return
    code = re.search(r"HRESULT ([0-9A-Fa-f]{8}) \(([^)]*)\)", warning)
    reason = f"HRESULT {code.group(1)}, {code.group(2)}" if code else warning.split(";", 1)[0].strip()
    v.row("playback source", f"did not reach the cable: platform limit under Wine ({reason})")
    v.limit("the playback source does not capture the default output under Wine (README)")


def check_camera(work, flashes, audio_delays, delay_ms, v):
    lines = read_lines(os.path.join(work, "client.txt"))
    size = next((l.split() for l in lines if l.startswith("size ")), None)
    frames = []
    for line in lines:
        parts = line.split()
        if parts and parts[0] == "frame" and len(parts) == 4:
            arrival, number, luma = int(parts[1]), int(parts[2]), int(parts[3])
            lag = (arrival - number) % (1 << 32)
            frames.append((arrival, arrival - lag if lag < 60000 else None, luma))
    pictures = [f for f in frames if f[1] is not None]
    if not pictures:
        v.row("virtual camera", f"{len(frames)} frames seen, no camera picture among them")
        v.fail("the virtual camera showed no picture from the camera")
        return size
    delays = [a - c for a, c, _ in pictures]
    median = statistics.median(delays)
    lagged = sum(1 for d in delays if d > median + FRAME_MS)
    v.row("virtual camera frames", f"{len(frames)} seen, {len(pictures)} camera pictures, {lagged} lagged "
          f"(later than the median delay by more than one frame)")
    v.row("picture delay (ms)", f"median {median:.0f}, {min(delays)}..{max(delays)}")
    # Within a frame below (the output tick a delayed frame lands on) and the platform's
    # device latency above.
    if not delay_ms - FRAME_MS <= median <= delay_ms + DEVICE_LATENCY_MAX_MS:
        v.fail(f"picture delay {median:.0f} ms outside {delay_ms - FRAME_MS:.0f}..{delay_ms + DEVICE_LATENCY_MAX_MS:.0f} ms")
    # No picture may be seen before its delay has passed, not even one held over from the
    # start.
    early = [d for d in delays if d < delay_ms - FRAME_MS]
    if early:
        v.fail(f"{len(early)} camera picture(s) seen before the delay had passed, the earliest {min(early)} ms "
               f"after it was taken")
    # The common event: the first flashed picture of each flash against its click.
    offsets = []
    for k, at in enumerate(flashes):
        flashed = [(a, c) for a, c, luma in pictures if luma > 200 and at <= c < at + 100]
        if not flashed or k >= len(audio_delays) or audio_delays[k] is None:
            continue
        picture = flashed[0][0] - flashed[0][1]
        offsets.append((k + 1, picture, audio_delays[k], picture - audio_delays[k]))
    if offsets:
        v.row("A/V offset on the click and flash (ms, picture minus sound)",
              "; ".join(f"#{k}: picture {p} - sound {a:.1f} = {o:+.1f}" for k, p, a, o in offsets))
        # Picture minus sound: negative when the sound trails the picture.
        late, early = min(offsets, key=lambda o: o[3]), max(offsets, key=lambda o: o[3])
        if late[3] < -SOUND_LATE_MAX_MS:
            v.fail(f"A/V offset {late[3]:+.1f} ms on event #{late[0]}: the sound trails the picture by more than "
                   f"{SOUND_LATE_MAX_MS:.0f} ms", timing=True)
        if early[3] > SOUND_EARLY_MAX_MS:
            v.fail(f"A/V offset {early[3]:+.1f} ms on event #{early[0]}: the sound leads the picture by more than "
                   f"{SOUND_EARLY_MAX_MS:.0f} ms", timing=True)
    else:
        v.row("A/V offset on the click and flash", "no flash and click were both seen")
        v.fail("no common event (flash with its click) reached both outputs")
    return size


# The main job's microphone, whose renderer on the cable carries the script's sound.
MIC_RENDERER = "microphone"
# Wine's server kills (SIGKILL) a process still ending one second after its last thread is
# gone (tools/wine-run.sh): then the program's exit code is the one it logged, provided
# that line is the last it printed.
KILLED_WHILE_ENDING = 137


def judge_exit(log, status, v):
    """The program's end: status, sorvel.exe's exit status as demo.sh saw it (None where it
    noted none), and the exit code it logged. A crash, in its teardown too, is never timing."""
    exit_line = [l for l in log if "sorvel exit=" in l]
    errors = [l for l in log if "[ctrl]" in l and ("[E]" in l or "failed" in l)]
    if not exit_line or not exit_line[-1].endswith("exit=0"):
        v.fail("the program did not end with exit code 0" + (f" ({errors[0].strip()})" if errors else ""))
        return
    printed = [l for l in log if l.strip()]
    if status is None:
        v.fail("the demonstration noted no exit status of sorvel.exe")
    elif status == KILLED_WHILE_ENDING and printed and printed[-1].endswith("sorvel exit=0"):
        v.row("sorvel.exe's end", "killed by Wine while ending, after it logged exit code 0 as its last line")
    elif status != 0:
        v.fail(f"sorvel.exe ended with exit status {status} after it logged exit code 0 (a crash while ending?)")


def check_program(work, v):
    """The program's own figures and exit; returns its log and its renderer's figures."""
    log = read_lines(os.path.join(work, "program.txt"))
    renderer = renderer_log.closing(log, MIC_RENDERER)
    if renderer:
        lost = "no figure" if renderer["lost_ms"] is None else f"{renderer['lost_ms']:.1f} ms"
        figures = (f"{renderer['dropped_ms']:.1f} ms dropped, ran dry {renderer['dry']} times, endpoint behind "
                   f"the clock {renderer['behind']} times ({renderer['behind_ms']:.1f} ms), lost by the program {lost}")
    else:
        figures = "no figures logged"
    v.row(f"the program's own count (cable renderer of the {MIC_RENDERER})", figures)
    status = read_lines(os.path.join(work, "program-exit.txt"))
    judge_exit(log, int(status[0]) if status and status[0].strip().lstrip("-").isdigit() else None, v)
    asr = [l for l in log if "asr status:" in l]
    if asr:
        v.row("speech model", asr[-1].split("asr status:", 1)[1].strip())
    usage = read_lines(os.path.join(work, "usage.txt"))
    samples = [tuple(float(x) for x in l.split()) for l in usage if len(l.split()) == 4]
    if len(samples) >= 2:
        (t0, cpu0, _, _), (t1, cpu1, rss, peak) = samples[0], samples[-1]
        cpu = (cpu1 - cpu0) / (t1 - t0) * 100 if t1 > t0 else 0.0
        v.row("program CPU and memory", f"{cpu:.0f}% of one core over {t1 - t0:.0f} s; "
              f"{rss / 1024:.0f} MB resident at the end, {peak / 1024:.0f} MB at most")
    return log, renderer


def spectrogram(out, mic, cable, script_start, offset, road_ms):
    """Microphone above, cable below, on one time axis from just before the script to the
    end of its delayed copy."""
    begin = max(0, script_start - RATE // 2)
    length = int((SCRIPT_S + road_ms / 1000.0 + 1.0) * RATE)
    rows = []
    for samples, start in ((mic, begin), (cable, begin + offset)):
        part = samples[max(0, start):max(0, start) + length]
        part = list(part) + [0.0] * (length - len(part))
        rows.append(part)
    path = os.path.join(out, "aligned.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<hh", int(max(-1, min(1, a)) * 32767), int(max(-1, min(1, b)) * 32767))
                               for a, b in zip(*rows)))
    try:
        subprocess.run(["sox", path, "-n", "rate", "16k", "spectrogram", "-x", "1400", "-y", "257", "-z", "90",
                        "-t", "test microphone (above) and cable (below), 0 = 0.5 s before the script",
                        "-o", os.path.join(out, "cable-spectrogram.png")], check=True)
    finally:
        os.remove(path)


def check(work, out, delay_ms):
    v = Verdicts()
    program_log, renderer = check_program(work, v)
    flashes = [int(l) for l in read_lines(os.path.join(work, "flashes.txt")) if l.strip().isdigit()]
    audio_delays, audio = check_audio(work, delay_ms, renderer, v)
    if audio:
        reached, mic, cable, script_start, offset, road_ms = audio
        check_playback(reached, program_log, v)
        spectrogram(out, mic, cable, script_start, offset, road_ms)
    size = check_camera(work, flashes, audio_delays, delay_ms, v)
    pictures = []
    if size:
        width, height = int(size[1]), int(size[2])
        for name in ("before-delay", "first-picture", "flash"):
            source = os.path.join(work, "frames", name + ".nv12")
            if os.path.exists(source) and nv12_to_png(source, os.path.join(out, f"vcam-{name}.png"), width, height):
                pictures.append(f"vcam-{name}.png")

    width = max(len(w) for w, _ in v.rows)
    table = [f"{w.ljust(width)}  {value}" for w, value in v.rows]
    print("\n".join(table))
    for text in v.limits:
        print("LIMIT: " + text)
    print("\n".join(v.failure_lines() + [v.verdict()]))
    with open(os.path.join(out, "report.md"), "w", encoding="utf-8") as f:
        f.write("# Sorvel main job\n\n| what | measured |\n|---|---|\n")
        f.writelines(f"| {w} | {value} |\n" for w, value in v.rows)
        f.write("\n" + "".join(f"- limit: {t}\n" for t in v.limits) + "".join(f"- {t}\n" for t in v.failure_lines()))
        f.write(f"\n**{v.verdict()}**\n\nPictures: `cable-spectrogram.png`" + "".join(f", `{p}`" for p in pictures) + "\n")
    return 1 if v.failures else 0


def selftest():
    """The loss measurement and its verdict on synthetic recordings of the steady tone."""
    def recording(pace, at_s, hole_ms=0):
        """The steady tone as the script plays it, played pace times as fast (the renderer's
        resampling), starting at_s into the recording, with a hole of hole_ms in its middle."""
        samples = array.array("f", bytes(4 * int((STEADY[1] + 1.0) * RATE)))
        played = array.array("f", bytes(4 * int(STEADY[1] * RATE)))
        add_tone(played, 0.0, *STEADY[1:])
        n = int(len(played) / pace)
        base = round(at_s * RATE)
        for i in range(n):
            samples[base + i] = played[min(len(played) - 1, int(i * pace))]
        middle = base + n // 2
        for i in range(middle, middle + int(hole_ms * RATE / 1000)):
            samples[i] = 0.0
        return samples

    mic = recording(1.0, 0.5)
    window = (int(0.4 * RATE), int((STEADY[1] + 0.2) * RATE))
    CABLE_STREAM = "audio stream #4"  # the cable's stream in renderer_log.synthetic_server_log
    # The steady tone played on the cable over this span of the host's clock.
    span = (1_700_000_000.0, 1_700_000_000.0 + STEADY[1])

    def stall(after_s, ms, name=MIC_RENDERER, capture=False, kept_up=5.0, lost=0.0):
        """A stall line as the program's log file holds it, for a stall ending after_s into the
        span in which the program lost lost ms: the line comes once the endpoint has kept up
        for kept_up s."""
        return (renderer_log.stamp_of(span[0] + after_s + kept_up) + f"[W] [vorn-vmic: '{name}'] endpoint stall ended: "
                f"it fell {ms:.1f} ms behind the clock, opened anew 0 time(s), 0.0 ms dropped and {lost:.1f} ms lost by "
                f"the program in 0.200 s, kept up for the last {kept_up:.3f} s (occurrence 1)" +
                (" (capture stall)" if capture else ""))

    def loss(after_s, ms, lasted=0.0):
        """An occurrence of audio the program lost, begun after_s into the span, as its log holds it."""
        return [renderer_log.stamp_of(span[0] + after_s) + f"[W] [vorn-vmic: '{MIC_RENDERER}'] audio lost by the "
                f"program: {ms:.1f} ms (dropped: the endpoint's queue is past its ceiling)",
                renderer_log.stamp_of(span[0] + after_s + lasted + 2.1) + f"[W] [vorn-vmic: '{MIC_RENDERER}'] audio "
                f"loss over: {ms:.1f} ms lost in {lasted:.3f} s from its first loss (occurrence 1), {ms:.1f} ms in all"]

    def long_stall(began_s, told, ended_s):
        """A stall begun began_s into the span and told by its summaries at (s into the span, ms
        behind, ms the program lost since it began), the last of them by its end line at
        ended_s, inside an occurrence of losses that lasts from its start to its end."""
        lines = loss(began_s - 0.1, told[-1][2] + 10.0, lasted=ended_s - began_s + 0.1)
        lines.insert(1, renderer_log.stamp_of(span[0] + began_s) + f"[W] [vorn-vmic: '{MIC_RENDERER}'] endpoint stall "
                     "began: it takes audio more slowly than its clock (occurrence 1)")
        for at, behind, lost in told[:-1]:
            lines.insert(-1, renderer_log.stamp_of(span[0] + at) + f"[W] [vorn-vmic: '{MIC_RENDERER}'] endpoint stall "
                         f"goes on: it fell {behind:.1f} ms behind the clock, opened anew 3 time(s), 0.0 ms dropped and "
                         f"{lost:.1f} ms lost by the program in {at - began_s:.3f} s so far (occurrence 1)")
        lines.insert(-1, stall(ended_s - 0.7, told[-1][1], kept_up=0.7, lost=told[-1][2]))
        return lines

    healthy = {"dropped_ms": 0.0, "dry": 0, "behind": 4, "behind_ms": 120.2, "lost_ms": 0.0}
    stalled = [stall(1.0, 30.0)]
    # An endpoint that takes audio more slowly than its clock all along: opened anew at the
    # start, the audio refused and thrown away then makes the program lose more than the
    # endpoint fell behind, long before the tone.
    slow = dict(healthy, behind=1, behind_ms=1714.3, lost_ms=2178.8)
    slow_start = [(-20.0, 192.5, 738.8), (-2.0, 846.0, 1298.8)]
    cases = [  # name, cable copy (pace, start s, hole ms), renderer, stall lines, ms lost, verdict line
        # The renderer at its fullest correction, the copy's ends falling where its span counts
        # a step less than the microphone's.
        ("fastest resampling", (1.005, 0.5 + 20 / RATE), healthy, [], 0, None),
        ("slowest resampling", (0.995, 0.5 + 20 / RATE), healthy, [], 0, None),
        ("the endpoint's own stall within the tone", (1.0, 0.5, 24), healthy, stalled, 24, "FAIL (timing): "),
        ("a renderer that ran dry", (1.0, 0.5, 24), dict(healthy, dry=1), stalled, 24, "FAIL: "),
        ("a renderer that dropped", (1.0, 0.5, 24), dict(healthy, dropped_ms=10.0, lost_ms=10.0),
         stalled + loss(0.5, 10.0), 24, "FAIL: "),
        ("audio the program lost at its start, long before the tone", (1.0, 0.5, 24), dict(healthy, lost_ms=30.0),
         loss(-20.0, 30.0) + stalled, 24, "FAIL (timing): "),
        ("audio the program lost, its occurrence reaching into the tone", (1.0, 0.5, 24),
         dict(healthy, lost_ms=30.0), loss(-3.0, 30.0, lasted=3.5) + stalled, 24, "FAIL: "),
        ("audio the renderer lost", (1.0, 0.5, 24), dict(healthy, lost_ms=24.0), stalled, 24, "FAIL: "),
        # What the endpoint's stall left queued past the delay's mark is left out after it.
        ("audio left out after the endpoint's own stall within the tone", (1.0, 0.5, 24), dict(healthy, lost_ms=25.0),
         [stall(1.0, 30.0, lost=25.0)] + loss(0.9, 25.0), 24, "FAIL (timing): "),
        ("more left out after a stall than the endpoint fell behind", (1.0, 0.5, 24), dict(healthy, lost_ms=55.0),
         [stall(1.0, 30.0, lost=55.0)] + loss(0.9, 55.0), 24, "FAIL: "),
        # Wine's queue reads high after the server ran out of its stream, by up to the
        # server's buffer, and that much more is left out.
        ("more left out after a stall in which the cable's stream ran out", (1.0, 0.5, 24),
         dict(healthy, lost_ms=55.0), [stall(1.0, 30.0, lost=55.0)] + loss(0.9, 55.0), 24, "FAIL (timing): ",
         [(0.95, 14, CABLE_STREAM)]),
        ("more left out than the server's buffer explains", (1.0, 0.5, 24), dict(healthy, lost_ms=80.0),
         [stall(1.0, 30.0, lost=80.0)] + loss(0.9, 80.0), 24, "FAIL: ", [(0.95, 14, CABLE_STREAM)]),
        ("more left out after a stall, the cable's stream run out only before it", (1.0, 0.5, 24),
         dict(healthy, lost_ms=55.0), [stall(1.0, 30.0, lost=55.0)] + loss(0.9, 55.0), 24, "FAIL: ",
         [(-3.0, 14, CABLE_STREAM)]),
        ("audio left out after a stall that does not account for the gap", (1.0, 0.5, 24), dict(healthy, lost_ms=15.0),
         [stall(1.0, 15.0, lost=15.0)] + loss(0.9, 15.0), 24, "FAIL: "),
        ("audio left out all along a stall that began at the start, between its summaries", (1.0, 0.5, 24), slow,
         long_stall(-25.0, slow_start + [(3.0, 1237.6, 1668.8), (15.0, 1714.3, 2168.8)], 15.0), 24, "FAIL (timing): "),
        ("more left out between a long stall's summaries than it fell behind there, as much owed from before",
         (1.0, 0.5, 24), slow, long_stall(-25.0, [(-20.0, 192.5, 738.8), (-15.0, 463.5, 908.8), (-2.0, 644.3, 1118.8),
                                                 (3.0, 825.1, 1328.8), (15.0, 1714.3, 2168.8)], 15.0), 24,
         "FAIL (timing): "),
        ("more left out between a long stall's summaries than it fell behind there", (1.0, 0.5, 24), slow,
         long_stall(-25.0, slow_start + [(3.0, 1037.6, 1668.8), (15.0, 1714.3, 2168.8)], 15.0), 24, "FAIL: "),
        ("left out between a long stall's summaries what it owed before them", (1.0, 0.5, 24), slow,
         long_stall(-25.0, [(-20.0, 192.5, 138.8), (-2.0, 846.0, 600.0), (3.0, 1037.6, 1000.0),
                            (15.0, 1714.3, 2168.8)], 15.0), 24, "FAIL (timing): "),
        ("a long stall's loss in a tone past its last summary", (1.0, 0.5, 24), dict(slow, lost_ms=1678.8),
         long_stall(-25.0, slow_start + [(2.1, 1037.6, 1668.8)], 2.1), 24, "FAIL: "),
        ("no figure of the program's loss", (1.0, 0.5, 24), dict(healthy, lost_ms=None), stalled, 24, "FAIL: "),
        ("more lost than the endpoint's stalls", (1.0, 0.5, 24), healthy, [stall(1.0, 20.0)], 24, "FAIL: "),
        ("the endpoint's stalls only outside the tone", (1.0, 0.5, 24), healthy, [stall(-3.0, 60.0), stall(6.0, 60.0)],
         24, "FAIL: "),
        ("a stall of another renderer", (1.0, 0.5, 24), healthy, [stall(1.0, 30.0, name="system")], 24, "FAIL: "),
        ("a stall of the capture side", (1.0, 0.5, 24), healthy, [stall(1.0, 30.0, capture=True)], 24, "FAIL: "),
        ("no figures from the program", (1.0, 0.5, 24), None, stalled, 24, "FAIL: "),
        # The sound server's underruns (begun after_s into the span, ms they lasted, the stream):
        # its stream on the cable leaves silence for what an underrun lasted and up to a block.
        ("the sound server ran out of the cable's stream within the tone", (1.0, 0.5, 24), healthy, [], 24,
         "FAIL (timing): ", [(1.0, 14, CABLE_STREAM)]),
        ("the cable's stream ran out only outside the tone", (1.0, 0.5, 24), healthy, [], 24, "FAIL: ",
         [(-3.0, 60, CABLE_STREAM), (2.02, 60, CABLE_STREAM), (6.0, 60, CABLE_STREAM)]),
        ("another stream ran out within the tone", (1.0, 0.5, 24), healthy, [], 24, "FAIL: ",
         [(1.0, 60, "audio stream #2"), (1.2, 60, "mic.wav")]),
        ("audio the program lost beside the cable's underrun", (1.0, 0.5, 24), dict(healthy, lost_ms=10.0),
         loss(0.5, 10.0), 24, "FAIL: ", [(1.0, 60, CABLE_STREAM)]),
        ("an underrun shorter than the gap", (1.0, 0.5, 24), healthy, [], 24, "FAIL: ", [(1.0, 5, CABLE_STREAM)]),
        ("an underrun whose end the server did not log", (1.0, 0.5, 24), healthy, [], 24, "FAIL: ",
         [(1.0, None, CABLE_STREAM)]),
        ("the server's log without its clock's probes", (1.0, 0.5, 24), healthy, [], 24, "FAIL: ",
         [(1.0, 60, CABLE_STREAM)], False),
    ]
    failed = 0
    for name, copy, renderer, lines, want_lost, want_line, *server in cases:
        lost = lost_ms(mic, recording(*copy), window[0], 0, window[1])
        v = Verdicts()
        underruns = renderer_log.server_underruns(*renderer_log.synthetic_server_log(
            span[0] - 20.0, [(span[0] + at, ms, stream) for at, ms, stream in server[0]],
            *server[1:]), renderer_log.CABLE_SINK) if server else []
        judge_loss(lost, renderer, lines, underruns, span, v)
        lines = v.failure_lines()
        ok = lost == want_lost and (len(lines) == 1 and lines[0].startswith(want_line) if want_line else not lines)
        print(f"{'ok' if ok else 'FAIL:'} {name}: {lost} ms lost (want {want_lost}); {lines or 'no failure'}")
        failed += not ok
    return failed + selftest_program() + selftest_script()


def selftest_script():
    """The clicks' delays, the words and the steady tone measured from where each sound was in
    the microphone: synthetic recordings of a script whose player fell behind (silence put
    into the microphone where its stream ran out), copied onto the cable 5060 ms later with
    the listed word bleeped and with holes where the cable lost audio."""
    import tempfile
    script = script_samples()

    def played(gaps):
        """The script as the microphone carried it: gaps of (at s in the script, ms) silence."""
        out, last = array.array("f"), 0
        for at, ms in sorted(gaps):
            out.extend(script[last:int(at * RATE)])
            out.extend([0.0] * int(ms * RATE / 1000))
            last = int(at * RATE)
        out.extend(script[last:])
        return out

    def recordings(gaps, holes):
        """(microphone, cable): the start marker at 0.3 s in both, the script from 1 s in the
        microphone and 5060 ms later on the cable, the end marker 1 s after that copy."""
        sound = played(gaps)
        copy = array.array("f", sound)
        listed = (int(LISTED_TONES[0][0] * RATE), int((LISTED_TONES[-1][0] + LISTED_TONES[-1][1]) * RATE))
        bleep = [0.0] * (listed[1] - listed[0])
        add_tone(bleep, 0.0, (listed[1] - listed[0]) / RATE, BLEEP_HZ, 0.5)
        copy[listed[0]:listed[1]] = array.array("f", bleep)
        for at, ms in holes:  # at: s into the script as played
            for i in range(int(at * RATE), int(at * RATE) + int(ms * RATE / 1000)):
                copy[i] = 0.0
        start, delay = RATE, int(5.060 * RATE)
        length = start + delay + len(sound) + 2 * RATE
        mic, cable = array.array("f", bytes(4 * length)), array.array("f", bytes(4 * length))
        mic[start:start + len(sound)] = sound
        cable[start + delay:start + delay + len(copy)] = copy
        for samples in (mic, cable):
            add_click(samples, 0.3)
            add_click(samples, length / RATE - 1.0)
        return mic, cable

    healthy = {"dropped_ms": 0.0, "dry": 0, "behind": 0, "behind_ms": 0.0, "lost_ms": 0.0}
    cases = [  # name, player's gaps, cable's holes, failure lines wanted (start of each)
        ("the script played on time", [], [], []),
        ("the player fell behind before the unlisted word, the second click and in the steady tone",
         [(2.0, 80), (3.2, 150), (5.0, 120)], [], []),
        ("the cable lost part of the steady tone of a script played late", [(2.0, 80)], [(5.08, 30)],
         ["FAIL: 30 ms of the steady tone were lost on the cable"]),
        ("the cable lost part of the unlisted word of a script played late", [(2.0, 80)], [(2.58, 150)],
         ["FAIL: 150 ms of the unlisted word"]),
        ("the player more than a second behind", [(2.0, 1200)], [],
         ["FAIL (timing): the script's sounds at 2.5, 2.8, 3.5, 4, 6.5 s did not reach the microphone"]),
    ]
    failed = 0
    for name, gaps, holes, want in cases:
        mic, cable = recordings(gaps, holes)
        with tempfile.TemporaryDirectory() as work:
            for file, samples in (("mic.raw", mic), ("cable.raw", cable)):
                with open(os.path.join(work, file), "wb") as f:
                    f.write(samples.tobytes())
            for file, text in (("played.txt", "script played\n"), ("flashes.txt", "1700000000500\n")):
                with open(os.path.join(work, file), "w") as f:
                    f.write(text)
            v = Verdicts()
            delays, _ = check_audio(work, 5000, healthy, v)
        lines = v.failure_lines()
        heard = [d for d in delays if d is not None]
        ok = len(lines) == len(want) and all(l.startswith(w) for l, w in zip(lines, want)) and \
            all(abs(d - 5060.0) < 1.0 for d in heard)
        print(f"{'ok' if ok else 'FAIL:'} {name}: click delays {delays}; {lines or 'no failure'}")
        failed += not ok
    return failed


def selftest_program():
    """The program's end and its closing figures, from synthetic logs: a crash while it ends
    fails at once, and the figures are the microphone's renderer's, whichever renderer closed
    last."""
    def closing(name, dry):
        return (f"[I] [vorn-vmic: '{name}'] endpoint queue: at most 30.0 ms after a write (bound 120.0 ms), 0 block(s) "
                f"of 0.0 ms dropped in 0 occurrence(s), ran dry {dry} time(s) ({dry * 10.0:.1f} ms of silence), endpoint "
                f"behind the clock 0 time(s) (0.0 ms), correction at the end +0.010 %, 0.0 ms not queued before the "
                f"endpoint started, opened anew 0 time(s) for a start that lagged the clock, lost by the program 0.0 ms "
                f"in all")
    ended = [closing(MIC_RENDERER, 3), closing("system", 0), "[I] [ctrl] clean shutdown", "[I] sorvel exit=0"]
    cases = [  # name, log, exit status, verdict line
        ("a clean end", ended, 0, None),
        ("killed by Wine after its last line", ended, KILLED_WHILE_ENDING, None),
        ("a crash while ending, after the exit line", ended, 5, "FAIL: sorvel.exe ended with exit status 5"),
        ("ended by a signal while ending", ended, 139, "FAIL: sorvel.exe ended with exit status 139"),
        ("killed after printing past its exit line", ended + ["wine: Unhandled page fault"], KILLED_WHILE_ENDING,
         "FAIL: sorvel.exe ended with exit status 137"),
        ("no exit status noted", ended, None, "FAIL: the demonstration noted no exit status"),
        ("a logged exit code 1", ended[:-1] + ["[I] sorvel exit=1"], 1, "FAIL: the program did not end with exit code 0"),
    ]
    failed = 0
    for name, log, status, want_line in cases:
        v = Verdicts()
        judge_exit(log, status, v)
        lines = v.failure_lines()
        ok = (len(lines) == 1 and lines[0].startswith(want_line)) if want_line else not lines
        print(f"{'ok' if ok else 'FAIL:'} {name} (exit status {status}): {lines or 'no failure'}")
        failed += not ok
    renderer = renderer_log.closing(ended, MIC_RENDERER)
    ok = renderer is not None and renderer["dry"] == 3
    print(f"{'ok' if ok else 'FAIL:'} the microphone's closing figures are read, not the last renderer's: {renderer}")
    return 1 if failed or not ok else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) == 2 and sys.argv[1] == "listed-word":
        print(LISTED_WORD)
        sys.exit(0)
    if len(sys.argv) == 2 and sys.argv[1] == "selftest":
        sys.exit(1 if selftest() else 0)
    if len(sys.argv) == 5 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    sys.exit(__doc__)
