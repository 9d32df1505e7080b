#!/usr/bin/env python3
"""Runs every case of a GoogleTest program in as few processes as it takes, and records
each case's output and verdict for the ctest test that stands for it.

Starting a Windows program under Wine (and often a Direct3D 11 device in it) costs far
more than most cases do, so one process runs the cases one after another. A crash or a
hang still belongs to one case: the case that was running when the program ended (or was
stopped after the time-out) fails with the program's last words, and the cases after it
run in a new process. What the program prints between two cases belongs to the case
before it, so a crash in a suite's teardown, or after a skip, fails that case.

  gtest-batch.py --results DIR --timeout SECONDS [--cases-per-process N] -- EMULATOR PROGRAM [ARGUMENTS...]

--cases-per-process N starts a new process after every N cases (each process ends on its
own, and its end is checked like any other): for programs whose every case starts and
stops the engine's video, since under Wine each of those stops leaves the rendering
thread's share of the Direct3D device allocated until the process ends.

DIR/cases.txt lists the cases in the program's own order (the ctest registration writes
it when it lists them). For case number N the run writes DIR/N.log and DIR/N.rc (its
exit status), and DIR/ending.log and DIR/ending.rc for the program's own end: a program
that ran its cases and then ended otherwise than GoogleTest's result says fails there.
tools/gtest-batch-result.sh reads them back. The batch itself exits 0 once every case
has a verdict, whatever the verdicts are; it fails only when it could not do its work.
"""

import argparse
import os
import re
import selectors
import signal
import subprocess
import sys
import time

SKIP_LINE = "gtest-batch: case skipped, and its program went on cleanly"
RUN = "[ RUN      ] "
ENDINGS = (("[       OK ] ", "passed"), ("[  FAILED  ] ", "failed"), ("[  SKIPPED ] ", "skipped"))
FINISHED = re.compile(r"^\[==========\] \d+ tests? from \d+ test (suites?|cases?) ran\.")
# Windows limits one environment variable to 32767 characters.
FILTER_LIMIT = 30000


def note(text):
    print("gtest-batch: " + text, flush=True)


class Case:
    def __init__(self, index, name):
        self.index = index
        self.name = name
        self.lines = []
        self.verdict = None   # passed, failed or skipped, once the case has ended
        self.final = None     # the exit status recorded for its ctest test

    def disabled(self):
        suite, _, test = self.name.partition(".")
        return suite.split("/")[-1].startswith("DISABLED_") or test.startswith("DISABLED_")


def ended_as(line, case):
    # Anywhere in the line: a library's unfinished line on the other stream (standard error
    # shares the pipe) can come right before GoogleTest's mark.
    for mark, verdict in ENDINGS:
        at = line.find(mark + case.name)
        if at != -1:
            rest = line[at + len(mark) + len(case.name):]
            # "(12 ms)", or ", where GetParam() = ... (12 ms)" for a parameterised case.
            if rest.startswith(" (") or rest.startswith(", where "):
                return verdict
    return None


def suite_of(name):
    return name.rsplit(".", 1)[0] if "." in name else name


def gtest_filter(remaining, cases, complete):
    """A filter that selects exactly the remaining cases, whole suites as Suite.*, and
    only as many as fit into one environment variable."""
    left_by_suite = {}
    for case in remaining:
        left_by_suite.setdefault(suite_of(case.name), []).append(case)
    all_by_suite = {}
    for case in cases:
        if not case.disabled():
            all_by_suite.setdefault(suite_of(case.name), []).append(case)
    patterns = []
    chosen = []
    length = 0
    for suite, left in left_by_suite.items():
        whole = complete and len(left) == len(all_by_suite[suite])
        parts = [suite + ".*"] if whole else [c.name for c in left]
        for part in parts:
            if length + len(part) + 1 > FILTER_LIMIT and patterns:
                return ":".join(patterns), chosen
            patterns.append(part)
            length += len(part) + 1
        chosen.extend(left)
    return ":".join(patterns), chosen


