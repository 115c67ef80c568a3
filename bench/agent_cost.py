#!/usr/bin/env python3
"""What the agent costs the host, measured from outside.

Starts the local stand-ins (a throwaway MariaDB, the fake API, a UDP
listener; testing/localrun), runs the agent binary against them with its
default options, and, in the same window, the plain `mariadb` command-line
client sending the reads the agent makes (bench/agent_cost_reads.txt) at the
same rates. Prints both processes' CPU per second and their ratio, the
agent's RSS and thread count (sampled through the window), CPU and context
switches per thread, what the RSS is made of, and a reads check: the
statements each of the two sent during the window, from the server's general
log, so a list that no longer matches the agent's collectors shows up.

  bench/agent_cost.py                    # 180 s window after 20 s warm-up
  bench/agent_cost.py --window 1800      # RSS over half an hour
  bench/agent_cost.py -- -show-slave 5   # options after -- go to the agent
  bench/agent_cost.py --baseline /tmp/before/bw-mysql-metrics
                                         # a second agent binary, same window

With --baseline a second agent (another build, e.g. of an older commit)
runs against the same server under its own monitoring account in the same
window, so a change is measured before and after under the same load.

Targets: CPU ratio <= 1.5, RSS <= 15 MiB. The machine's other load makes
both CPU figures noisy (scheduling, caches); compare runs made side by side.
Needs a build (BUILD, default build/; --no-build skips building).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READS_FILE = os.path.join(ROOT, "bench", "agent_cost_reads.txt")
# The agent's default comment tag, put before each of its statements.
COMMENT_TAG = "/*bwopts=sampleexplain*/ "
# The stand-ins' monitoring account and its grants (testing/localrun); the
# plain client and a baseline agent get accounts of their own with the same.
MONITOR_USER = "bw_monitor"
MONITOR_GRANTS = ["PROCESS, REPLICATION CLIENT, SELECT ON *.*", "SELECT ON performance_schema.*"]
BASELINE_USER = "bw_baseline"
PLAIN_USER = "bw_plain"
PLAIN_PASSWORD = "plain-client-only"
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def die(msg):
    print("agent_cost: " + msg, file=sys.stderr)
    sys.exit(1)


def read_list(path):
    """[(period seconds, statement)] from the reads file."""
    reads = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.match(r"(\d+)\s+(.+)$", line)
            if not m or int(m.group(1)) <= 0:
                die(f"{path}:{n}: expected 'PERIOD STATEMENT'")
            reads.append((int(m.group(1)), m.group(2).rstrip(";")))
    return reads


# --- /proc readings -------------------------------------------------------

def proc_cpu_ticks(pid):
    """utime + stime of the whole process (exited threads included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_table(pid):
    """{tid: (name, CPU ns, context switches)} of the live threads."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[int(tid)] = (name, ns, switches)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue  # the thread ended meanwhile
    return out


class CPUWatch:
    """CPU time of one process over the window. While its threads stay the
    same, the sum of their scheduler statistics (exact to the nanosecond);
    when threads start or end in the window, the clock ticks of
    /proc/PID/stat, which also hold the time of threads that ended but come
    in 10 ms steps. Threads are polled every second for the per-thread table."""

    def __init__(self, pid):
        self.pid = pid
        self.first = thread_table(pid)
        self.last = dict(self.first)
        self.ticks0 = proc_cpu_ticks(pid)

    def poll(self):
        self.last.update(thread_table(self.pid))

    def finish(self):
        self.final = thread_table(self.pid)
        self.last.update(self.final)
        self.ticks1 = proc_cpu_ticks(self.pid)

    def stable(self):
        return self.first.keys() == self.final.keys() == self.last.keys()

    def ns(self):
        if not self.stable():
            return self.tick_ns()
        return sum(ns - self.first[tid][1] for tid, (_, ns, _) in self.final.items())

    def tick_ns(self):
        return (self.ticks1 - self.ticks0) * 1_000_000_000 // TICK

    def method(self, secs):
        if self.stable():
            return "exact, same threads throughout"
        return f"clock ticks, +-{2000 / TICK / secs:.2f}: threads started or ended in the window"


def status_fields(pid):
    vals = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            vals[k] = v.strip()
    return vals


def kib(text):
    return int(text.split()[0])


def clear_referenced(pid):
    """Clears the pages' referenced bits, so the end of the window can tell
    which resident pages were used in it (the working set)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("1")
    except OSError:
        pass


def memory_parts(pid):
    """{kind of mapping: [RSS, referenced since clear_referenced, anonymous]}
    in KiB, from /proc/PID/smaps."""
    parts = {}
    cur = None
    fields = {"Rss:": 0, "Referenced:": 1, "Anonymous:": 2}
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                path = head[5] if len(head) > 5 else ""
                if path == "[heap]":
                    cur = "[heap] (the allocator's brk area)"
                elif path.startswith("[stack"):
                    cur = "main thread stack"
                elif path.startswith("["):
                    cur = "kernel (" + path.strip("[]") + ")"
                elif path:
                    cur = "file " + os.path.basename(path)
                elif (hi - lo) // 1024 in (8192, 8188):
                    cur = "thread stacks (8 MiB each, touched part)"
                else:
                    cur = "other anonymous (allocator mmaps, ...)"
                parts.setdefault(cur, [0, 0, 0])
            elif head and head[0] in fields and cur is not None:
                parts[cur][fields[head[0]]] += int(head[1])
    return parts


# --- the runs -------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="bw-agent-cost.")
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def admin(self, sql):
        """Runs SQL as the server's administrator; returns rows of text."""
        out = subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-B", "-N", "-e", sql],
                             check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines()]


