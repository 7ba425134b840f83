#!/usr/bin/env python3
"""The floor check on small trees: each case writes a few files and expects the check to pass, or to name
the include that breaks a floor."""

import importlib.util
import io
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_floors.py"
spec = importlib.util.spec_from_file_location("check_floors", SCRIPT)
check_floors = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_floors)

# A tree that keeps to its floors: the base of each case.
CLEAN = {
    "peim/pi/PiTypes.h": "",
    "peim/support/Bytes.h": '#include "pi/PiTypes.h"\n',
    "peim/frame/Entry.cpp": '#include "support/Bytes.h"\n#include "generated/BuildSettings.h"\n',
    "sim/machine/Machine.h": '#include "pi/PiTypes.h"\n',
    "sim/machine/Machine.cpp": '#include "machine/Machine.h"\n#include "Local.h"\n',
    "sim/devices/Timer.cpp": '#include "machine/Machine.h"\n',
    "sim/foundation/Foundation.h": '#include "machine/Machine.h"\n',
    "sim/modules/Pcd.cpp": '#include "devices/Timer.h"\n#include "foundation/Foundation.h"\n',
    "sim/boot/Boot.cpp": '#include "modules/Pcd.h"\n#include "frame/Entry.h"\n',
}

CASES = [
    # (what, files changed or added, the problem's text or None when the tree passes)
    ("a clean tree passes", {}, None),
    ("the ground includes a floor above", {"sim/machine/Machine.cpp": '#include "foundation/Foundation.h"\n'},
     'sim/machine/Machine.cpp:1: includes "foundation/Foundation.h"'),
    ("a device includes the foundation beside it", {"sim/devices/Timer.cpp": '\n#include "foundation/Foundation.h"\n'},
     'sim/devices/Timer.cpp:2: includes "foundation/Foundation.h"'),
    ("a device includes a module", {"sim/devices/Timer.cpp": '#include "modules/Pcd.h"\n'},
     'sim/devices/Timer.cpp:1: includes "modules/Pcd.h"'),
    ("the simulator includes the tools", {"sim/boot/Boot.cpp": '#include "peisim/Commands.h"\n'},
     'sim/boot/Boot.cpp:1: includes "peisim/Commands.h", which is of no floor'),
    ("the module includes the simulator", {"peim/frame/Entry.cpp": '#include "machine/Machine.h"\n'},
     'peim/frame/Entry.cpp:1: includes "machine/Machine.h", which is of no floor'),
    ("the module's support includes the services", {"peim/support/Bytes.h": '#include "services/Hob.h"\n'},
     'peim/support/Bytes.h:1: includes "services/Hob.h"'),
    ("a folder without a floor", {"sim/extras/Thing.cpp": ""}, "folder 'extras/' has no floor"),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        out = io.StringIO()
        with redirect_stdout(out), redirect_stderr(io.StringIO()):
            status = check_floors.main(["check_floors.py", root])
        return status, out.getvalue()


class CheckFloors(unittest.TestCase):
    def test_cases(self):
        for what, changes, problem in CASES:
            with self.subTest(what):
                status, out = run_check({**CLEAN, **changes})
                if problem is None:
                    self.assertEqual((status, out), (0, ""))
                else:
                    self.assertEqual(status, 1)
                    self.assertIn(problem, out)

    def test_subsystems_include_each_other_but_not_around_a_cycle(self):
        # The module's subsystems may include each other: one way passes, both ways is a cycle.
        one_way = {**CLEAN, "peim/processor/Id.h": "", "peim/policy/Record.h": '#include "processor/Id.h"\n',
                   "peim/security/Tpm.h": '#include "policy/Record.h"\n'}
        self.assertEqual(run_check(one_way), (0, ""))
        status, out = run_check({**one_way, "peim/processor/Id.h": '#include "security/Tpm.h"\n'})
        self.assertEqual(status, 1)
        self.assertEqual(out, "peim/: the folders include each other in a cycle: "
                              "policy -> processor -> security -> policy\n")


if __name__ == "__main__":
    unittest.main()