def stop(process):
    """Stops the wrapper and the program it started (they share a process group)."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 30)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            pass


class Batch:
    def __init__(self, results, timeout, command, per_process=0):
        self.results = results
        self.timeout = timeout
        self.per_process = per_process
        self.command = command
        with open(os.path.join(results, "cases.txt"), encoding="utf-8") as listed:
            names = [line.rstrip("\n") for line in listed if line.strip()]
        self.cases = [Case(i, name) for i, name in enumerate(names)]
        self.by_name = {c.name: c for c in self.cases}
        # Only when the list holds every case of the program may a run go without a filter,
        # or name a whole suite as Suite.*: other cases of it may need a process of their own.
        self.complete = os.path.exists(os.path.join(results, "complete"))
        self.ending = []      # the program's own lines outside every case, and verdicts on its ends
        self.ending_failed = False
        self.processes = 0

    def remaining(self):
        return [c for c in self.cases if c.final is None and not c.disabled()]

    def record(self, case, status, why=None):
        if why:
            case.lines.append("gtest-batch: " + why)
        if status == 0 and case.verdict == "skipped":
            case.lines.append(SKIP_LINE)
        case.final = status

    def run_once(self, remaining):
        """One process over the remaining cases. Answers whether it made progress."""
        env = dict(os.environ)
        env.pop("GTEST_FILTER", None)
        chosen = remaining
        if not self.complete or self.processes > 0 or len(remaining) < len([c for c in self.cases if not c.disabled()]):
            pattern, chosen = gtest_filter(remaining, self.cases, self.complete)
            env["GTEST_FILTER"] = pattern
        self.processes += 1
        expected = set(c.name for c in chosen)

        process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=env, start_new_session=True)
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        current = None        # the case between its RUN line and its end
        previous = None       # the case that ended last and has no final verdict yet
        finished = False
        progress = False
        failed_here = False
        timed_out = None
        stopped = False
        buffer = b""
        since = time.monotonic()

        def take(line):
            nonlocal current, previous, finished, progress, failed_here, since
            at = line.find(RUN)
            if at != -1 and line[at + len(RUN):] in expected:
                if previous is not None:
                    self.record(previous, 1 if previous.verdict == "failed" else 0)
                    previous = None
                current = self.by_name[line[at + len(RUN):]]
                current.lines = [line]
                progress = True
                since = time.monotonic()
                return
            if current is not None:
                current.lines.append(line)
                verdict = ended_as(line, current)
                if verdict:
                    current.verdict = verdict
                    failed_here = failed_here or verdict == "failed"
                    previous, current = current, None
                    since = time.monotonic()
                return
            if FINISHED.match(line):
                finished = True
            if previous is not None and not finished:
                previous.lines.append(line)
            else:
                self.ending.append(line)

        while True:
            left = self.timeout - (time.monotonic() - since)
            if left <= 0:
                timed_out = current or previous
                stopped = True
                stop(process)
                break
            events = selector.select(timeout=min(left, 1.0))
            if not events:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for raw in lines:
                take(raw.decode("utf-8", "replace").rstrip("\r"))
        if buffer:
            take(buffer.decode("utf-8", "replace").rstrip("\r"))
        selector.close()
        process.stdout.close()
        rc = process.wait()

        if stopped and timed_out is not None:
            where = "did not end" if timed_out is current else "was followed by nothing"
            self.record(timed_out, 1, "this case %s within %d s and the program was stopped; "
                        "the cases after it run in a new process" % (where, self.timeout))
            note("%s: %s within %d s, program stopped" % (timed_out.name, where, self.timeout))
            return True
        if stopped:
            self.ending_failed = True
            self.ending.append("gtest-batch: the program started no case within %d s and was stopped"
                               % self.timeout)
            return False
        if current is not None:
            self.record(current, rc if rc != 0 else 1,
                        "the program ended with exit code %d while this case ran; "
                        "the cases after it run in a new process" % rc)
            note("%s: the program ended with exit code %d in this case" % (current.name, rc))
            return True
        if previous is not None and not finished:
            self.record(previous, rc if rc != 0 else 1,
                        "the program ended with exit code %d after this case, before the next "
                        "one started; the cases after it run in a new process" % rc)
            note("%s: the program ended with exit code %d after this case" % (previous.name, rc))
            return True
        if previous is not None:
            self.record(previous, 1 if previous.verdict == "failed" else 0)
        if finished:
            want = 1 if failed_here else 0
            if rc != want:
                self.ending_failed = True
                self.ending.append("gtest-batch: the program ran its cases and ended with exit code %d, "
                                   "where its results call for %d" % (rc, want))
        else:
            self.ending_failed = True
            self.ending.append("gtest-batch: the program ended with exit code %d without GoogleTest's "
                               "closing line" % rc)
        return progress

    def run(self):
        for name in os.listdir(self.results):
            if name.endswith(".log") or name.endswith(".rc"):
                os.remove(os.path.join(self.results, name))
        while True:
            remaining = self.remaining()
            if not remaining:
                break
            progressed = self.run_once(remaining[:self.per_process] if self.per_process > 0 else remaining)
            if not progressed:
                break
        for case in self.remaining():
            self.record(case, 1, "the program did not run this case (see the program's ending test)")
            self.ending_failed = True
        for case in self.cases:
            if case.disabled():
                continue
            with open(os.path.join(self.results, "%d.log" % case.index), "w", encoding="utf-8") as log:
                log.write("\n".join(case.lines) + "\n")
            with open(os.path.join(self.results, "%d.rc" % case.index), "w") as rc:
                rc.write("%d\n" % (1 if case.final else 0))
        with open(os.path.join(self.results, "ending.log"), "w", encoding="utf-8") as log:
            log.write("\n".join(self.ending) + "\n")
        with open(os.path.join(self.results, "ending.rc"), "w") as rc:
            rc.write("%d\n" % (1 if self.ending_failed else 0))

        counts = {}
        for case in self.cases:
            if case.disabled():
                continue
            kind = "failed" if case.final else (case.verdict or "failed")
            counts[kind] = counts.get(kind, 0) + 1
        note("%d cases in %d process(es): %s%s" % (
            len([c for c in self.cases if not c.disabled()]), self.processes,
            ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())),
            "; the program's ending failed" if self.ending_failed else ""))
        for case in self.cases:
            if case.final:
                note("FAILED " + case.name)
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--timeout", type=float, required=True)
    parser.add_argument("--cases-per-process", type=int, default=0)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program given")
    return Batch(args.results, args.timeout, command, args.cases_per_process).run()


if __name__ == "__main__":
    sys.exit(main())
