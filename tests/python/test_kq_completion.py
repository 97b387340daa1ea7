"""The bash completion of kq, called as bash calls it: COMP_WORDS split at the word-break
characters (= and :), COMP_CWORD, COMP_LINE and COMP_POINT, then what _kq left in COMPREPLY,
which is the part after the last break character that bash replaces."""

import os
import re
import subprocess
import tempfile
import unittest

TOP = os.path.join(os.path.dirname(__file__), "..", "..")
COMPLETION = os.path.abspath(os.path.join(TOP, "tools", "kq", "kq.bash-completion"))
KQ = os.path.abspath(os.environ.get("KQ_COMMAND") or os.path.join(TOP, "build", "tools", "kq"))
BREAKS = "=:"  # of bash's COMP_WORDBREAKS, the ones kq's words hold


def bash_words(line):
    """COMP_WORDS and COMP_CWORD for the cursor at the end of `line`, as bash splits them."""
    words = []
    for blank_separated in line.split():
        words += [w for w in re.split(f"([{BREAKS}]+)", blank_separated) if w]
    if not line or line[-1].isspace():
        words.append("")
    return words, len(words) - 1


def complete(line, cwd=None, spacing=False):
    """The candidates; with `spacing`, also whether bash adds a space after the one taken."""
    words, cword = bash_words(line)
    # compopt works only inside a completion bash runs; here it records what it was asked.
    script = (f"source {COMPLETION}\n"
              "compopt() { options+=\" $*\"; }\n"
              "COMP_WORDS=(\"$@\"); COMP_CWORD=$CWORD; COMP_LINE=$LINE; COMP_POINT=${#LINE}\n"
              "_kq\n"
              "printf '%s\\n' \"options:$options\" \"${COMPREPLY[@]}\"\n")
    env = dict(os.environ, CWORD=str(cword), LINE=line)
    out = subprocess.run(["bash", "-c", script, "bash", *words], capture_output=True, text=True,
                         env=env, cwd=cwd, timeout=30)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    options, *candidates = out.stdout.split("\n")
    candidates = [c for c in candidates if c]
    return (candidates, "-o nospace" not in options) if spacing else candidates


class KqCompletionTest(unittest.TestCase):
    def test_each_position_offers_what_fits_it(self):
        kq = KQ
        cases = [
            (f"{kq} ", ["--version", "--help", "list", "help", "ports", "call", "run", "replay",
                        "monitor", "--map", "--settings", "--trace", "--status", "--strict"]),
            (f"{kq} --map COM1=/dev/null ", ["list", "help", "ports", "call", "run", "replay",
                                             "monitor", "--map", "--settings", "--trace",
                                             "--status", "--strict"]),
            (f"{kq} call KQ71St", ["KQ71Sta"]),
            (f"{kq} --trace sale.trace call KQ71St", ["KQ71Sta"]),  # an option's value skipped
            (f"{kq} help kq71st", ["KQ71Sta"]),  # letter case does not matter
            (f"{kq} call KQ71Prn ", []),  # the call's own arguments: nothing to offer
            (f"{kq} call KQ71Prn 2 ", []),
            (f"{kq} --map co", ["COM1=", "COM2=", "COM3=", "COM4=", "COM5=", "COM6=", "COM7=",
                                "COM8=", "COM9="]),
            (f"{kq} --map COM2=tc", ["tcp://"]),
            (f"{kq} --map COM2=rfc2217:", ["//"]),  # bash replaces what follows the ':'
            (f"{kq} ports ", ["--json"]),
            (f"{kq} monitor co", ["COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                  "COM9"]),
            (f"{kq} monitor COM1 --h", ["--hex"]),
            (f"{kq} monitor COM1 --seconds ", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line.replace(kq, "kq")):
                self.assertEqual(complete(line), expected)

    def test_files_and_devices_where_they_fit(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "traces"))
            for name in ("sale.kq", "traces/field.trace"):
                open(os.path.join(folder, name), "w").close()
            self.assertEqual(complete(f"{KQ} run s", cwd=folder), ["sale.kq"])
            self.assertEqual(sorted(complete(f"{KQ} run ", cwd=folder)),
                             ["-", "sale.kq", "traces/"])
            self.assertEqual(complete(f"{KQ} replay traces/", cwd=folder),
                             ["traces/field.trace"])
            self.assertEqual(complete(f"{KQ} --trace tr", cwd=folder), ["traces/"])
            # After PORT=, a path is completed as a path, the part after '=' offered.
            self.assertEqual(complete(f"{KQ} --map LPT1=sa", cwd=folder), ["sale.kq"])
            offered = complete(f"{KQ} --map COM2=", cwd=folder)
            for start in ("/dev/", "tcp://", "rfc2217://", "cups:", "ipp://"):
                self.assertIn(start, offered)

    def test_a_word_that_goes_on_takes_no_space_after_it(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "traces"))
            open(os.path.join(folder, "sale.kq"), "w").close()
            cases = [
                (f"{KQ} --map LPT", (["LPT1=", "LPT2=", "LPT3=", "LPT4="], False)),
                (f"{KQ} --map COM2=tc", (["tcp://"], False)),
                (f"{KQ} --map COM2=cu", (["cups:"], False)),
                (f"{KQ} run tr", (["traces/"], False)),
                (f"{KQ} run sa", (["sale.kq"], True)),
                (f"{KQ} call KQ71St", (["KQ71Sta"], True)),
            ]
            for line, expected in cases:
                with self.subTest(line=line.replace(KQ, "kq")):
                    self.assertEqual(complete(line, cwd=folder, spacing=True), expected)

    def test_the_file_registers_the_function_for_kq(self):
        out = subprocess.run(["bash", "-c", f"source {COMPLETION}; complete -p kq"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout, "complete -F _kq kq\n")


if __name__ == "__main__":
    unittest.main()
