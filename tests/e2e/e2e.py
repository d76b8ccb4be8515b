#!/usr/bin/python3
"""Runs the vizive-zezo binary, unmodified, inside a sandbox of namespaces.

  e2e.py list                                        the scenario names, one a line
  e2e.py scenario NAME --binary B --simulator S [--refusal-shim L] [--sanitized]
                [--thread-sanitized]                 one end-to-end scenario (CTest runs each); L
                                                     is the library preloaded by the scenarios
                                                     that refuse system calls; --sanitized says
                                                     that B is an ASan+UBSan build,
                                                     --thread-sanitized a ThreadSanitizer build
  e2e.py demo --binary B --simulator S [--devices N] the service with N simulated devices, its log
                                                     on this terminal until Ctrl-C
  e2e.py measure --binary B --simulator S [--runs N] plug-to-provisioned latency, idle RSS, threads
                                                     and CPU time

Everything but `list` needs root: the script re-executes itself inside fresh mount, network and
PID namespaces, and all it creates goes away with them.
"""

import argparse
import os
import sys

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sandbox  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list")
    scenario = commands.add_parser("scenario")
    scenario.add_argument("name")
    demo = commands.add_parser("demo")
    demo.add_argument("--devices", type=int, default=2)
    measure = commands.add_parser("measure")
    measure.add_argument("--runs", type=int, default=20)
    measure.add_argument("--idle-seconds", type=float, default=10.0)
    for sub in (scenario, demo, measure):
        sub.add_argument("--binary", required=True)
        sub.add_argument("--simulator", required=True)
    scenario.add_argument("--refusal-shim")
    scenario.add_argument("--sanitized", action="store_true")
    scenario.add_argument("--thread-sanitized", action="store_true")
    args = parser.parse_args()

    import scenarios
    if args.command == "list":
        print("\n".join(scenarios.SCENARIOS))
        return 0
    if args.command == "scenario" and args.name not in scenarios.SCENARIOS:
        parser.error(f"unknown scenario {args.name!r}; known: {', '.join(scenarios.SCENARIOS)}")
    for path in (args.binary, args.simulator):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable")
    args.binary = os.path.abspath(args.binary)
    args.simulator = os.path.abspath(args.simulator)
    shim = getattr(args, "refusal_shim", None)
    if shim is not None:
        if not os.path.isfile(shim):
            parser.error(f"{shim} is not a file")
        args.refusal_shim = os.path.abspath(shim)

    sandbox.enter([os.path.abspath(__file__), *sys.argv[1:]])

    if args.command == "scenario":
        return scenarios.run_scenario(args.name, args.binary, args.simulator, args.refusal_shim,
                                      args.sanitized, args.thread_sanitized)
    if args.command == "demo":
        import demo as demo_mode
        return demo_mode.run(args.binary, args.simulator, args.devices)
    import measure as measure_mode
    return measure_mode.run(args.binary, args.simulator, args.runs, args.idle_seconds)


if __name__ == "__main__":
    sys.exit(main())