def start_standins(run, build):
    standins = os.path.join(build, "testing", "localrun", "bw-local-standins")
    argv = [standins, "--discard", run.dir]
    if not run.args.activity:
        argv.insert(1, "--idle")
    out = open(os.path.join(run.dir, "standins.out"), "w+")
    err = open(os.path.join(run.dir, "standins.log"), "w")
    # A session of its own: a Ctrl-C at the terminal reaches only this script.
    p = run.start(argv, stdout=out, stderr=err, start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        out.seek(0)
        first = out.readline()
        if first.startswith("ready ") and first.endswith("\n"):
            _, api, udp, sock = first.split()
            run.api, run.udp, run.socket = api, udp, sock
            with open(os.path.join(run.dir, "credentials.json")) as f:
                run.creds = json.load(f)
            return
        if p.poll() is not None:
            die("the stand-ins ended; see " + err.name)
        time.sleep(0.1)
    die("the stand-ins did not come up")


class Agent:
    """One agent process under its own monitoring account."""

    def __init__(self, run, label, binary, user, extra):
        self.label, self.user = label, user
        folder = os.path.join(run.dir, label)
        os.makedirs(os.path.join(folder, "lock"))
        creds = dict(run.creds)
        if user != MONITOR_USER:
            password = user + "-only"
            run.admin(create_user(user, password))
            creds.update(user=user, **{"pass": password})
        with open(os.path.join(folder, "credentials.json"), "w") as f:
            json.dump(creds, f)
        os.chmod(os.path.join(folder, "credentials.json"), 0o600)
        argv = [binary, "-host-id", "1", "-api-token", "agent-cost-token", "-api-uri", run.api,
                "-aggr-uri", run.udp, "-credentials-file", os.path.join(folder, "credentials.json"),
                "-log-type", "file", "-log-dir", folder, "-lock-dir", os.path.join(folder, "lock")] + extra
        self.proc = run.start(argv, stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "agent.err"), "w"))


def create_user(user, password):
    """SQL making an account with the monitoring account's grants."""
    return (f"CREATE OR REPLACE USER '{user}'@'%' IDENTIFIED BY '{password}'; " +
            " ".join(f"GRANT {g} TO '{user}'@'%';" for g in MONITOR_GRANTS))


class PlainClient:
    """One `mariadb` process fed the reads on whole seconds."""

    def __init__(self, run, reads):
        run.admin(create_user(PLAIN_USER, PLAIN_PASSWORD))
        host, port = run.creds["host"], run.creds["port"]
        opts = os.path.join(run.dir, "plain-client.cnf")
        with open(opts, "w") as f:
            f.write(f"[client]\nuser={PLAIN_USER}\npassword={PLAIN_PASSWORD}\nhost={host}\nport={port}\n"
                    "protocol=TCP\n")
        os.chmod(opts, 0o600)
        self.reads = reads
        self.proc = run.start(["mariadb", f"--defaults-file={opts}", "--batch", "--skip-column-names",
                               "--comments", "--force"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(run.dir, "plain-client.err"), "w"), text=True)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.feed, daemon=True)
        self.thread.start()

    def feed(self):
        while not self.stopping.is_set():
            now = time.time()
            second = int(now) + 1
            if self.stopping.wait(second - now):
                return
            batch = "".join(f"{COMMENT_TAG}{sql};\n" for period, sql in self.reads if second % period == 0)
            if batch:
                try:
                    self.proc.stdin.write(batch)
                    self.proc.stdin.flush()
                except BrokenPipeError:
                    return

    def stop(self):
        self.stopping.set()
        self.thread.join()


