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

stamp RAW STAMPED: copies standard input to RAW as it comes, and to STAMPED with each line
  led by the host's local time ([HH:MM:SS.mmm], the program log's own stamp), for a test
  program whose log lines carry no time.
"""
import re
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
    ms the endpoint fell behind; seconds it lasted) of each endpoint stall of the renderer of
    source name. The line comes once the endpoint has kept up for a while and says for how
    long: the stall ended that much before the line's stamp."""
    pattern = re.compile(rf"\[vorn-vmic: '{re.escape(name)}'\] endpoint stall ended: it fell ([0-9.]+) ms behind "
                         r"the clock(?:, .* in ([0-9.]+) s, kept up for the last ([0-9.]+) s)?")
    out = []
    for line in lines:
        found = pattern.search(line)
        if not found or "capture stall" in line:
            continue
        at = STAMP.match(line)
        kept_up = float(found.group(3)) if found.group(3) else 0.0
        end = (int(at.group(1)) * 3600 + int(at.group(2)) * 60 + int(at.group(3)) + int(at.group(4)) / 1000.0 - kept_up
               if at else None)
        out.append((end, float(found.group(1)), float(found.group(2)) if found.group(2) else 0.0))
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
            at = STAMP.match(line)
            start = (int(at.group(1)) * 3600 + int(at.group(2)) * 60 + int(at.group(3)) + int(at.group(4)) / 1000.0
                     if at else None)
            out.append([start, None, float(found.group(1))])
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


def stalled_within(stalls, first_s, last_s):
    """Milliseconds the endpoint fell behind in the stalls that overlap the span from first_s
    to last_s (seconds since the epoch); a stall without a stamp cannot be placed and counts
    nothing. A stall reaches back from its end over what it lasted and the lag it had
    gathered by the time it was first seen."""
    first, length = day_seconds(first_s), last_s - first_s
    total = 0.0
    for end, ms, lasted in stalls:
        if end is None:
            continue
        # Across midnight too: the stall's end against the span's start, within half a day.
        end_from_first = (end - first + DAY_S / 2) % DAY_S - DAY_S / 2
        if end_from_first + PLACE_SLACK_S >= 0 and end_from_first - lasted - ms / 1000.0 - PLACE_SLACK_S <= length:
            total += ms
    return total


def judge_shortfall(missing_ms, figures, stalled_ms, lost_ms):
    """(whether it is a timing failure, why) for missing_ms of audio missing on the cable;
    figures: closing(), stalled_ms: stalled_within() and lost_ms: lost_within() over the span
    where it is missing. Audio the program lost outside that span (the start's refusals
    before the endpoint took audio, say) says nothing of a gap inside it; what it lost
    inside, or cannot place, is taken as the gap's cause."""
    if figures is None:
        return False, "the renderer logged no closing figures"
    if figures["lost_ms"] is None:
        return False, "the renderer logged no figure of audio the program lost"
    if lost_ms is None:
        return False, f"the program lost {figures['lost_ms']:.1f} ms of audio that its log does not place in time"
    if lost_ms > 0:
        return False, f"the program lost {lost_ms:.1f} ms of audio within that span"
    if figures["dry"] > 0:
        return False, f"the renderer ran dry {figures['dry']} time(s)"
    if stalled_ms < missing_ms:
        return False, (f"the endpoint's stalls within that span account for {stalled_ms:.1f} ms only (the program "
                       f"lost nothing by its own count)")
    return True, (f"the program lost nothing and the endpoint fell {stalled_ms:.1f} ms behind the clock within that "
                  f"span: the platform lost it")


def stamp(raw_path, stamped_path):
    with open(raw_path, "wb") as raw, open(stamped_path, "wb") as stamped:
        for line in sys.stdin.buffer:
            raw.write(line)
            raw.flush()
            stamped.write(stamp_of(time.time()).encode() + line)
            stamped.flush()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "stamp":
        sys.exit(stamp(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
