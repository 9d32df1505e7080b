#!/usr/bin/env python3
"""What the cable's renderer logs about the audio it lost, and the verdict on audio missing
from a recording of the cable, shared by the checks of the real-time audio tests.

Audio missing on the cable is the platform's, a timing failure that tools/realtime-retry.sh
may run again, only on evidence that does not come from the figures that could be wrong: the
endpoint's own position, which the renderer logs as one line for each stall of the endpoint
once it has kept up again for a while ("endpoint stall ended: it fell X ms behind the clock,
... in S s, kept up for the last K s"), placed in time within
the span where the audio is missing and together at least as long as what is missing; and
then only when the program lost no audio within that span by its own count (each occurrence
of its losses is logged where it began, "audio lost by the program: ...", and where it ended,
with how long it lasted, "audio loss over: ...") and never ran dry. Anything else is the program's, and so is a shortfall when a figure is not
logged at all. A stall of the capture side ("capture stall") says nothing of the endpoint.

The sound server's own log (PulseAudio's, debug level with its relative time, which
tools/wine-env.sh keeps) is evidence the program's figures cannot bend either: where the
server ran out of a stream's audio ("Implicit underrun of 'NAME'") and where audio came
again ("Requesting rewind due to end of underrun."), it played silence, although Wine's
endpoint position, which follows Wine's own clock, shows nothing. Its time counts from its
first line on the monotonic clock, so each test places it by probes (a client of a name of
its own connecting between two readings of the host's clocks); an underrun counts for the
cable only where the stream that ran out is known to play on the cable's sink.

stamp RAW STAMPED: copies standard input to RAW as it comes, and to STAMPED with each line
  led by the host's local time ([HH:MM:SS.mmm], the program log's own stamp), for a test
  program whose log lines carry no time.
server-begin FOLDER: notes where the sound server's log ends now and probes its clock
  (FOLDER/server-clock.txt), before the program's run.
server-end FOLDER: probes its clock again and copies what the log gained since server-begin
  to FOLDER/server-log.txt, after the program's run.
"""
import os
import re
import subprocess
import sys
import time

STAMP = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] ")
DAY_S = 86400
# How far a stall's logged end may lie from the span it is placed in: the host's player
# starts its sound some tens of milliseconds after the script noted the time, and a stamp
# taken as the line reaches the host comes up to a tenth of a second after it was logged.
PLACE_SLACK_S = 0.3


def stamp_of(seconds):
    """The host's local time of day of seconds since the epoch, as the program log stamps it."""
    local = time.localtime(seconds)
    return f"[{local.tm_hour:02d}:{local.tm_min:02d}:{local.tm_sec:02d}.{int(seconds * 1000) % 1000:03d}] "


def day_seconds(seconds):
    """Seconds since the local midnight of seconds since the epoch."""
    local = time.localtime(seconds)
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + seconds % 1


def stamped_seconds(line):
    """Seconds since local midnight of a log line's stamp, or None where it has none."""
    at = STAMP.match(line)
    return (int(at.group(1)) * 3600 + int(at.group(2)) * 60 + int(at.group(3)) + int(at.group(4)) / 1000.0
            if at else None)


def closing(lines, name):
    """The closing figures of the renderer of source name (its last "endpoint queue:" line):
    {"dropped_ms", "dry", "behind", "behind_ms", "lost_ms"}, lost_ms None where the line has
    no figure of audio the program lost; None where there is no such line."""
    mark = f"[vorn-vmic: '{name}'] endpoint queue:"
    queue = [l for l in lines if mark in l]
    if not queue:
        return None
    line = queue[-1]
    dropped = re.search(r"block\(s\) of ([0-9.]+) ms dropped", line)
    dry = re.search(r"ran dry (\d+) time", line)
    behind = re.search(r"endpoint behind the clock (\d+) time\(s\) \(([0-9.]+) ms\)", line)
    lost = re.search(r", lost by the program ([0-9.]+) ms in all$", line.rstrip())
    if not dropped or not dry:
        return None
    return {"dropped_ms": float(dropped.group(1)), "dry": int(dry.group(1)),
            "behind": int(behind.group(1)) if behind else 0, "behind_ms": float(behind.group(2)) if behind else 0.0,
            "lost_ms": float(lost.group(1)) if lost else None}


