#!/usr/bin/env python3
"""Checks one headless run of the program: its console output, exit code and the lines it
added to app.log. Other checks of a headless run import it (run_checks) and add their own.

Each run says what it must end in (EXPECTED):
  "ran:CABLE NAME"  the pipeline starts (exit 0: one status line per second numbered from 1,
                    the bus on that cable endpoint, then the teardown lines);
  "failed:CAUSE"    the start fails at the step whose cause (a regular expression over one
                    of CAUSES) is the last [ctrl] error, with the teardown line right after
                    it and no status lines (exit 1).
   pipeline-mode-check.py NAME EXPECTED EXIT_CODE CONSOLE_FILE APPLOG_FILE
"""
import re
import sys

# The causes a failed start logs, one per start step that can fail.
CAUSES = [
    r"\[ctrl\] kiv_reset_video failed rc=-?\d+",
    r"\[ctrl\] native canvas \d+x\d+ reset failed, restoring \d+x\d+",
    r"\[ctrl\] source creation failed: cam=[01] mic=[01] sys=[01]",
    r"\[ctrl\] filter creation failed",
    r"\[ctrl\] scene creation failed: .+",
    r"\[ctrl\] vorn_vmic_set_device failed",
    r"\[ctrl\] vorn_vmic_start failed",
    r"\[ctrl\] virtualcam output start failed",
]
READY = re.compile(r"\[ctrl\] PIPELINE READY in (\d+)ms \(video (\d+) sources (\d+) filters (\d+) scene (\d+) "
                   r"bus (\d+) vcam (\d+)\)")
# Warnings a normal run in the test environment may log, each for a reason of the
# environment, not of the program.
EXPECTED_WARNINGS = [
    # Wine's graphics driver answers no WDDM 2.7 query, so scheduling support is unknown.
    r"Failed querying WDDM 2\.7 caps: c0000002",
    r"\s*HAGS Status:\s+Unknown",
    # Wine reports the PulseAudio default source as no capture endpoint for this client.
    r"\[WASAPISource::TryInitialize\]:\[PulseAudio\] Failed to create capture context: 88890003",
    # The prefix has only a bare 32-bit class key for the virtual camera (no 32-bit Wine to
    # register the 32-bit module with).
    r"\[ctrl\] 画面设备的 32 位组件缺失.*",
    # Wine cannot capture what an output plays; the start says so (checked below).
    r"\[ctrl\] system audio is not captured: .*",
]
TICK = re.compile(r"\[ctrl\] t=(?P<t>\d+)s bus_level=\d+\.\d{3} vcam_frames=\d+ vmic_active=[01]"
                  r" mic_queue=\d+\.\dms mic_corr=[+-]\d+ppm mic_dropped=(?P<dropped>\d+) mic_dry=\d+"
                  r" mic_stalls=\d+ mic_lost=(?P<lost>\d+\.\d)ms mic_state=(?P<state>playing|waiting|gone)"
                  r" sys_active=(?P<sys>[01])")
