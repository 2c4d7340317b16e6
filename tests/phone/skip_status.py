#!/usr/bin/env python3
"""A skip raised in any scenario module ends as the skip status.

phone/scenarios.py runs as a script (CTest runs it so): it is loaded under
another name than the "scenarios" a module might import. Here it is loaded
the same way (a fresh namespace, not "scenarios"), and each module of its
registry gets a scenario that raises Skip from its own namespace, as one of
its scenarios would. main() must end each with 77, never with a traceback
and 1; a scenario that fails or passes must still give 1 and 0.
"""

import contextlib
import io
import os
import runpy
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "phone", "scenarios.py")

PROBES = {
    # The module's own Skip where it has one, else the harness's.
    "skip": ("def scenario_probe_skip(ctx):\n"
             "    raise globals().get('Skip', __import__('harness').Skip)('probe from ' + __name__)\n"),
    # What a module that takes Skip from scenarios.py gets: the same class.
    "import": ("def scenario_probe_import(ctx):\n"
               "    from scenarios import Skip as ScenariosSkip\n"
               "    raise ScenariosSkip('probe from ' + __name__)\n"),
    "tool": "def scenario_probe_tool(ctx):\n    ctx.tool('no-such-host-tool')\n",
    "fail": "def scenario_probe_fail(ctx):\n    __import__('harness').check(False, 'probe failure')\n",
    "pass": "def scenario_probe_pass(ctx):\n    pass\n",
}
WANT = {"skip": 77, "import": 77, "tool": 77, "fail": 1, "pass": 0}


def main():
    namespace = runpy.run_path(SCRIPT, run_name="__scenarios_under_test__")
    scenarios_main = namespace["main"]
    registry = namespace["SCENARIOS"]
    modules = namespace["MODULES"]
    globals_of = [scenarios_main.__globals__ if m.__name__ == "__scenarios_under_test__" else vars(m)
                  for m in modules]
    failures = []
    with tempfile.TemporaryDirectory() as out:
        for space in globals_of:
            name = space["__name__"]
            for kind, code in PROBES.items():
                if kind in ("tool", "pass") and space is not globals_of[0]:
                    continue          # raised or passed in the harness: once is enough
                before = set(space)
                try:
                    exec(code, space)
                except Exception as e:
                    failures.append("%s: cannot define the probe: %s" % (name, e))
                    continue
                fn = space["scenario_probe_" + kind]
                registry["probe_" + kind] = fn
                sys.argv = ["scenarios.py", "--build", out, "--out", out, "--cache", out, "probe_" + kind]
                captured = io.StringIO()
                with contextlib.redirect_stdout(captured), contextlib.redirect_stderr(captured):
                    status = scenarios_main()
                print("%-28s %-5s status %s" % (name, kind, status))
                if status != WANT[kind]:
                    failures.append("%s: a %s probe ended with %s, not %s:\n%s"
                                    % (name, kind, status, WANT[kind], captured.getvalue()))
                del registry["probe_" + kind]
                for added in set(space) - before:
                    del space[added]
    if len(globals_of) < 4:
        failures.append("only %d scenario modules in the registry" % len(globals_of))
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