def endpoint_stalls(lines, name):
    """(seconds since local midnight at which it ended, or None where the line has no stamp;
    ms the endpoint fell behind; seconds it lasted; ms the program lost in it, or None where
    the line does not say) of each endpoint stall of the renderer of source name. The line
    comes once the endpoint has kept up for a while and says for how long: the stall ended
    that much before the line's stamp."""
    pattern = re.compile(rf"\[vorn-vmic: '{re.escape(name)}'\] endpoint stall ended: it fell ([0-9.]+) ms behind "
                         r"the clock(?:, .* ([0-9.]+) ms lost by the program in ([0-9.]+) s, kept up for the last "
                         r"([0-9.]+) s)?")
    out = []
    for line in lines:
        found = pattern.search(line)
        if not found or "capture stall" in line:
            continue
        logged = stamped_seconds(line)
        kept_up = float(found.group(4)) if found.group(4) else 0.0
        end = logged - kept_up if logged is not None else None
        out.append((end, float(found.group(1)), float(found.group(3)) if found.group(3) else 0.0,
                    float(found.group(2)) if found.group(2) else None))
    return out


def loss_occurrences(lines, name):
    """(seconds since local midnight of its first loss, or None where the line has no stamp;
    seconds it lasted from its first loss to its last, or None where its end was never
    logged; ms it lost) of each occurrence of audio the renderer of source name lost."""
    begin = re.compile(rf"\[vorn-vmic: '{re.escape(name)}'\] audio lost by the program: ([0-9.]+) ms ")
    over = re.compile(rf"\[vorn-vmic: '{re.escape(name)}'\] audio loss over: ([0-9.]+) ms lost in ([0-9.]+) s from "
                      r"its first loss")
    out = []
    for line in lines:
        found = begin.search(line)
        if found:
            out.append([stamped_seconds(line), None, float(found.group(1))])
            continue
        found = over.search(line)
        if found and out and out[-1][1] is None:
            out[-1][1] = float(found.group(2))
            out[-1][2] = float(found.group(1))
    return [tuple(o) for o in out]


def lost_within(occurrences, first_s, last_s, figures):
    """Milliseconds of audio the program lost in the occurrences (loss_occurrences()) that
    overlap the span from first_s to last_s (seconds since the epoch); None where a loss cannot
    be placed (a line without a stamp, or less in the occurrences than the closing figures'
    total: closing()), since it may lie in the span. One whose end was never logged lasts to
    the span's end."""
    if figures and figures["lost_ms"] is not None and sum(o[2] for o in occurrences) < figures["lost_ms"] - 0.15:
        return None
    first, length = day_seconds(first_s), last_s - first_s
    total = 0.0
    for start, lasted, ms in occurrences:
        if start is None:
            return None
        start_from_first = (start - first + DAY_S / 2) % DAY_S - DAY_S / 2
        end_from_first = start_from_first + (lasted if lasted is not None else DAY_S / 2)
        if end_from_first + PLACE_SLACK_S >= 0 and start_from_first - PLACE_SLACK_S <= length:
            total += ms
    return total


def stall_reach(stall, first_s):
    """(first, last) second since the epoch that a stall (endpoint_stalls()) may have covered,
    its end placed within half a day of first_s (across midnight too) and both widened by
    PLACE_SLACK_S; None where its line has no stamp. A stall reaches back from its end over
    what it lasted and the lag it had gathered by the time it was first seen."""
    end, ms, lasted = stall[0], stall[1], stall[2]
    if end is None:
        return None
    first = day_seconds(first_s)
    end_s = first_s + (end - first + DAY_S / 2) % DAY_S - DAY_S / 2
    return end_s - lasted - ms / 1000.0 - PLACE_SLACK_S, end_s + PLACE_SLACK_S


def stall_overlaps(stall, first_s, last_s):
    """Whether a stall (endpoint_stalls()) overlaps the span from first_s to last_s (seconds
    since the epoch)."""
    reach = stall_reach(stall, first_s)
    return reach is not None and reach[1] >= first_s and reach[0] <= last_s


def stalled_within(stalls, first_s, last_s):
    """Milliseconds the endpoint fell behind in the stalls that overlap the span from first_s
    to last_s (seconds since the epoch); a stall without a stamp cannot be placed and counts
    nothing."""
    return sum(s[1] for s in stalls if stall_overlaps(s, first_s, last_s))


