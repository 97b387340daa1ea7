"""Every example of README.md and docs/*.md, run against the emulators (see doc_examples.py for
how a document says what an example needs). An example that stops working, or a block with no
way to run, fails here by its file and line."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from doc_examples import TOP, all_examples  # noqa: E402
from ptydevice import bmp_file  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(os.environ.get("KQ_LIBRARY") or
                                        os.path.join(TOP, "build", "libKQ.so.1")))
TOOLS = os.path.join(BUILD, "tools")
LIMIT = 60  # seconds: only a guard against a hang; the examples end on their own
LOGO = ["########", "#......#", "#.####.#", "#......#", "########"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stage:
    """The folder, the emulators and the environment one example runs in."""

    def __init__(self, example):
        self.example = example
        self.folder = tempfile.mkdtemp(prefix="kq-doc-")
        self.emulators = []
        python = os.path.join(TOP, "bindings", "python")
        self.replace = {"/tmp/": self.folder + "/", "build/tools/": TOOLS + "/",
                        "./bindings/python": python, "bindings/python": python}
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("KQ_COM", "KQ_LPT", "KQ_CSHDW"))}
        self.env.update(PATH=f"{TOOLS}:{os.environ['PATH']}", KQ_LIBRARY=os.path.join(
            BUILD, "libKQ.so.1"), PYTHONPATH=os.path.join(TOP, "bindings", "python"),
            HOME=self.folder)

    def start(self):
        for n, device in enumerate(self.example.get("device"), 1):
            name, model = device.split("=", 1)
            model, _, link = model.partition("/")
            out = os.path.join(self.folder, f"dev{n}")
            os.makedirs(out)
            command = [os.path.join(TOOLS, "kqemu"), model, "--out", out]
            if link == "rfc2217":
                port = free_port()
                command += ["--rfc2217", str(port)]
                address = f"rfc2217://127.0.0.1:{port}"
            elif name.startswith("tcp://"):
                port = free_port()
                command += ["--tcp", str(port)]
                address = f"tcp://127.0.0.1:{port}"
            else:
                address = os.path.join(self.folder, f"dev{n}.link")
                command += ["--link", address]
            process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                                       start_new_session=True)
            self.emulators.append(process)
            ready, _, _ = select.select([process.stdout], [], [], LIMIT)
            line = process.stdout.readline() if ready else ""
            if f"kqemu: {model} on" not in line:
                raise AssertionError(f"kqemu {model} did not start: {line!r}")
            if re.fullmatch(r"(COM[1-9]|LPT[1-4])", name):
                self.env[f"KQ_{name}"] = address
            else:
                self.replace[name] = address
        # The application the examples start as ./pos-app.
        shutil.copy(os.path.join(os.path.dirname(__file__), "pos_app.sh"),
                    os.path.join(self.folder, "pos-app"))
        for name in self.example.get("path"):
            self.replace[name] = os.path.join(self.folder, os.path.basename(name))
        for number in self.example.get("port"):
            self.replace[number] = str(free_port())
        for name in self.example.get("file"):
            path = os.path.join(self.folder, os.path.basename(name))
            with open(path, "wb") as f:
                f.write(bmp_file(LOGO))
            self.replace[name] = path
        for command in self.example.get("setup"):
            self.shell(command, check=True)

    def text(self, text):
        """The text with every name the stage stands in for replaced, in one pass (the longest
        name first where names overlap), so that nothing is replaced twice."""
        names = sorted(self.replace, key=len, reverse=True)
        pattern = "|".join(re.escape(n) if not n.isdigit() else rf"\b{n}\b" for n in names)
        return re.sub(pattern, lambda m: self.replace[m.group(0)], text)

    def shell(self, command, check=False):
        out = subprocess.run(["bash", "-o", "pipefail", "-c", self.text(command)], cwd=self.folder,
                             env=self.env, capture_output=True, text=True, timeout=LIMIT)
        if check and out.returncode != 0:
            raise AssertionError(f"{command!r} failed: {out.stdout}{out.stderr}")
        return out

    def stop(self):
        for process in self.emulators:
            if process.poll() is None:
                process.terminate()
            process.wait(timeout=LIMIT)
            process.stdout.close()
        self.emulators = []

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def _ready_wait(line):
    """The shell lines that wait until what a background line starts is ready for use."""
    link = re.search(r"--link\s+(\S+)", line)
    sock = re.search(r"--socket\s+(\S+)", line)
    tcp = re.search(r"--tcp\s+(?:127\.0\.0\.1:)?(\d+)", line)
    if link:
        test = f"[ -e {link.group(1)} ]"
    elif sock:
        test = f"[ -S {sock.group(1)} ]"
    elif tcp:
        test = f"(exec 3<>/dev/tcp/127.0.0.1/{tcp.group(1)}) 2>/dev/null"
    else:
        return ""
    # The program's own file or port appearing is the event waited for.
    return f"for _ in $(seq 3000); do {test} && break; sleep 0.01; done\n"


def sh_script(text):
    script = "trap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT\n"
    for line in text.splitlines():
        script += line + "\n"
        if re.search(r"&\s*(#.*)?$", line) and not line.rstrip().endswith("&&"):
            script += _ready_wait(line)
    return script


def c_program(example):
    if "int main(" in example.text:
        return example.text
    prelude = "\n".join("  " + p for p in example.get("prelude"))
    body = "\n".join("  " + line for line in example.text.splitlines())
    return ("#include <kq.h>\n#include <stdio.h>\n\nint main(void) {\n"
            f"{prelude}\n{body}\n  return 0;\n}}\n")


class DocExamplesTest(unittest.TestCase):
    def run_example(self, example, stage):
        language = example.language
        skip = example.first("skip")
        status = int(example.first("exit", "0"))
        if language == "sh":
            script = sh_script(stage.text(example.text))
            if skip is not None:
                out = subprocess.run(["bash", "-n", "-c", script], capture_output=True, text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                return
            until = example.first("until")
            if until is not None:
                self.run_until(stage, script, stage.text(until))
                return
            out = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=stage.folder,
                                 env=stage.env, capture_output=True, text=True, timeout=LIMIT)
            self.assertEqual(out.returncode, status, out.stdout + out.stderr)
        elif language == "c":
            source = os.path.join(stage.folder, "example.c")
            with open(source, "w") as f:
                f.write(stage.text(c_program(example)))
            binary = os.path.join(stage.folder, "example")
            out = subprocess.run(["cc", source, "-o", binary, f"-I{TOP}/include", f"-L{BUILD}",
                                  f"-Wl,-rpath,{BUILD}", "-lKQ"], capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            if skip is None:
                out = subprocess.run([binary], cwd=stage.folder, env=stage.env,
                                     capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)
        elif language == "python":
            code = stage.text(example.text)
            compile(code, example.name(), "exec")
            if skip is None:
                out = subprocess.run([sys.executable, "-c", code], cwd=stage.folder,
                                     env=stage.env, capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(out.returncode, status, out.stderr)
        elif language == "":
            command = example.first("output-of")
            if command is None:
                self.assertTrue(example.first("text") or skip,
                                "a block without a language needs output-of or text")
                return
            out = stage.shell(command)
            shown = [line for line in stage.text(example.text).splitlines()
                     if not line.startswith("$ ")]
            self.assertEqual((out.stdout + out.stderr).splitlines(), shown)
        else:
            self.assertIsNotNone(skip, f"no way to run a {language} block")
        stage.stop()  # the emulators write what they printed or showed when they stop
        for command in example.get("expect"):
            out = stage.shell(command)
            self.assertEqual(out.returncode, 0, f"{command}: {out.stdout}{out.stderr}")

    def run_until(self, stage, script, text):
        """Runs the block on a terminal, as a user would, until its output shows `text`."""
        master, slave = os.openpty()
        process = subprocess.Popen(["bash", "-c", script], cwd=stage.folder, env=stage.env,
                                   stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        seen = b""
        try:
            while text.encode() not in seen:
                ready, _, _ = select.select([master], [], [], LIMIT)
                try:
                    chunk = os.read(master, 4096) if ready else b""
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
            self.assertIn(text, seen.decode(errors="replace"))
        finally:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=LIMIT)
            os.close(master)

    def test_every_example_runs(self):
        for example in all_examples():
            with self.subTest(example=example.name()):
                stage = Stage(example)
                try:
                    stage.start()
                    self.run_example(example, stage)
                finally:
                    stage.close()


if __name__ == "__main__":
    unittest.main()
