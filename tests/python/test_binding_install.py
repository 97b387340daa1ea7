"""The binding as a user installs it: `pip install bindings/python` into a folder of its own, the
library where `cmake --install` put it, found through pkg-config without KQ_LIBRARY; in a source tree, its
own build folder first; no header needed at all, the table of functions built into the package;
and one ImportError that says what was looked for when nothing is found."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.abspath(os.environ.get("KQ_LIBRARY") or
                                        os.path.join(ROOT, "build", "libKQ.so.1")))
PROBE = ("import kq; print(kq.library_path); print(kq.KQ9Sta.__doc__.splitlines()[2]); "
         "print(kq.KQ9Sta.__doc__.splitlines()[-1])")


def installed_system_wide():
    return any(os.path.exists(p) for p in glob.glob("/usr/lib/*/libKQ.so.1") +
               ["/usr/lib/libKQ.so.1", "/usr/local/lib/libKQ.so.1"])


@unittest.skipIf(shutil.which("cmake") is None or not os.path.isfile(
    os.path.join(BUILD, "cmake_install.cmake")), "needs cmake and the build tree")
class BindingInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.folder.name, "prefix")
        cls.site = os.path.join(cls.folder.name, "site")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       capture_output=True, timeout=120)
        pip = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index",
                              "--no-build-isolation", "--quiet", "--target", cls.site,
                              os.path.join(ROOT, "bindings", "python")],
                             capture_output=True, text=True, timeout=120)
        if pip.returncode != 0:  # no pip: the package is two files
            shutil.copytree(os.path.join(ROOT, "bindings", "python", "kq"),
                            os.path.join(cls.site, "kq"))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def python(self, **env):
        clean = {k: v for k, v in os.environ.items()
                 if k not in ("KQ_LIBRARY", "KQ_HEADER", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH")}
        clean["PYTHONPATH"] = self.site
        clean.update(env)
        return subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                              env=clean, cwd=self.folder.name, timeout=60)

    def test_the_installed_binding_needs_no_header(self):
        self.assertTrue(os.path.isfile(os.path.join(self.site, "kq", "_table.py")))
        empty = os.path.join(self.folder.name, "no-pkgconfig")
        os.makedirs(empty, exist_ok=True)
        out = self.python(KQ_LIBRARY=os.path.join(BUILD, "libKQ.so.1"), PKG_CONFIG_LIBDIR=empty)
        self.assertEqual(out.returncode, 0, out.stderr)
        _, doc, rule = out.stdout.splitlines()
        self.assertIn("status byte", doc)
        self.assertEqual(rule, "Succeeds when the result is 0; fails when it is any other value.")

    def test_pkg_config_leads_to_the_installed_library(self):
        pc = glob.glob(os.path.join(self.prefix, "**", "pkgconfig", "kq.pc"), recursive=True)
        self.assertEqual(len(pc), 1)
        out = self.python(PKG_CONFIG_PATH=os.path.dirname(pc[0]))
        self.assertEqual(out.returncode, 0, out.stderr)
        path, doc, _ = out.stdout.splitlines()
        self.assertTrue(path.startswith(self.prefix), path)
        self.assertTrue(os.path.samefile(path, glob.glob(
            os.path.join(self.prefix, "**", "libKQ.so.1"), recursive=True)[0]))
        self.assertIn("status byte", doc)

    def test_in_a_source_tree_its_build_folder_comes_first(self):
        # A source tree of its own: the package, the API files and build/ with the library, and
        # the installed prefix's pkg-config file in reach as well.
        tree = os.path.join(self.folder.name, "tree")
        shutil.copytree(os.path.join(ROOT, "bindings", "python", "kq"),
                        os.path.join(tree, "bindings", "python", "kq"),
                        ignore=shutil.ignore_patterns("_table.py", "__pycache__"))
        for part in (("include", "kq.h"), ("exports", "exports.txt"),
                     ("exports", "results.txt")):
            os.makedirs(os.path.join(tree, part[0]), exist_ok=True)
            shutil.copy(os.path.join(ROOT, *part), os.path.join(tree, *part))
        os.makedirs(os.path.join(tree, "build"))
        library = os.path.join(tree, "build", "libKQ.so.1")
        shutil.copy(os.path.join(BUILD, "libKQ.so.1"), library)
        pc = glob.glob(os.path.join(self.prefix, "**", "pkgconfig", "kq.pc"), recursive=True)
        out = self.python(PYTHONPATH=os.path.join(tree, "bindings", "python"),
                          PKG_CONFIG_PATH=os.path.dirname(pc[0]))
        self.assertEqual(out.returncode, 0, out.stderr)
        path, doc, _ = out.stdout.splitlines()
        self.assertEqual(path, library)
        self.assertIn("status byte", doc)

    @unittest.skipIf(installed_system_wide(), "a libKQ.so.1 is installed on this machine")
    def test_nothing_found_is_one_import_error_saying_where_it_looked(self):
        empty = os.path.join(self.folder.name, "no-pkgconfig")
        os.makedirs(empty, exist_ok=True)
        out = self.python(PKG_CONFIG_LIBDIR=empty)
        self.assertEqual(out.returncode, 1)
        last = out.stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("ImportError: kq: cannot find libKQ.so.1 (looked in "),
                        out.stderr)
        self.assertIn("/usr/lib", last)
        self.assertIn("set KQ_LIBRARY", last)
        self.assertNotIn("OSError", out.stderr)


if __name__ == "__main__":
    unittest.main()