# Audio missing on the cable is measured in 1 ms steps at both ends of what is compared, and
# a splice's edges blur by a step or so: what the program logged it left out after a stall
# accounts for a shortfall measured up to this much longer (a left-out of 70 ms was measured
# as 71 ms missing).
MEASURE_SLACK_MS = 2.0


# What the program may lose to one stall: what came while the endpoint took nothing is queued
# past the delay's mark and left out once it takes audio again, as much as it fell behind,
# give or take a block of the engine's.
STALL_LOSS_SLACK_MS = 10.0


# Wine's endpoint restarts its count when the sound server has run out of its stream: its
# queue then reads high by what the server played from its own buffer meanwhile, up to the
# three periods (30 ms) it keeps there, and the renderer takes that for queued audio and
# leaves it out too. A stall in which the server's log shows the cable's stream run out may
# have cost that much more.
SERVER_BUFFER_MS = 30.0


def loss_allowance(lag_ms, underruns, since_s, until_s):
    """What an endpoint that fell lag_ms behind between since_s and until_s (seconds since the
    epoch) may have cost the program in ms: its lag, STALL_LOSS_SLACK_MS, and SERVER_BUFFER_MS
    more where the sound server ran out of the cable's stream then (underruns:
    server_underruns(), None or empty where none can be placed)."""
    underran = underruns_within(underruns, since_s, until_s) if underruns else None
    return lag_ms + STALL_LOSS_SLACK_MS + (SERVER_BUFFER_MS if underran and underran[0] else 0.0)


def stall_allowance(stall, first_s, underruns=None):
    """What a stall (endpoint_stalls()) may have cost the program in ms (loss_allowance())."""
    return loss_allowance(stall[1], underruns, *stall_reach(stall, first_s))


def excused_within(stalls, first_s, last_s, underruns=None):
    """Milliseconds of the program's own losses that the endpoint's stalls overlapping the
    span (stalled_within()) explain: in each, what the program lost when that is no more than
    its allowance (stall_allowance(): the queue it left past the mark, left out or dropped at
    the ceiling); a stall in which it lost more explains none of it."""
    return sum(s[3] for s in stalls if stall_overlaps(s, first_s, last_s) and s[3] is not None
               and s[3] <= stall_allowance(s, first_s, underruns))


def accounted_within(stalls, first_s, last_s, underruns=None):
    """Milliseconds of missing audio the endpoint's stalls overlapping the span account for:
    what each fell behind, or, where the program lost more after it within its allowance
    (excused_within()), what it lost. What a stall made the program leave out is missing
    from the cable as much as the stall's own lag: a check that excused the loss and then
    asked the lag alone to cover the gap failed every stall after which the program left out
    more than the lag, as its rule lets it (70 ms after a stall of 58.6 ms in which the
    sound server ran out of the cable's stream)."""
    total = 0.0
    for s in stalls:
        if not stall_overlaps(s, first_s, last_s):
            continue
        excused = s[3] is not None and s[3] <= stall_allowance(s, first_s, underruns)
        total += max(s[1], s[3]) if excused else s[1]
    return total


def stall_points(lines, name):
    """Each endpoint stall of the renderer of source name as its lines tell it as it goes, a
    list per stall of (seconds since local midnight the line was logged, ms it had fallen
    behind by then, ms the program had lost since it began): its "began" line (nothing yet),
    each "goes on" summary and its "ended" line. A line without a stamp is left out. The lag
    gathered before the stall was seen is not told where it began: it counts with the span
    after that line."""
    began = re.compile(rf"\[vorn-vmic: '{re.escape(name)}'\] (?:endpoint stall began:|.* the endpoint stopped taking "
                       r"audio - dropping blocks)")
    told = re.compile(rf"\[vorn-vmic: '{re.escape(name)}'\] endpoint stall (goes on|ended): it fell ([0-9.]+) ms behind "
                      r"the clock, .* ([0-9.]+) ms lost by the program in ")
    out, points = [], None
    for line in lines:
        if "capture stall" in line:
            continue
        at = stamped_seconds(line)
        if began.search(line):
            points = [] if at is None else [(at, 0.0, 0.0)]
            out.append(points)
            continue
        found = told.search(line)
        if found and points is not None:
            if at is not None:
                points.append((at, float(found.group(2)), float(found.group(3))))
            if found.group(1) == "ended":
                points = None
    return out