def fold_ids(sql):
    """The statement with its lists of identifiers as "IN (?)": the
    processlist task asks about the connections it sees, whose numbers differ
    from run to run."""
    return re.sub(r"\bIN ?\(\d+(?:, ?\d+)*\)", "IN (?)", sql)


def general_log_on(run):
    run.admin("SET GLOBAL general_log = OFF; SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; "
              "SET GLOBAL general_log = ON")


def general_log_counts(run):
    """{user: {(command, statement): count}} over the window."""
    rows = run.admin("SET GLOBAL general_log = OFF; "
                     "SELECT user_host, command_type, REPLACE(REPLACE(CONVERT(argument USING utf8mb4), '\\n', ' '), "
                     "'\\t', ' ') FROM mysql.general_log")
    counts = {}
    for row in rows:
        if len(row) < 3:
            continue
        user = row[0].split("[", 1)[0]
        cmd, sql = row[1], row[2]
        if cmd in ("Query", "Execute"):
            sql = fold_ids(re.sub(r"^\s*/\*.*?\*/\s*", "", sql).rstrip(";").strip())
        counts.setdefault(user, {}).setdefault((cmd, sql), 0)
        counts[user][(cmd, sql)] += 1
    return counts


def snapshot(pid):
    st = status_fields(pid)
    return {"t": time.monotonic(), "rss": kib(st["VmRSS"]), "anon": kib(st["RssAnon"]),
            "file": kib(st["RssFile"]), "threads": int(st["Threads"])}


