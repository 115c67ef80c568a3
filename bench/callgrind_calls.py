#!/usr/bin/env python3
"""Instructions and cache misses per call of a benchmark's step, under callgrind.

Wall-clock benchmark figures swing with whatever else the machine runs;
instruction counts and simulated cache misses do not. This runs a benchmark
binary under valgrind's callgrind (cache and branch simulation on),
collecting only inside the named step functions, and prints for each step
how often it was called and its inclusive cost per call: instructions (Ir),
level-1 data misses (D1mr + D1mw), last-level data misses (DLmr + DLmw) and
mispredicted branches (Bcm + Bim); a mispredicted branch costs about as much
as fifteen instructions, so a change can add instructions and still save
time. With
--parts, the inclusive cost of functions called within the steps, per call
of the first step, shows where a step's cost goes.

  bench/callgrind_calls.py build/bench/bench_query_analysis ingestOne \\
      --filter BM_IngestMetricsAndSampling/iterations --parts Stream::flush

A step is a function of the benchmark's own that nothing else calls (e.g.
a [[gnu::noinline]] helper in the timed loop), so set-up work does not mix
in; a benchmark with a fixed iteration count (->Iterations(n)) measures the
same work on every run. Needs valgrind. A run takes about 50 times as long
as the benchmark itself.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile


def parse(path, wanted):
    """{function name: [calls, {event: inclusive cost}]} for call records
    whose callee's name contains one of the wanted texts."""
    names = {}
    events = []
    positions = 1
    totals = {}
    callee = None
    pending = None  # calls count of the call record whose cost line comes next
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("positions:"):
                positions = len(line.split()[1:])
            elif line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?$", line)
                if m:
                    if m.group(2) is not None:
                        names[m.group(1)] = m.group(2)
                    callee = names.get(m.group(1), "")
                else:
                    callee = line[4:]
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?$", line)
                if m and m.group(2) is not None:
                    names[m.group(1)] = m.group(2)
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0])
            elif pending is not None:
                costs = [int(x) for x in line.split()[positions:]]
                if callee and any(w in callee for w in wanted):
                    entry = totals.setdefault(callee, [0, dict.fromkeys(events, 0)])
                    entry[0] += pending
                    for e, c in zip(events, costs):
                        entry[1][e] += c
                pending = None
    return totals


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("functions", nargs="+", help="texts contained in the steps' function names")
    ap.add_argument("--parts", nargs="*", default=[], help="functions within the steps to break the cost down by")
    ap.add_argument("--filter", default="", help="--benchmark_filter for the binary")
    ap.add_argument("--min-time", default="0.1", help="--benchmark_min_time for the binary")
    ap.add_argument("--keep", action="store_true", help="keep the callgrind output file")
    args = ap.parse_args()

    fd, out = tempfile.mkstemp(prefix="callgrind.", suffix=".out")
    os.close(fd)
    cmd = ["valgrind", "--tool=callgrind", "--cache-sim=yes", "--branch-sim=yes", f"--callgrind-out-file={out}"]
    cmd += [f"--toggle-collect=*{f}*" for f in args.functions]
    cmd += [args.binary, f"--benchmark_min_time={args.min_time}"]
    if args.filter:
        cmd.append(f"--benchmark_filter={args.filter}")
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr[-4000:])
        sys.exit(r.returncode)
    sys.stdout.write(r.stdout)
    totals = parse(out, args.functions)
    parts = parse(out, args.parts) if args.parts else {}
    if args.keep:
        print("callgrind output: " + out)
    else:
        os.remove(out)
    if not totals:
        sys.exit("no calls of " + ", ".join(args.functions))
    print(f"\n{'calls':>10} {'Ir/call':>12} {'D1 miss/call':>13} {'LL miss/call':>13} {'mispred/call':>13}  function")
    for name, (calls, c) in sorted(totals.items(), key=lambda kv: -kv[1][1].get("Ir", 0)):
        d1 = c.get("D1mr", 0) + c.get("D1mw", 0)
        ll = c.get("DLmr", 0) + c.get("DLmw", 0)
        bm = c.get("Bcm", 0) + c.get("Bim", 0)
        print(f"{calls:>10} {c.get('Ir', 0) / calls:>12.1f} {d1 / calls:>13.2f} {ll / calls:>13.3f} {bm / calls:>13.2f}"
              f"  {name[:90]}")
    if parts:
        unit = next(calls for name, (calls, _) in totals.items() if args.functions[0] in name)
        print(f"\nper call of {args.functions[0]}:")
        print(f"{'Ir':>12} {'D1 miss':>9} {'LL miss':>9} {'mispred':>9}  function (inclusive)")
        for name, (_, c) in sorted(parts.items(), key=lambda kv: -kv[1][1].get("Ir", 0)):
            d1 = c.get("D1mr", 0) + c.get("D1mw", 0)
            ll = c.get("DLmr", 0) + c.get("DLmw", 0)
            bm = c.get("Bcm", 0) + c.get("Bim", 0)
            print(f"{c.get('Ir', 0) / unit:>12.1f} {d1 / unit:>9.2f} {ll / unit:>9.3f} {bm / unit:>9.2f}  {name[:90]}")


if __name__ == "__main__":
    main()
