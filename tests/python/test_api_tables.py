"""The reader of the header, the export list and the table of results that the binding and the
kq command are built from: descriptions above declarations, one success rule per exported name
(the real files and small broken ones)."""

import os
import subprocess
import sys
import tempfile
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
        rules = _api.parse_results("A > 0\nB >= 0\nC == 0x90\nD != 0\nE text\nF always\n"
                                   "G >= -1\n")
        cases = [("A", 1, True), ("A", 0, False), ("B", 0, True), ("B", -1, False),
                 ("C", 0x90, True), ("C", 0x10, False), ("D", -2, True), ("D", 0, False),
                 ("E", b"OK\r", True), ("E", b"", False), ("E", None, False),
                 ("F", -9, True), ("G", -1, True), ("G", -2, False)]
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

    def test_a_malformed_rule_stops_the_build_naming_its_line(self):
        with open(os.path.join(ROOT, "exports", "results.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        number = next(i for i, line in enumerate(lines, 1) if line.startswith("KQSendPort "))
        cases = [  # the rule written in place of KQSendPort's, the message
            ("KQSendPort > 0 or more", f"results.txt:{number}: cannot read"),
            ("KQSendPort >", f"results.txt:{number}: cannot read"),
            ("KQSendPort => 0", f"results.txt:{number}: cannot read"),
            ("KQSendPort > 0x", f"results.txt:{number}: cannot read"),
            ("KQSendPort > 07", f"results.txt:{number}: cannot read"),  # neither decimal nor hex
            ("KQSendPort", f"results.txt:{number}: cannot read"),
            ("KQSendPort-2 > 0", f"results.txt:{number}: cannot read"),
            ("KQSendPort text", "results.txt: the rule of KQSendPort does not fit its result"),
            ("KQSendPort > 0\nKQSendPort >= 0", f"results.txt:{number + 1}: KQSendPort has a rule"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            def build(results_lines):
                results = os.path.join(folder, "results.txt")
                table = os.path.join(folder, "kq_table.inc")
                with open(results, "w", encoding="utf-8") as f:
                    f.write("\n".join(results_lines) + "\n")
                if os.path.exists(table):
                    os.remove(table)
                # The command the build runs to generate the kq command's table.
                out = subprocess.run(
                    [sys.executable, os.path.join(ROOT, "bindings", "python", "kq", "_api.py"),
                     os.path.join(ROOT, "include", "kq.h"),
                     os.path.join(ROOT, "exports", "exports.txt"), results, table],
                    capture_output=True, text=True, timeout=60)
                return out, os.path.exists(table)

            out, written = build(lines)
            self.assertEqual((out.returncode, out.stderr, written), (0, "", True))
            for rule, message in cases:
                with self.subTest(rule=rule):
                    broken = lines[:number - 1] + rule.split("\n") + lines[number:]
                    out, written = build(broken)
                    self.assertEqual((out.returncode, written), (1, False))
                    self.assertTrue(out.stderr.startswith(f"_api.py: {message}"), out.stderr)
                    self.assertEqual(len(out.stderr.splitlines()), 1, out.stderr)


if __name__ == "__main__":
    unittest.main()
