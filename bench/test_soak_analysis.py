#!/usr/bin/env python3
"""What the soak's analysis makes of recorded soaks: the stall attribution of soak.py and the scheduler trace's
reading in sched_trace.py, against the recordings under fixtures/ (made with soak.py --keep and cut down
with fixtures/trim.py; see bench/README.md), and the attribution rule against a table of made-up notes.

Run: python3 -m unittest test_soak_analysis (in bench/), or bench/run.py --short, which the test command
runs. Needs no display, no program and no perf.
"""
import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import sched_trace  # noqa: E402
import soak  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def report_of(rec):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        soak.report(rec)
    return out.getvalue()


class CauseRule(unittest.TestCase):
    """The rule itself: what held a stall from 100 to 130 ms, given the notes across it."""

    def test_table(self):
        turn = lambda s, e, cpu, kind="turn": (s, e, kind, "", cpu)  # noqa: E731
        late = [{"at": 130, "gap": 30, "latency": 25.0}]
        prompt = [{"at": 130, "gap": 30, "latency": 0.5}]
        cases = [
            # (what it is, timing notes, the engine's collections, the gaps' items, cause)
            ("a page turn that worked over it", [turn(98, 128, 25, "page-turn")], [], late, "page"),
            ("a page turn over a third of it", [turn(95, 112, 12, "page-turn")], [], late, "page"),
            ("the same with a collection across it", [turn(98, 128, 25, "page-turn")], [(110, 115, "Eden", 4.0)],
             late, "page+gc"),
            ("a collection outside it counts for nothing", [turn(98, 128, 25, "page-turn")],
             [(10, 15, "Eden", 4.0)], late, "page"),
            ("a page turn that waited", [turn(98, 128, 2, "page-turn")], [], late, "page-wait"),
            ("a page turn beats the program's", [turn(98, 128, 2, "page-turn"), turn(100, 130, 30)], [], late,
             "page-wait"),
            ("a page turn under a third leaves it to the program's", [turn(100, 105, 5, "page-turn"),
                                                                      turn(100, 130, 30)], [], late, "program"),
            ("the program's turn that waited", [turn(100, 130, 3)], [], late, "program-wait"),
            ("a turn under a third of it and a late item", [turn(100, 109, 9)], [], late, "between"),
            ("no turn, the item after it came at once", [], [], prompt, "sender"),
            ("no turn, one of the items came late", [], [], prompt + late, "between"),
            ("audio only, no turn", [], [], [{"at": 130, "gap": 30}], "pcm"),
            ("notes of other kinds do not cover it", [turn(98, 128, 25, "page-texts"), turn(98, 128, 25, "task")],
             [], prompt, "sender"),
        ]
        for what, timing, gc, gaps, cause in cases:
            with self.subTest(what):
                self.assertEqual(soak.cause_of(100, 130, gaps, timing, gc), cause)


class OneCore(unittest.TestCase):
    """A soak with everything on one processor and the operator at work: MIDI stalled twice, once with no
    main loop busy, once while the page process's main thread was off the processor."""

    @classmethod
    def setUpClass(cls):
        cls.rec = soak.load(os.path.join(FIXTURES, "soak-one-core"))

    def test_stalls_and_what_held_them(self):
        r = self.rec["page"]
        events = soak.stall_events(r)
        self.assertEqual([sorted(e[2]) for e in events], [["midi"], ["midi"]])
        self.assertEqual([round(e[1] - e[0], 1) for e in events], [16.9, 18.4])
        causes = [soak.cause_of(s, e, gaps, self.rec["timing"], self.rec["gc"]) for s, e, _, gaps in events]
        self.assertEqual(causes, ["between", "page-wait"])

    def test_timing_notes_are_read(self):
        kinds = [(t[2], round(t[1] - t[0], 1), round(t[4], 1)) for t in self.rec["timing"]]
        self.assertEqual(kinds[:2], [("page-turn", 13.4, 1.6), ("page-texts", 3.3, 0.1)])
        self.assertTrue(all(soak.is_page(t) for t in self.rec["timing"]))
        self.assertIn("15 texts, slowest 3.2 ms: udp", self.rec["timing"][1][3])

    def test_where_the_threads_were(self):
        sc = self.rec["sched"]
        offs = sched_trace.off_times(sc["switches"], list(sc["threads"]), sc["offset"])
        program = next(t for t, n in sc["threads"].items() if n == "program")
        page = next(t for t, n in sc["threads"].items() if n.startswith("page"))
        start, end = soak.stall_events(self.rec["page"])[1][:2]
        # The program's main thread sat in its poll, idle, until the page process's reply woke it.
        told = sched_trace.describe(offs[program], start, end)
        self.assertTrue(told[0].startswith("off 3.3 ms: 3.3 ms in poll, woken by ReceiveQueue ["), told)
        self.assertTrue(told[0].endswith("then 0.0 ms for a processor"), told)
        # The page process's main thread was runnable and not run: preempted.
        self.assertEqual(sched_trace.describe(offs[page], start, end),
                         ["off 5.6 ms, preempted, waiting for a processor",
                          "off 3.2 ms, preempted, waiting for a processor"])
        self.assertEqual(sched_trace.worst(offs[page], start, end)[1], "preempted")
        # Its own idle poll is no hold-up.
        self.assertIsNone(sched_trace.worst([o for o in offs[program] if o[3] == "poll"], start, end))

    def test_report(self):
        text = report_of(self.rec)
        self.assertIn("stall at    0.02 s,   16.9 ms, midi [between]: no main loop was busy; the next item's "
                      "latency 12.2 ms", text)
        self.assertIn("stall at    6.10 s,   18.4 ms, midi [page-wait]: page-turn 13.4 ms (CPU 1.6)", text)
        self.assertIn("what held the 2 stalls", text)
        self.assertRegex(text, r"page-wait:\s+1 stalls, longest\s+18.4 ms")
        self.assertRegex(text, r"between:\s+1 stalls, longest\s+16.9 ms")