APPLOG_LINE = re.compile(r"\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] \[([EWID])\] (.*)")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def messages(lines, pattern):
    """(level letter, message) of every console line of the form "[L] message"."""
    out = []
    for line in lines:
        m = re.fullmatch(r"\[([EWID])\] (.*)", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def index_of(entries, level, pattern, start=0):
    for i in range(start, len(entries)):
        if entries[i][0] == level and re.fullmatch(pattern, entries[i][1]):
            return i
    return -1


def run_checks(name, expected, rc, console_path, applog_path, seconds=3, warnings=()):
    """Checks a run of SECONDS; WARNINGS are patterns of further warnings its run may log.
    Returns a summary, the console's (level, message) entries, app.log's and the status lines'
    matches; what fails is in `failures`."""
    outcome, _, detail = expected.partition(":")
    if outcome not in ("ran", "failed") or not detail:
        print(f"{name}: FAILED: bad expectation {expected!r}")
        sys.exit(2)
    check(rc == (0 if outcome == "ran" else 1),
          f"exit code {rc}, expected {0 if outcome == 'ran' else 1} ({expected})")
    console = messages(open(console_path, encoding="utf-8", errors="replace").read().splitlines(), None)

    applog = []
    for line in open(applog_path, encoding="utf-8", errors="replace").read().splitlines():
        m = APPLOG_LINE.fullmatch(line)
        if m:
            check(int(m.group(1)) < 24 and int(m.group(2)) < 60 and int(m.group(3)) < 60, f"bad time in {line!r}")
            applog.append((m.group(5), m.group(6)))
        elif applog:
            continue  # a message of several lines (engine messages may hold "\n")
        else:
            check(False, f"app.log line not in the log format: {line!r}")

    start = index_of(console, "I", rf"sorvel pipeline mode \({seconds}s\)")
    check(start >= 0, f"no 'sorvel pipeline mode ({seconds}s)' line")
    check(index_of(console, "I", r"\[ctrl\] engine ready: libkiv \S+ \(\d+ms\)") > start, "no engine ready line")
    tick_matches = [TICK.fullmatch(m) for lvl, m in console if lvl == "I" and TICK.fullmatch(m)]
    ticks = [int(m.group("t")) for m in tick_matches]
    exit_line = index_of(console, "I", rf"sorvel exit={rc}")
    check(exit_line >= 0, f"no 'sorvel exit={rc}' line")

    if rc == 0:
        check(ticks == list(range(1, seconds + 1)), f"status lines numbered {ticks}, not 1..{seconds}")
        ready = index_of(console, "I", READY.pattern)
        check(ready >= 0, "no PIPELINE READY line")
        if ready >= 0:
            total, *phases = (int(v) for v in READY.fullmatch(console[ready][1]).groups())
            # The video reset is the start's first step and takes a while (a graphics device):
            # its figure is measured, and the phases add up to the total.
            check(phases[0] > 0, f"PIPELINE READY gives the video reset 0 ms: {console[ready][1]!r}")
            check(sum(phases) == total, f"PIPELINE READY phases do not add up to the total: {console[ready][1]!r}")
        # A normal start logs no error, and only the warnings this environment explains.
        for level, message in console[start:]:
            if level == "E":
                check(False, f"error line in a normal run: {message!r}")
            elif level == "W" and not any(re.fullmatch(p, message) for p in EXPECTED_WARNINGS + list(warnings)):
                check(False, f"unexpected warning in a normal run: {message!r}")
        check(index_of(console, "I", rf"\[ctrl\] vmic bus started on {re.escape(detail)} \(tier=2\), members=2 \(\d+ms\)") >= 0,
              f"the bus did not start on {detail}")
        # Playback audio that is not captured (Wine has no loopback capture of an output) is
        # said at the start, with its cause, and shown as sys_active=0 in every status line.
        sys_warning = index_of(console, "W", r"\[ctrl\] system audio is not captured: capturing the default output "
                                             r"failed at '.+' with HRESULT [0-9A-F]{8}.*")
        sys_active = {m.group("sys") for m in tick_matches}
        check(sys_active == ({"0"} if sys_warning >= 0 else {"1"}),
              f"status lines say sys_active {sorted(sys_active)}, the start "
              f"{'warned' if sys_warning >= 0 else 'did not warn'} that system audio is not captured")
        if sys_warning >= 0:
            check(sys_warning < ready, "the system-audio warning came after PIPELINE READY")
            print(f"{name}: {console[sys_warning][1]}")
        down = index_of(console, "I", r"\[ctrl\] tearing down")
        clean = index_of(console, "I", r"\[ctrl\] clean shutdown")
        check(0 <= down < clean < exit_line, "teardown lines missing or out of order")
        summary = "pipeline ran"
        tail = [r"\[ctrl\] tearing down", r"\[ctrl\] clean shutdown", r"sorvel exit=0"]
    elif rc == 1:
        check(ticks == [], "status lines although the pipeline did not start")
        stopped = index_of(console, "I", r"\[ctrl\] pipeline stopped \(engine kept\)")
        check(stopped >= 0, "no teardown line '[ctrl] pipeline stopped (engine kept)'")
        check(index_of(console, "I", r"\[ctrl\] pipeline stopped \(engine kept\)", stopped + 1) < 0,
              "torn down more than once")
        ctrl_errors = [i for i in range(start, max(stopped, 0)) if console[i][0] == "E" and console[i][1].startswith("[ctrl] ")]
        check(len(ctrl_errors) >= 1, "no [ctrl] error before the teardown")
        cause = console[ctrl_errors[-1]][1] if ctrl_errors else ""
        check(any(re.fullmatch(p, cause) for p in CAUSES), f"last [ctrl] error is not a start step's cause: {cause!r}")
        check(re.fullmatch(detail, cause) is not None, f"the start failed at {cause!r}, expected {detail!r}")
        check(stopped < exit_line, "exit line before the teardown")
        check(index_of(console, "I", r"\[ctrl\] PIPELINE READY.*") < 0, "PIPELINE READY although the start failed")
        summary = f"start failed: {cause}"
        tail = [re.escape(cause), r"\[ctrl\] pipeline stopped \(engine kept\)", r"sorvel exit=1"]
    else:
        check(False, f"exit code {rc} is neither 0 nor 1")
        summary, tail = "", []

    # app.log holds the same lines, in order, in the log format.
    at = 0
    for pattern in [rf"sorvel pipeline mode \({seconds}s\)", r"\[ctrl\] engine ready: libkiv .*"] + tail:
        found = -1
        for i in range(at, len(applog)):
            if re.fullmatch(pattern, applog[i][1]):
                found = i
                break
        check(found >= 0, f"app.log lacks (in order) a line matching {pattern!r}")
        if found >= 0:
            at = found + 1
    return summary, console, applog, tick_matches


def report(name, summary):
    """Prints the outcome; exits 1 when a check failed."""
    if failures:
        for f in failures:
            print(f"{name}: FAILED: {f}")
        sys.exit(1)
    print(f"{name}: ok ({summary})")


if __name__ == "__main__":
    name = sys.argv[1]
    report(name, run_checks(name, sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])[0])
