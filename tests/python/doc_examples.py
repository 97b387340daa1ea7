"""The examples of README.md and docs/*.md, as the doc-test runs them.

Every fenced block is an example. A block may be preceded by comment lines that say how it runs,
one option a line, `<!-- example: OPTION ARGUMENTS -->`:

  device NAME=MODEL[/rfc2217]  a kqemu MODEL for the device the block calls NAME: a COMn or LPTn
                               port of a C or Python block (its KQ_ variable is set), else the
                               text the block writes for it (/dev/ttyUSB0, tcp://HOST:PORT),
                               replaced by the emulator's link or address. The n-th device writes
                               its output to devN/.
  file NAME                    a small monochrome BMP for the file NAME (replaced in the block)
  path NAME                    a path in the example's folder for NAME (replaced in the block)
  port N                       a free TCP port for the port number N (replaced in the block)
  setup COMMAND                a shell command run in the example's folder first
  prelude CODE                 a line put before a C fragment
  expect COMMAND               a shell command that must succeed once the devices have stopped
  exit N                       the exit status the block must end with (default 0)
  until TEXT                   the block runs until its output shows TEXT, then is stopped
  output-of COMMAND            a block without a language is COMMAND's output (stdout and stderr)
  skip REASON                  not run (it changes the machine or needs what a test has not);
                               a sh block must still parse, a C block compile
  text REASON                  a block without a language that is no example (a diagram, a
                               listing of a machine's devices)

Blocks: `c` (a fragment is put in main() after #include <kq.h> and <stdio.h>), `sh` (bash, -e,
in a temporary folder with the built programs first on PATH; a line ending in `&` is waited for
until the program it starts is ready), `python`, `cmake` (skip only) and blocks without a
language (output-of or text). Paths under /tmp/ become the example's own folder, and
`./pos-app`, the application the examples stand for, is pos_app.sh: it prints a line on every
port whose variable is set.
"""

import glob
import os
import re
from dataclasses import dataclass, field

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_OPTION = re.compile(r"^<!--\s*example:\s*(?P<name>[a-z-]+)\s*(?P<argument>.*?)\s*-->\s*$")
_FENCE = re.compile(r"^```(?P<language>\S*)\s*$")
OPTIONS = ("device", "file", "path", "port", "setup", "prelude", "expect", "exit", "until", "output-of", "skip",
           "text")


@dataclass
class Example:
    path: str  # relative to the top of the tree
    line: int  # of the opening fence
    language: str
    text: str
    options: list = field(default_factory=list)  # (name, argument) in order

    def name(self):
        return f"{self.path}:{self.line}"

    def get(self, option):
        return [argument for name, argument in self.options if name == option]

    def first(self, option, default=None):
        values = self.get(option)
        return values[0] if values else default


def documents():
    return ["README.md"] + sorted(os.path.relpath(p, TOP)
                                  for p in glob.glob(os.path.join(TOP, "docs", "*.md")))


def examples(path):
    """The fenced blocks of one document with the options written above each."""
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    found, pending, i = [], [], 0
    while i < len(lines):
        option = _OPTION.match(lines[i])
        fence = _FENCE.match(lines[i])
        if option:
            if option.group("name") not in OPTIONS:
                raise ValueError(f"{path}:{i + 1}: unknown example option {option.group('name')}")
            pending.append((option.group("name"), option.group("argument")))
        elif fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                raise ValueError(f"{path}:{i + 1}: the block is not closed")
            found.append(Example(path, i + 1, fence.group("language"),
                                 "\n".join(lines[i + 1:end]) + "\n", pending))
            pending, i = [], end
        elif lines[i].strip():
            if pending:
                raise ValueError(f"{path}:{i + 1}: example options must stand right above a block")
        i += 1
    return found


def all_examples():
    return [e for path in documents() for e in examples(path)]
