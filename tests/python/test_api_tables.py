"""The reader of the header, the export list and the table of results that the binding and the
kq command are built from: descriptions above declarations, one success rule per exported name
(the real files and small broken ones)."""

import os
import sys
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
# The reader alone: importing the package would load the library.
sys.path.insert(0, os.path.join(ROOT, "bindings", "python", "kq"))

import _api  # noqa: E402


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


HEADER = """
/* ---- Ports ---- */
/* a note on the whole family */
/* open a port: 1 ok,
   0 failed */
KQ_API int Open(int port);

/* a description cut off by a blank line */

KQ_API int Close(int port);
/* ---- end ports ---- */
KQ_API int Bare(int port);
/* ---- Status ---- */
/* read a status text; its address */
KQ_API unsigned char* Status(int port);
"""


class ApiTablesTest(unittest.TestCase):
    def test_every_exported_name_has_a_description_and_a_rule(self):
        api = _api.load(read("include", "kq.h"), read("exports", "exports.txt"),
                        read("exports", "results.txt"))
        self.assertEqual(len(api), len({fn.name for fn in api}))
        for fn in api:
            with self.subTest(name=fn.name):
                self.assertTrue(fn.comment, "empty description")
                self.assertNotIn("/*", fn.comment)
        by_name = {fn.name: fn for fn in api}
        for fn in api:
            if fn.body != fn.name:  # the very same function has the very same contract
                with self.subTest(alias=fn.name):
                    self.assertEqual(fn.rule, by_name[fn.body].rule)

    def test_descriptions_come_from_the_nearest_comment_above(self):
        functions = _api.parse_header(HEADER)
        cases = [  # name, description, note on its section
            ("Open", "open a port: 1 ok, 0 failed", "a note on the whole family"),
            ("Close", "", "a note on the whole family"),
            ("Bare", "", ""),  # a separator is no description, and ends the section's note
            ("Status", "read a status text; its address", ""),  # a first description, no note
        ]
        for name, description, note in cases:
            with self.subTest(name=name):
                self.assertEqual((functions[name].comment, functions[name].note),
                                 (description, note))

    def test_rules_read_as_the_results_of_each_kind(self):
        rules = _api.parse_results("A > 0\nB >= 0\nC == 0x90\nD != 0\nE text\nF always\n")
        cases = [("A", 1, True), ("A", 0, False), ("B", 0, True), ("B", -1, False),
                 ("C", 0x90, True), ("C", 0x10, False), ("D", -2, True), ("D", 0, False),
                 ("E", b"OK\r", True), ("E", b"", False), ("E", None, False),
                 ("F", -9, True)]
        for name, result, succeeded in cases:
            with self.subTest(name=name, result=result):
                self.assertEqual(rules[name].succeeded(result), succeeded)
        self.assertEqual(rules["C"].exit_line(),
                         "exit: 0 when the result is 0x90, 1 when it is any other value")

    def test_a_table_that_does_not_match_the_export_list_is_refused(self):
        exports = "Open\nBare\nStatus\n"
        cases = [
            ("Open == 1\nBare > 0\n", "no rule for Status"),
            ("Open == 1\nBare > 0\nStatus text\nGone > 0\n", "not exported: Gone"),
            ("Open == 1\nBare > 0\nStatus > 0\n", "does not fit"),
            ("Open == 1\nBare text\nStatus text\n", "does not fit"),
            ("Open == 1\nOpen > 0\nBare > 0\nStatus text\n", "has a rule already"),
            ("Open = 1\nBare > 0\nStatus text\n", "cannot read"),
        ]
        _api.load(HEADER, exports, "Open == 1\nBare > 0\nStatus text\n")  # the table that fits
        for table, message in cases:
            with self.subTest(table=table):
                with self.assertRaisesRegex(ValueError, message):
                    _api.load(HEADER, exports, table)


if __name__ == "__main__":
    unittest.main()