def stall_bracket(stalls, first_s, last_s):
    """Where one stall (stall_points()) lasts over the whole span from first_s to last_s
    (seconds since the epoch), widened by PLACE_SLACK_S, and its lines tell it on both sides:
    (second since the epoch of its latest point before the span, of its earliest point after
    it, ms it fell behind between the two, ms the program lost between them, ms the stall still
    owed at the first point); None otherwise. The program's loss between two such lines is
    counted whatever its cause, since each line tells the renderer's whole count against where
    the stall began. What the stall owed is what it fell behind since the program had last
    lost more than it had fallen behind, less what the program lost since: the program leaves
    out what a stall adds a little after it is added, and losses at a lagging start, refused or
    thrown away when the endpoint was opened anew, are paid before any lag asks for them."""
    first, length = day_seconds(first_s), last_s - first_s
    for points in stalls:
        placed = [((at - first + DAY_S / 2) % DAY_S - DAY_S / 2, behind, lost) for at, behind, lost in points]
        before = [p for p in placed if p[0] <= -PLACE_SLACK_S]
        after = [p for p in placed if p[0] >= length + PLACE_SLACK_S]
        if before and after:
            (t0, behind0, lost0), (t1, behind1, lost1) = before[-1], after[0]
            owed = behind0 - lost0 - min(0.0, *(behind - lost for _, behind, lost in before))
            return first_s + t0, first_s + t1, behind1 - behind0, lost1 - lost0, owed
    return None


def span_figures(lines, name, first_s, last_s, figures, underruns):
    """(stalled_ms, lost_ms, underran, excused_ms, accounted_ms) for judge_shortfall() over the
    span from first_s to last_s (seconds since the epoch) from the program's log lines, the
    closing figures of the renderer of source name (closing()) and the sound server's
    underruns (server_underruns()). Within one long stall whose lines tell it on both sides of
    the span (stall_bracket()), what it fell behind and what the program lost between those
    lines: an endpoint that took audio more slowly than its clock for a whole run made the
    program leave out audio all along, and its losses at the start (refused while the endpoint
    had not begun, thrown away when it was opened anew) then fell into the same occurrence and
    stall as the tone measured half a minute later, which was judged with all of them. The
    loss there is the stall's when it is no more than what the stall fell behind there, what
    it still owed before (stall_bracket()) and its slack (loss_allowance()). Elsewhere each stall and each
    occurrence of losses counts whole where it overlaps the span."""
    underran = underruns_within(underruns, first_s, last_s)
    bracket = stall_bracket(stall_points(lines, name), first_s, last_s)
    if bracket:
        since_s, until_s, behind, lost, owed = bracket
        excused = lost if lost <= owed + loss_allowance(behind, underruns, since_s, until_s) else 0.0
        return behind, lost, underran, excused, max(behind, lost) if excused else behind
    stalls = endpoint_stalls(lines, name)
    return (stalled_within(stalls, first_s, last_s),
            lost_within(loss_occurrences(lines, name), first_s, last_s, figures), underran,
            excused_within(stalls, first_s, last_s, underruns), accounted_within(stalls, first_s, last_s, underruns))


# The test environment's sink for the cable (tools/wine-env.sh).
CABLE_SINK = "CABLE"
SERVER_LINE = re.compile(r"^\(\s*(\d+)\.(\d{3})\|\s*\d+\.\d{3}\) [A-Z]: \[[^\]]*\] [\w.-]+: (.*)$")
SERVER_INPUT_CREATED = re.compile(r'^Created input (\d+) "(.*)" on (\S+) with sample spec ')
SERVER_INPUT_FREED = re.compile(r'^Freeing input (\d+) "')
SERVER_UNDERRUN = re.compile(r"^(?:Implicit|Actual) underrun of '(.*)'$")
SERVER_UNDERRUN_OVER = "Requesting rewind due to end of underrun."
SERVER_CLIENT_CREATED = re.compile(r'^Created (\d+) "')
SERVER_CLIENT_FREED = re.compile(r'^Freed (\d+) "(.*)"$')
# The server's log counts whole milliseconds.
SERVER_LOG_STEP_S = 0.001
# The null sinks render a block of their latency ahead (10 ms, which the readers of each
# monitor that tools/wine-env.sh starts keep), and a stream that ran out leaves silence in
# whole blocks: a host player stopped for 10 to 100 ms left 1 to 9 ms more silence on the
# cable than its underrun lasted in the log.
SERVER_BLOCK_MS = 10.0


