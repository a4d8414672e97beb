"""How run-benchmarks judges a ratio row: its rules on made-up rounds.

  verdict_test.py PATH/TO/run-benchmarks
"""
import os
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "realwindow"))  # run-benchmarks imports xsession
sys.dont_write_bytecode = True


def load(path):
    """The script as a module (it has no .py name to import it by)."""
    module = types.ModuleType("run_benchmarks")
    module.__file__ = path
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


rb = None


class Script:
    """A pair whose rounds give the ratios of a script, one a round, and
    that notes the order in which it ran subject and peer."""

    def __init__(self, ratios, key="row/under-test", goal=("<=", 1.5), cap=7):
        self.calls = []
        script = list(ratios)

        def subject(n):
            self.calls.append(("subject", n))
            return {"v": script[n]}

        def peer(n):
            self.calls.append(("peer", n))
            return {"v": 1.0}

        self.pair = rb.Pair(key, subject, peer, cap=cap)
        self.row = rb.Ratio(key, "a figure", goal,
                            lambda: [s["v"] / b["v"] for s, b in self.pair.rounds])
        self.pair.rows = [self.row]

    def run(self, quick=False):
        rb.run_pair(self.pair, quick)
        return self.row.verdict(), len(self.pair.rounds)


class Verdicts(unittest.TestCase):
    def setUp(self):
        # Pending rows of the test's own: the script's list changes as work lands.
        self.pending = rb.PENDING
        rb.PENDING = ["row/pending", "pattern/*"]

    def tearDown(self):
        rb.PENDING = self.pending

    def test_spread_is_all_rounds_up_to_four_then_the_middle_half(self):
        for values, expected in (
                ([3.0, 1.0, 2.0], (1.0, 3.0)),
                ([4.0, 1.0, 3.0, 2.0], (1.0, 4.0)),
                ([5.0, 1.0, 4.0, 2.0, 3.0], (2.0, 4.0)),
                ([9.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], (3.0, 7.0))):
            with self.subTest(values=values):
                self.assertEqual(rb.spread(values), expected)

    def test_rounds_and_verdict(self):
        # ratios a round, goal, cap -> verdict, rounds run
        for ratios, goal, cap, verdict, rounds in (
                ([1.1, 1.2, 1.3] + [9.0] * 6, ("<=", 1.5), 7, "met", 3),
                ([1.6, 1.7, 1.8] + [0.1] * 6, ("<=", 1.5), 7, "MISSED", 3),
                ([1.0, 1.2, 1.6, 1.3, 1.2] + [9.0] * 4, ("<=", 1.5), 7, "met", 5),
                ([1.0, 2.0] * 5, ("<=", 1.5), 7, "undecided", 7),
                ([1.0, 0.97, 0.96, 0.95, 0.96] + [1.2] * 4, (">=", 0.99), 7, "MISSED", 5),
                ([1.0, 1.01, 1.02] + [0.5] * 6, (">=", 0.99), 7, "met", 3),
                ([1.0, 2.0] * 5, ("<=", 1.5), 3, "undecided", 3)):
            with self.subTest(ratios=ratios, goal=goal):
                self.assertEqual(Script(ratios, goal=goal, cap=cap).run(), (verdict, rounds))

    def test_a_pending_row_prints_pending_and_takes_no_extra_round(self):
        for key in ("row/pending", "pattern/any-scenario"):
            with self.subTest(key=key):
                script = Script([1.0, 2.0] * 5, key=key)
                self.assertEqual(script.run(), ("pending", rb.MIN_ROUNDS))
                self.assertEqual(script.row.cells()[1], "1x [1-2], 3 rounds")  # its figure

    def test_subject_and_peer_alternate_which_goes_first(self):
        script = Script([1.0, 2.0] * 5)
        script.run()
        firsts = [script.calls[i][0] for i in range(0, len(script.calls), 2)]
        self.assertEqual(firsts, ["subject", "peer"] * 3 + ["subject"])
        self.assertEqual(len(script.calls), 2 * 7)

    def test_quick_runs_the_minimum(self):
        self.assertEqual(Script([1.0, 2.0] * 5).run(quick=True), ("undecided", rb.MIN_ROUNDS))

    def test_a_missed_row_fails_the_run_and_nothing_else_does(self):
        rows = {verdict: Script(ratios).pair for verdict, ratios in (
            ("met", [1.0] * 3), ("MISSED", [2.0] * 3), ("undecided", [1.0, 2.0] * 5))}
        for pair in rows.values():
            rb.run_pair(pair, False)
        cells = {verdict: ("row/" + verdict,) + pair.rows[0].cells()
                 for verdict, pair in rows.items()}
        pending = Script([2.0] * 3, key="row/pending")
        pending.run()
        cells["pending"] = ("row/pending",) + pending.row.cells()
        self.assertEqual([c[4] for c in cells.values()], ["met", "MISSED", "undecided", "pending"])
        self.assertEqual(rb.missed_rows([("a section", list(cells.values()))]), ["row/MISSED"])
        self.assertEqual(rb.missed_rows([("a section", [cells["met"], cells["pending"],
                                                        cells["undecided"]])]), [])

    def test_a_stalled_measurement_ends_the_pair_and_misses_unless_pending(self):
        for key, verdict in (("row/under-test", "MISSED"), ("row/pending", "pending")):
            with self.subTest(key=key):
                script = Script([1.0] * 9, key=key)
                measure = script.pair.subject

                def stalls_in_round_two(n):
                    if n == 1:
                        raise rb.Stalled("the subject did not end within 60 s")
                    return measure(n)

                script.pair.subject = stalls_in_round_two
                script.row.pair = script.pair
                self.assertEqual(script.run(), (verdict, 1))
                self.assertIn("stalled: the subject did not end within 60 s", script.row.cells()[1])

    def test_row_filter(self):
        for key, filters, wanted in (
                ("handoff/55ms/threads", [], True),
                ("handoff/55ms/threads", ["handoff"], True),
                ("handoff/55ms/threads", ["handoff/short"], False),
                ("first-open/locks", ["pace", "first-open/*"], True),
                ("pace", ["handoff", "startup"], False)):
            with self.subTest(key=key, filters=filters):
                self.assertEqual(rb.selected(key, filters), wanted)


if __name__ == "__main__":
    rb = load(sys.argv.pop(1))
    unittest.main()