class StageWindow(unittest.TestCase):
    """A soak on one processor beside a busy process, as a stage window opened: all four streams stalled at
    once while the page process's main thread waited on a lock of the engine's compositor and for the
    processor."""

    @classmethod
    def setUpClass(cls):
        cls.rec = soak.load(os.path.join(FIXTURES, "soak-stage-window"))

    def test_one_event_of_four_streams(self):
        events = soak.stall_events(self.rec["page"])
        self.assertEqual(len(events), 1)
        start, end, names, gaps = events[0]
        self.assertEqual(names, {"udp", "art", "midi", "pcm"})
        self.assertEqual(round(end - start, 1), 23.7)
        self.assertEqual(soak.cause_of(start, end, gaps, self.rec["timing"], self.rec["gc"]), "page-wait")

    def test_where_the_page_thread_was(self):
        sc = self.rec["sched"]
        offs = sched_trace.off_times(sc["switches"], list(sc["threads"]), sc["offset"])
        found = sched_trace.samples(sc["samples"], sc["offset"])
        page = next(t for t, n in sc["threads"].items() if n.startswith("page"))
        start, end = soak.stall_events(self.rec["page"])[0][:2]
        told = sched_trace.describe(offs[page], start, end)
        self.assertTrue(told[0].startswith("off 6.2 ms: 6.1 ms in futex, woken by eadedCompositor ["), told)
        self.assertEqual(told[1], "off 2.4 ms, preempted, waiting for a processor")
        self.assertEqual(sched_trace.worst(offs[page], start, end)[1], "futex")
        total, busy = sched_trace.on_cpu(found, page, start, end)
        self.assertEqual(total, 5)
        self.assertEqual(busy[0], ("libjavascriptcoregtk-4.1.so.0.9.11", 2))

    def test_report(self):
        text = report_of(self.rec)
        self.assertIn("stall at    6.04 s,   23.7 ms, art+midi+pcm+udp [page-wait]:", text)
        self.assertIn("the next item's latency 18.1/18.4/18.2 ms", text)
        self.assertIn("page 31392: off 6.2 ms: 6.1 ms in futex, woken by eadedCompositor", text)
        self.assertRegex(text, r"page-wait:\s+1 stalls, longest\s+23.7 ms")


class Recordings(unittest.TestCase):
    def test_engine_collections_from_its_log(self):
        """JSC_logGC lines as a page process writes them: a collection on one line, or its phases over two."""
        gc = soak.GcLog()
        with open(os.path.join(FIXTURES, "jsc-gc.log")) as f:
            for i, line in enumerate(f):
                gc.line(1000.0 + 10 * i, line)
        self.assertEqual([(e[2], round(e[1] - e[0], 3), round(e[3], 3)) for e in gc.events], [
            ("EdenCollection", 2.285, 2.293),
            ("FullCollection", 2.298, 2.327),
            ("EdenCollection", 2.719, 1.318),
            ("EdenCollection", 3.05, 1.621),
            ("EdenCollection", 1.894, 1.924),
            ("EdenCollection", 2.382, 2.416),
        ])

    def test_where_a_thread_blocked(self):
        cases = [
            (["__schedule", "schedule", "futex_wait_queue", "futex_wait", "do_futex", "__x64_sys_futex"], "futex"),
            (["__schedule", "schedule", "schedule_hrtimeout_range", "do_poll", "do_sys_poll", "__x64_sys_poll"],
             "poll"),
            (["__schedule", "schedule", "rwsem_down_write_slowpath", "down_write_killable", "do_madvise"],
             "madvise (memory-map write lock)"),
            (["__schedule", "schedule", "rwsem_down_read_slowpath", "lock_mm_and_find_vma", "do_user_addr_fault"],
             "page fault (memory-map read lock)"),
            (["__schedule", "schedule", "some_driver_wait", "ioctl"], "some_driver_wait"),
            ([], "?"),
        ]
        for frames, what in cases:
            with self.subTest(what):
                self.assertEqual(sched_trace._what(frames), what)

    def test_a_kept_recording_reads_back(self):
        """What --keep writes, --analyse reads: the report of a saved recording is the report of the run."""
        rec = soak.load(os.path.join(FIXTURES, "soak-one-core"))
        with tempfile.TemporaryDirectory() as tmp:
            timing = os.path.join(FIXTURES, "soak-one-core", "loop-timing")
            soak.keep(tmp, rec, timing, None)
            for name in ("sched.txt", "sched-cpu.txt"):
                with open(os.path.join(FIXTURES, "soak-one-core", name)) as src, \
                        open(os.path.join(tmp, name), "w") as dst:
                    dst.write(src.read())
            again = soak.load(tmp)
        self.assertEqual(report_of(again), report_of(rec))


if __name__ == "__main__":
    unittest.main()