def server_entries(lines):
    """(seconds since the server's first log line, text after the source file's name) of each
    line of the sound server's log that carries its time."""
    out = []
    for line in lines:
        found = SERVER_LINE.match(line.rstrip("\n"))
        if found:
            out.append((int(found.group(1)) + int(found.group(2)) / 1000.0, found.group(3)))
    return out


def server_clock(entries, probes):
    """(seconds to add to a server log time to get seconds since the epoch, how far that may
    be off) from the probes: lines "NAME MONO0 MONO1 WALL0 WALL1", a client called NAME
    connected between the monotonic (and host) clock readings 0 and 1. The log's time counts
    from its first line on the monotonic clock, so each probe bounds where that lies; None
    where no probe is in the log or the probes disagree."""
    created, named = {}, {}
    for at, text in entries:
        found = SERVER_CLIENT_CREATED.match(text)
        if found:
            created[found.group(1)] = at
            continue
        found = SERVER_CLIENT_FREED.match(text)
        if found and found.group(1) in created:
            named[found.group(2)] = created[found.group(1)]
    low, high, wall_from_mono = None, None, None
    for probe in probes:
        fields = probe.split()
        if len(fields) != 5 or fields[0] not in named:
            continue
        mono0, mono1, wall0, wall1 = (float(f) for f in fields[1:])
        at = named[fields[0]]
        # The log truncates to its step, so the line was written up to a step after its time.
        low = max(low, mono0 - at - SERVER_LOG_STEP_S) if low is not None else mono0 - at - SERVER_LOG_STEP_S
        high = min(high, mono1 - at) if high is not None else mono1 - at
        if wall_from_mono is None:
            wall_from_mono = (wall0 - mono0 + wall1 - mono1) / 2
    if low is None or low > high:
        return None
    return (low + high) / 2 + wall_from_mono, (high - low) / 2 + SERVER_LOG_STEP_S


def server_underruns(log_lines, probes, sink):
    """(seconds since the epoch it began, when it ended or None where the log shows no end,
    how far both may be off) of each time the sound server ran out of a stream playing on the
    sink named sink; None where the log cannot be placed in time (server_clock()). A stream
    whose name more than one stream bore at that moment is not known to be the sink's. The
    end of an underrun names no stream, so each ends every underrun then going on: one may
    end sooner than it did, never later."""
    entries = server_entries(log_lines)
    clock = server_clock(entries, probes)
    if clock is None:
        return None
    offset, margin = clock
    streams = {}  # index: (name, sink)
    going_on = []  # [begin, index]
    out = []
    for at, text in entries:
        found = SERVER_INPUT_CREATED.match(text)
        if found:
            streams[found.group(1)] = (found.group(2), found.group(3))
            continue
        found = SERVER_INPUT_FREED.match(text)
        if found:
            for begin, index in [g for g in going_on if g[1] == found.group(1)]:
                out.append((begin + offset, None, margin))
                going_on.remove([begin, index])
            streams.pop(found.group(1), None)
            continue
        found = SERVER_UNDERRUN.match(text)
        if found:
            bearers = [i for i, (name, _) in streams.items() if name == found.group(1)]
            if len(bearers) == 1 and streams[bearers[0]][1] == sink:
                going_on.append([at, bearers[0]])
            continue
        if text == SERVER_UNDERRUN_OVER:
            out += [(begin + offset, at + offset, margin) for begin, _ in going_on]
            going_on = []
    return sorted(out + [(begin + offset, None, margin) for begin, _ in going_on])


