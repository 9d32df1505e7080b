#!/usr/bin/env python3
"""Checks a headless run whose cable endpoint took audio far more slowly than its clock (its
sink suspended): the run itself as pipeline-mode-check.py checks a normal one, the
renderer's warnings aside; the audio lost shown in the status lines and the closing figures;
and a log a streamer can still read.
   pipeline-cable-suspended-check.py SECONDS EXIT_CODE CONSOLE_FILE APPLOG_FILE
"""
import importlib.util
import os
import re
import sys

spec = importlib.util.spec_from_file_location(
    "pipeline_mode_check", os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipeline-mode-check.py"))
base = importlib.util.module_from_spec(spec)
spec.loader.exec_module(base)
check = base.check

CABLE = "CABLE Input (VB-Audio Virtual Cable)"
RENDERER_WARNING = r"\[vorn-vmic: '[^']*'\] .*"
CLOSING = re.compile(r"\[vorn-vmic: 'microphone'\] endpoint queue: .*, lost by the program (\d+\.\d) ms in all")
# An endpoint that does not keep up is one occurrence: a line when it begins, one once it has
# kept up for 5 s, and a summary at most every 5 s while it falls behind; the excess thrown
# away when it catches up is said once, and the audio it costs is one occurrence of losses (a
# line at its first loss and one when it is over). Under the emulator the suspended sink's
# stream takes audio unevenly: it may keep up for longer now and then, and a run may see a
# few occurrences. Before the first, the renderer may say that the endpoint has not started
# and open it anew for that, say the first loss, and open it anew for at most three starts
# that lag the clock. Since an occurrence ends only after 5 s without a lag, a run of SECONDS
# has at most one more occurrence than it has 5 s, and logs at most this many warning lines.
SUMMARY_S = 5
START_LINES = 6
LINES_PER_OCCURRENCE = 5


def warning_bound(seconds):
    return START_LINES + seconds // SUMMARY_S + (seconds // SUMMARY_S + 1) * LINES_PER_OCCURRENCE


def main():
    seconds, rc = int(sys.argv[1]), int(sys.argv[2])
    console_path, applog_path = sys.argv[3], sys.argv[4]
    name = "cable suspended"
    summary, console, applog, ticks = base.run_checks(name, "ran:" + CABLE, rc, console_path, applog_path, seconds,
                                                      [RENDERER_WARNING])

    lost = [float(m.group("lost")) for m in ticks]
    states = [m.group("state") for m in ticks]
    print(f"{name}: mic_lost by second {lost}")
    print(f"{name}: mic_state by second {states}")
    check(all(a <= b for a, b in zip(lost, lost[1:])), f"mic_lost went down: {lost}")
    check(bool(lost) and lost[-1] > 0, "no status line shows audio lost")
    # The endpoint takes next to nothing for the whole run: the loss goes on growing to the end.
    check(len(lost) >= 2 and lost[-1] > lost[len(lost) // 2], "mic_lost stopped growing halfway through the run")

    # Under the emulator a suspended sink's stream takes audio in short runs far apart: the
    # endpoint is open and catches up now and then, so the state is "playing", "waiting" for
    # a moment after each time it is opened anew, never "gone".
    check("gone" not in states, f"mic_state 'gone' though the endpoint is there: {states}")

    closing = [CLOSING.fullmatch(m) for lvl, m in console if lvl == "I" and CLOSING.fullmatch(m)]
    check(len(closing) == 1, f"{len(closing)} closing 'endpoint queue:' line(s) with the loss, expected 1")
    if closing:
        total = float(closing[0].group(1))
        print(f"{name}: closing figure: lost by the program {total} ms in all")
        check(total > 0, "the closing line shows no audio lost")
        check(not lost or total >= lost[-1], f"the closing figure {total} ms is below the last status line's {lost[-1]} ms")

    for where, entries in (("console", console), ("app.log", applog)):
        warnings = [m for lvl, m in entries if lvl == "W" and re.fullmatch(RENDERER_WARNING, m)]
        print(f"{name}: {len(warnings)} renderer warning line(s) in the {where} (bound {warning_bound(seconds)})")
        check(len(warnings) <= warning_bound(seconds),
              f"{len(warnings)} renderer warning lines in the {where} for {seconds} s, at most {warning_bound(seconds)}")
    for message in [m for lvl, m in console if lvl == "W" and re.fullmatch(RENDERER_WARNING, m)]:
        print(f"  {message}")
    base.report(name, summary)


main()
