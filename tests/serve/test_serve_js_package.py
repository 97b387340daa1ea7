"""bindings/js as a web POS project gets it: `npm install` from the tree, then the client used
from Node (whose fetch is a browser's) against kq-serve and an emulated printer: a job that
prints, and a refused one that throws KQError with the service's status and message."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from serve_support import BOUND, ROOT, Emulator, Serve, wait_until

SCRIPT = """
import { KQ, KQError } from "kq-serve-client";
const [base, token] = process.argv.slice(1);
const kq = await KQ.connect(base, token);
const job = await kq.device("receipt").job([["KQ3Prn", "from node", 1]]);
let refused = null;
try {
  await kq.device("receipt").job([["KQ71Prn", "not a kq3 call", 1]]);
} catch (e) {
  refused = [e instanceof KQError, e.status, e.message];
}
const later = await kq.jobState(job.job);
console.log(JSON.stringify({ devices: kq.list.map((d) => d.name), job, later, refused }));
"""


@unittest.skipUnless(shutil.which("node") and shutil.which("npm"), "node and npm are needed")
class JsPackageTest(unittest.TestCase):
    def test_installed_client_prints_and_reports_refusals(self):
        folder = tempfile.mkdtemp(prefix="kq-serve-js-")
        self.addCleanup(shutil.rmtree, folder, True)
        printer = Emulator("kq3", folder)
        self.addCleanup(printer.stop)
        serve = Serve(folder, ["--device", "receipt=COM2,kq3", "--map", f"COM2={printer.link}"])
        self.addCleanup(serve.stop)
        project = os.path.join(folder, "pos")
        os.makedirs(project)
        install = subprocess.run(
            ["npm", "install", "--offline", "--no-audit", "--no-fund", "--prefix", project,
             os.path.join(ROOT, "bindings", "js")],
            capture_output=True, text=True, timeout=BOUND * 4,
            env=dict(os.environ, npm_config_cache=os.path.join(folder, "npm-cache")))
        self.assertEqual(install.returncode, 0, install.stderr)
        run = subprocess.run(["node", "--input-type=module", "-e", SCRIPT, serve.origin, serve.token],
                             cwd=project, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = json.loads(run.stdout)
        self.assertEqual(out["devices"], ["receipt"])
        self.assertEqual((out["job"]["state"], out["job"]["results"]), ("done", [9]))
        self.assertEqual(out["later"]["state"], "done")
        self.assertEqual(out["refused"][:2], [True, 409])
        self.assertIn("KQ71Prn is not a function of a kq3 device", out["refused"][2])
        wait_until(lambda: printer.recorded() == b"from node\n", what="the job's bytes")


if __name__ == "__main__":
    unittest.main()