def underruns_within(underruns, first_s, last_s):
    """(how many, milliseconds they lasted) of the underruns (server_underruns()) that overlap
    the span from first_s to last_s (seconds since the epoch), widened by how far their times
    may be off; None where they could not be placed. Each counts for the silence it leaves,
    what it lasted and up to a block of the sink's; one whose end the log does not show
    counts nothing: how long it lasted is not known."""
    if underruns is None:
        return None
    count, total = 0, 0.0
    for begin, end, margin in underruns:
        if end is not None and end + margin >= first_s and begin - margin <= last_s:
            count += 1
            # Both times are whole milliseconds of the log's clock.
            total += round((end - begin) * 1000.0) + SERVER_BLOCK_MS
    return count, total


def read_lines(path):
    """The lines of a file a run left, without their line ends; none where it left no such
    file or it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f]
    except OSError:
        return []


def server_underruns_in(folder, sink):
    """server_underruns() from what server-begin and server-end left in folder."""
    return server_underruns(read_lines(os.path.join(folder, "server-log.txt")),
                            read_lines(os.path.join(folder, "server-clock.txt")), sink)


def describe_underruns(underran):
    if underran is None:
        return "the sound server's log cannot be placed in time"
    count, ms = underran
    return f"the sound server ran out of the cable's stream {count} time(s), leaving up to {ms:.1f} ms of silence"


def synthetic_server_log(origin_s, underruns, probed=True):
    """For the checks' self-tests: (the sound server's log, the clock probes that place it)
    with the log's time 0 at origin_s (seconds since the epoch), the cable's stream
    "audio stream #4", the speakers' "audio stream #2" and the microphone's feed "mic.wav"
    playing from 1 s on, and each of underruns (seconds since the epoch it began, ms it
    lasted or None where its end is not logged, the stream's name); probed False leaves the
    probes out."""
    mono_origin = 5000.0

    def line(at_s, text):
        ms = round(at_s * 1000)
        return f"({ms // 1000:4d}.{ms % 1000:03d}|   0.000) {text}"

    log = [line(0.5, 'I: [pulseaudio] client.c: Created 3 "Native client (UNIX socket client)"'),
           line(0.501, 'I: [pulseaudio] client.c: Freed 3 "sorvel-clock-probe-1"')]
    for index, (name, sink) in enumerate((("audio stream #4", CABLE_SINK), ("audio stream #2", "speakers"),
                                          ("mic.wav", "mic"))):
        log.append(line(1.0, f'I: [pulseaudio] sink-input.c: Created input {index} "{name}" on {sink} with sample '
                             f'spec float32le 2ch 48000Hz and channel map front-left,front-right'))
    for begin, ms, name in underruns:
        log.append(line(begin - origin_s, f"D: [null-sink] protocol-native.c: Implicit underrun of '{name}'"))
        if ms is not None:
            log.append(line(begin - origin_s + ms / 1000.0, f"D: [null-sink] protocol-native.c: {SERVER_UNDERRUN_OVER}"))
    log.sort(key=lambda text: float(text[1:9]))
    wall_from_mono = origin_s - mono_origin
    probes = [f"sorvel-clock-probe-1 {mono_origin + 0.4985:.6f} {mono_origin + 0.503:.6f} "
              f"{mono_origin + 0.4985 + wall_from_mono:.6f} {mono_origin + 0.503 + wall_from_mono:.6f}"]
    return log, probes if probed else []


def judge_shortfall(missing_ms, figures, stalled_ms, lost_ms, underran=None, excused_ms=0.0, accounted_ms=None):
    """(whether it is a timing failure, why) for missing_ms of audio missing on the cable;
    figures: closing(), stalled_ms: stalled_within(), lost_ms: lost_within() and underran:
    underruns_within() over the span where it is missing. Audio the program lost outside
    that span (the start's refusals before the endpoint took audio, say) says nothing of a gap
    inside it; what it lost inside, or cannot place, is taken as the gap's cause. With the
    program's count clean, the endpoint's stalls or the sound server's underruns, each on its
    own (one may be the other seen from the other side), must account for the gap. What the
    program lost to the endpoint's own stalls in that span (excused_ms: excused_within()),
    the queue they left past the delay's mark, is theirs: the stalls must then account for the
    gap on their own, each with the loss it excused (accounted_ms: accounted_within(); their
    lag alone where it is None)."""
    if figures is None:
        return False, "the renderer logged no closing figures"
    if figures["lost_ms"] is None:
        return False, "the renderer logged no figure of audio the program lost"
    if lost_ms is None:
        return False, f"the program lost {figures['lost_ms']:.1f} ms of audio that its log does not place in time"
    if lost_ms > excused_ms + 0.15:
        return False, (f"the program lost {lost_ms:.1f} ms of audio within that span" +
                       (f", the endpoint's stalls explain {excused_ms:.1f} ms of it" if excused_ms > 0 else ""))
    if figures["dry"] > 0:
        return False, f"the renderer ran dry {figures['dry']} time(s)"
    evidence = f"within that span the endpoint fell {stalled_ms:.1f} ms behind the clock and {describe_underruns(underran)}"
    if lost_ms > 0.15:
        own = f"what the program lost there ({lost_ms:.1f} ms) it left out after the endpoint's stalls"
        if (stalled_ms if accounted_ms is None else accounted_ms) + MEASURE_SLACK_MS < missing_ms:
            return False, f"the stalls do not account for it: {evidence}; {own}"
        return True, f"{own}, and {evidence}: the platform lost it"
    if stalled_ms < missing_ms and (underran is None or underran[1] < missing_ms):
        return False, f"neither accounts for it: {evidence} (the program lost nothing by its own count)"
    return True, f"the program lost nothing, and {evidence}: the platform lost it"


def stamp(raw_path, stamped_path):
    with open(raw_path, "wb") as raw, open(stamped_path, "wb") as stamped:
        for line in sys.stdin.buffer:
            raw.write(line)
            raw.flush()
            stamped.write(stamp_of(time.time()).encode() + line)
            stamped.flush()
    return 0


def server_log_path():
    """The sound server's log as tools/wine-env.sh keeps it, beside the runtime folder it
    gives the server."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    return os.path.join(os.path.dirname(runtime.rstrip("/")), "pulseaudio.log") if runtime else None


def probe_server_clock(folder):
    """Connects a client of a name of its own between two readings of the host's clocks and
    notes them; returns that name, or None where the server did not answer."""
    name = f"sorvel-clock-probe-{os.getpid()}-{time.monotonic_ns()}"
    try:
        mono0, wall0 = time.monotonic(), time.time()
        done = subprocess.run(["pactl", f"--client-name={name}", "info"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mono1, wall1 = time.monotonic(), time.time()
        if done.returncode != 0:
            print(f"the sound server did not answer its clock's probe (pactl exit code {done.returncode})")
            return None
        with open(os.path.join(folder, "server-clock.txt"), "a") as f:
            f.write(f"{name} {mono0:.6f} {mono1:.6f} {wall0:.6f} {wall1:.6f}\n")
    except OSError as error:
        print(f"the sound server's clock could not be probed: {error}")
        return None
    return name


# server-begin and server-end never fail the test that calls them: without the server's log
# its underruns are not known, and the checks keep such a shortfall the program's.
def server_begin(folder):
    path = server_log_path()
    if path is None:
        print("no XDG_RUNTIME_DIR, so no sound server's log: its underruns are not known")
        return 0
    try:
        size = os.path.getsize(path)
        with open(os.path.join(folder, "server-log.from"), "w") as f:
            f.write(f"{size} {path}\n")
    except OSError as error:
        print(f"the sound server's log cannot be read ({error}): its underruns are not known")
        return 0
    probe_server_clock(folder)
    return 0


def server_end(folder):
    try:
        with open(os.path.join(folder, "server-log.from")) as f:
            size, path = f.read().rstrip("\n").split(" ", 1)
        size = int(size)
    except (OSError, ValueError):
        return 0
    name = probe_server_clock(folder)
    # The server notes a client's name when it has gone, which may be just after the probe
    # returned.
    deadline = time.monotonic() + 5.0
    try:
        while True:
            with open(path, "rb") as f:
                f.seek(size)
                gained = f.read()
            if name is None or f'"{name}"'.encode() in gained or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        with open(os.path.join(folder, "server-log.txt"), "wb") as f:
            f.write(gained)
    except OSError as error:
        print(f"the sound server's log cannot be read ({error}): its underruns are not known")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "stamp":
        sys.exit(stamp(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "server-begin":
        sys.exit(server_begin(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "server-end":
        sys.exit(server_end(sys.argv[2]))
    sys.exit(__doc__)