def report(args, reads, secs, agents, client, logs):
    c_ms = client.ns() / 1e6 / secs
    print(f"window: {secs:.0f} s, server {'with activity' if args.activity else 'idle'}, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"plain client CPU : {c_ms:6.2f} ms/s   ({client.method(secs)}; "
          f"{len(reads)} statements from {os.path.relpath(READS_FILE, ROOT)})")
    for a in agents:
        a_ms = a.cpu.ns() / 1e6 / secs
        last = a.samples[-1]
        rss = [s["rss"] for s in a.samples]
        minutes = (a.samples[-1]["t"] - a.samples[0]["t"]) / 60
        print(f"\n[{a.label}] {a.binary}")
        print(f"  agent CPU        : {a_ms:6.2f} ms/s   ({a.cpu.method(secs)})")
        print(f"  ratio            : {a_ms / c_ms:6.2f}   (target <= 1.5)" if c_ms > 0 else "  ratio: n/a")
        print(f"  agent RSS        : {last['rss'] / 1024:6.2f} MiB (anon {last['anon'] / 1024:.2f}, file "
              f"{last['file'] / 1024:.2f}); min {min(rss) / 1024:.2f} max {max(rss) / 1024:.2f}, "
              f"{(rss[-1] - rss[0]) / 1024:+.2f} MiB from first to last sample ({minutes:.0f} min)"
              "   (target <= 15 MiB)")
        print(f"  agent threads    : {last['threads']}")
        if len(a.samples) > 2:
            print("  RSS samples (MiB): " + " ".join(f"{s['rss'] / 1024:.2f}" for s in a.samples))

    for a in agents:
        print(f"\n[{a.label}] per thread: CPU ms/s, context switches/s")
        rows = []
        for tid, (name, ns, sw) in a.cpu.last.items():
            _, ns0, sw0 = a.cpu.first.get(tid, (name, 0, 0))
            when = [w for w, yes in (("started", tid not in a.cpu.first), ("ended", tid not in a.cpu.final)) if yes]
            rows.append((name, tid, (ns - ns0) / 1e6 / secs, (sw - sw0) / secs,
                         " and ".join(when) + " in the window" if when else ""))
        for name, tid, cpu, sw, note in sorted(rows, key=lambda r: (-r[2], -r[3], r[0])):
            print(f"  {name:<16} {tid:>8} {cpu:7.2f} {sw:7.1f}  {note}")

    for a in agents:
        print(f"\n[{a.label}] RSS by mapping (KiB; used: referenced in the window; anon: not backed by a file)")
        print(f"  {'RSS':>7} {'used':>7} {'anon':>7}")
        total = [sum(v[i] for v in a.parts.values()) for i in range(3)]
        for k, v in sorted(a.parts.items(), key=lambda kv: -kv[1][0])[:16]:
            print(f"  {v[0]:7d} {v[1]:7d} {v[2]:7d}  {k}")
        print(f"  {total[0]:7d} {total[1]:7d} {total[2]:7d}  all")

    print("\nreads check (general log over the window; statements per minute):")
    plain = logs.get(PLAIN_USER, {})
    listed = {fold_ids(sql) for _, sql in reads}
    mismatch = False
    for a in agents:
        seen = logs.get(a.user, {})
        print(f"  [{a.label}]")
        for cmd, sql in sorted(set(seen) | set(plain)):
            n, p = seen.get((cmd, sql), 0), plain.get((cmd, sql), 0)
            # Whole-second schedules may differ by one read at each end.
            flag = ""
            if abs(n - p) > 2 or (cmd in ("Query", "Execute") and sql not in listed and n > 0):
                flag = "  <- differs"
                mismatch = True
            print(f"  agent {n * 60 / secs:7.1f}  client {p * 60 / secs:7.1f}  {cmd:<8} {sql[:100]}{flag}")
    if mismatch:
        print("  the list does not match what the agent reads: see " + os.path.relpath(READS_FILE, ROOT))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--window", type=float, default=180, help="measured seconds (default 180)")
    ap.add_argument("--warmup", type=float, default=20, help="seconds before the window (default 20)")
    ap.add_argument("--samples", type=int, default=0, help="RSS samples over the window (default: one a minute)")
    ap.add_argument("--activity", action="store_true", help="a little steady load on the server")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs)")
    ap.add_argument("--agent", help="agent binary (default: the build's)")
    ap.add_argument("--baseline", help="a second agent binary measured in the same window")
    ap.add_argument("agent_args", nargs="*", help="options for the agent, after --")
    args = ap.parse_args()
    build = os.path.join(ROOT, os.environ.get("BUILD", "build"))
    if not args.no_build:
        subprocess.run(["cmake", "--build", build, "-j", os.environ.get("JOBS", "3"), "--target",
                        "bw-mysql-metrics", "bw-local-standins"], check=True, stdout=subprocess.DEVNULL)
    reads = read_list(READS_FILE)

    run = Run(args)
    try:
        start_standins(run, build)
        agents = [Agent(run, "agent", args.agent or os.path.join(build, "bw-mysql-metrics", "bw-mysql-metrics"),
                        MONITOR_USER, args.agent_args)]
        if args.baseline:
            agents.append(Agent(run, "baseline", args.baseline, BASELINE_USER, args.agent_args))
        client = PlainClient(run, reads)
        time.sleep(args.warmup)
        for p, what in [(a.proc, a.label) for a in agents] + [(client.proc, "plain client")]:
            if p.poll() is not None:
                die(f"the {what} ended (status {p.returncode}); see {run.dir}")
        general_log_on(run)
        t0 = time.monotonic()
        client_cpu = CPUWatch(client.proc.pid)
        for a in agents:
            a.binary = a.proc.args[0]
            a.cpu = CPUWatch(a.proc.pid)
            clear_referenced(a.proc.pid)
            a.samples = [snapshot(a.proc.pid)]
        n = args.samples or max(2, int(args.window // 60) + 1)
        while (elapsed := time.monotonic() - t0) < args.window:
            time.sleep(min(1.0, args.window - elapsed))
            client_cpu.poll()
            due = time.monotonic() - t0 >= args.window * len(agents[0].samples) / (n - 1) - 0.5
            for a in agents:
                a.cpu.poll()
                if due:
                    a.samples.append(snapshot(a.proc.pid))
        client_cpu.finish()
        secs = time.monotonic() - t0
        for a in agents:
            a.cpu.finish()
            if len(a.samples) < n:
                a.samples.append(snapshot(a.proc.pid))
            a.parts = memory_parts(a.proc.pid)
        logs = general_log_counts(run)
        client.stop()
        report(args, reads, secs, agents, client_cpu, logs)
    finally:
        run.stop_all()
        if args.keep:
            print("\nfiles kept in " + run.dir)
        else:
            shutil.rmtree(run.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
