#!/usr/bin/env python3
"""What the agent makes of an application's slow log, from what it sends.

Starts the local stand-ins (testing/localrun: a throwaway MariaDB, the fake
API, a UDP listener), turns the server's slow log on as the integration tests
have it (long_query_time=0, log_slow_verbosity=query_plan,innodb) into a file
of its own, and sends 2,000 statements of a small CRM application over three
connections, interleaved, each with the comment tag /* app=crm,route=R */.
Of them, 359 hold a name with a backslash-escaped quote ('O\\'Brien') and 20
fail on an unescaped one ('O'Brien'). Only these statements reach the log:
the set-up runs before it is on, and the agent's own reads after
long_query_time is raised again (the agent warns of that with a "Slow Log
Unavailable" event, and reads the file all the same). Then the agent binary
reads the log once (-slow-log-source local) and ends; the table compares what
was sent with what the agent reported:

  - entries counted: the sum of the per-query families' executions
    (host.queries.<c|e|f|p|q>.<id>.tput), beside host.totals.queries.tput;
  - entries with a route tag: the tag families, per route
    (host.queries.tagged.app.crm_route_<R>.tput with the default
    -tag-delimiters);
  - samples: how many the API received, and how many of the SELECTs among
    them came with their text whole (exactly the statement sent).

  bench/slowlog_workload.py build/bw-mysql-metrics/bw-mysql-metrics \\
      build/testing/localrun/bw-local-standins
  bench/slowlog_workload.py AGENT STANDINS --seed 7 --spread 0 --keep

The statements, their routes and connections follow --seed, so two agent
builds read the same workload. The tag-rate guard would drop the tag
families of every second with ten or more tagged statements (the agent runs
far shorter than its detector needs to prime), so the agent gets
-max-avg-digest-rate 5000: the tag counts then show the parser's work alone.
Uses python3's standard library, the `mariadb` client for the set-up, and a
minimal client of the server's protocol for the application's statements
(the command-line client would split a statement with an unescaped quote
differently from the server).
"""

import argparse
import base64
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROUTES = ["create", "note", "search", "move", "show"]
STATEMENTS = 2000
ESCAPED = 359
FAILING = 20
CONNECTIONS = 3
APP_USER, APP_PASSWORD = "crm_app", "crm-app-local"
ADMIN_USER, ADMIN_PASSWORD = "crm_bench_admin", "crm-bench-admin-local"
PLAIN_NAMES = ["Smith", "Jones", "Garcia", "Miller", "Novak", "Okafor", "Larsen", "Moreau"]
ESCAPED_NAMES = ["O\\'Brien", "D\\'Angelo", "O\\'Neil", "L\\'Estrange"]
UNESCAPED_NAME = "O'Brien"
AGENT_OPTIONS = ["-sample-min-family-time", "0", "-sample-interval", "1", "-max-avg-digest-rate", "5000"]
QUERY_FAMILY = re.compile(r"^host\.queries\.[cefpq]\.[0-9a-f]{16}\.tput$")
# With the default -tag-delimiters ("= ": pairs apart by blanks) the comment
# is one tag, app = "crm,route=R", whose value becomes crm_route_R in the
# name; with "=," it is two, and route=R has a family of its own.
ROUTE_FAMILY = re.compile(r"^host\.queries\.tagged\.(?:app\.crm_route_|route\.)([^.]+)\.tput$")
TAG_FAMILY = re.compile(r"^host\.queries\.tagged\.[^.]+\.[^.]+\.tput$")


def die(msg):
    print("slowlog_workload: " + msg, file=sys.stderr)
    sys.exit(1)


# --- a minimal client of the MariaDB protocol ------------------------------

class ServerError(Exception):
    def __init__(self, code, message):
        super().__init__(f"{code}: {message}")
        self.code = code


def native_password(password, scramble):
    """mysql_native_password's answer to the server's scramble."""
    if not password:
        return b""
    one = hashlib.sha1(password.encode()).digest()
    two = hashlib.sha1(one).digest()
    three = hashlib.sha1(scramble + two).digest()
    return bytes(a ^ b for a, b in zip(one, three))


class Conn:
    """One connection over TCP; statements are sent as they are written
    (COM_QUERY), one at a time."""

    def __init__(self, host, port, user, password, db=""):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.seq = 0
        greeting = self._read()
        if greeting[0] == 0xFF:
            raise self._error(greeting)
        at = greeting.index(b"\0", 1) + 1 + 4  # version, connection id
        scramble = greeting[at:at + 8]
        at += 8 + 1 + 2 + 1 + 2 + 2  # filler, capabilities, charset, status, more capabilities
        auth_len = greeting[at]
        at += 1 + 10
        rest = max(13, auth_len - 8)
        scramble += greeting[at:at + rest - 1]
        # LONG_PASSWORD, CONNECT_WITH_DB, PROTOCOL_41, TRANSACTIONS,
        # SECURE_CONNECTION, PLUGIN_AUTH.
        flags = 0x1 | 0x200 | 0x2000 | 0x8000 | 0x80000 | (0x8 if db else 0)
        token = native_password(password, scramble)
        body = struct.pack("<IIB23x", flags, 1 << 24, 45) + user.encode() + b"\0"
        body += bytes([len(token)]) + token
        if db:
            body += db.encode() + b"\0"
        body += b"mysql_native_password\0"
        self._write(body)
        reply = self._read()
        if reply[0] == 0xFE:  # the server asks for another method
            plugin, _, data = reply[1:].partition(b"\0")
            if plugin != b"mysql_native_password":
                raise ServerError(0, "authentication method " + plugin.decode())
            self._write(native_password(password, data.rstrip(b"\0")))
            reply = self._read()
        if reply[0] == 0xFF:
            raise self._error(reply)

    def _read(self):
        head = self._recv(4)
        n = head[0] | head[1] << 8 | head[2] << 16
        self.seq = (head[3] + 1) & 0xFF
        return self._recv(n)

    def _recv(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ServerError(0, "connection closed")
            buf += chunk
        return buf

    def _write(self, payload):
        self.sock.sendall(struct.pack("<I", len(payload))[:3] + bytes([self.seq]) + payload)
        self.seq = (self.seq + 1) & 0xFF

    @staticmethod
    def _error(pkt):
        code = struct.unpack("<H", pkt[1:3])[0]
        msg = pkt[3:]
        if msg[:1] == b"#":
            msg = msg[6:]
        return ServerError(code, msg.decode(errors="replace"))

    def query(self, sql):
        """Runs one statement; the result rows are read and dropped. Raises
        ServerError when the server refuses it."""
        self.seq = 0
        self._write(b"\x03" + sql.encode())
        first = self._read()
        if first[0] == 0xFF:
            raise self._error(first)
        if first[0] == 0x00:
            return
        eofs = 0
        while eofs < 2:  # column definitions, then rows
            pkt = self._read()
            if pkt[0] == 0xFF:
                raise self._error(pkt)
            if pkt[0] == 0xFE and len(pkt) < 9:
                eofs += 1

    def close(self):
        try:
            self.seq = 0
            self._write(b"\x01")  # COM_QUIT
        except OSError:
            pass
        self.sock.close()


# --- the workload ----------------------------------------------------------

def statement(rng, route, name):
    """One statement of the route, its literals drawn from rng."""
    cid = rng.randrange(1, 200)
    if route == "create":
        body = f"INSERT INTO contacts (name, note, stage) VALUES ('{name}', 'lead {rng.randrange(10000)}', 1)"
    elif route == "note":
        body = f"UPDATE contacts SET note = 'called {name}' WHERE id = {cid}"
    elif route == "search":
        body = f"SELECT id, name, stage FROM contacts WHERE name = '{name}' ORDER BY id LIMIT 10"
    elif route == "move":
        body = f"UPDATE contacts SET stage = {rng.randrange(1, 6)} WHERE id = {cid} AND name <> '{name}'"
    else:
        body = f"SELECT '{name}' AS name, id, note, stage FROM contacts WHERE id = {cid}"
    return f"/* app=crm,route={route} */ {body}"


def make_workload(seed):
    """[(connection, route, kind, sql)], kind one of plain, escaped, failing."""
    rng = random.Random(seed)
    special = rng.sample(range(STATEMENTS), ESCAPED + FAILING)
    kinds = dict.fromkeys(special[:ESCAPED], "escaped")
    kinds.update(dict.fromkeys(special[ESCAPED:], "failing"))
    out = []
    for i in range(STATEMENTS):
        kind = kinds.get(i, "plain")
        route = rng.choice(ROUTES)
        if kind == "failing":
            name = UNESCAPED_NAME
        else:
            name = rng.choice(ESCAPED_NAMES if kind == "escaped" else PLAIN_NAMES)
        out.append((rng.randrange(CONNECTIONS), route, kind, statement(rng, route, name)))
    return out


# --- the stand-ins and the agent --------------------------------------------

class Run:
    def __init__(self, keep):
        self.dir = tempfile.mkdtemp(prefix="bw-slowlog-workload.")
        self.keep = keep
        self.standins = None

    def start_standins(self, binary):
        out = open(os.path.join(self.dir, "standins.out"), "w+")
        err = open(os.path.join(self.dir, "standins.log"), "w")
        self.metrics_path = os.path.join(self.dir, "metrics.log")
        self.standins = subprocess.Popen([binary, "--idle", "--stream", self.metrics_path, self.dir], stdout=out,
                                         stderr=err, start_new_session=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            out.seek(0)
            first = out.readline()
            if first.startswith("ready ") and first.endswith("\n"):
                _, self.api, self.udp, self.socket = first.split()
                with open(os.path.join(self.dir, "credentials.json")) as f:
                    self.creds = json.load(f)
                return
            if self.standins.poll() is not None:
                die("the stand-ins ended; see " + err.name)
            time.sleep(0.1)
        die("the stand-ins did not come up")

    def admin_cli(self, sql):
        """SQL as the server's administrator (the socket's peer), before the
        slow log is on."""
        out = subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-B", "-N", "-e", sql],
                             capture_output=True, text=True)
        if out.returncode != 0:
            die("mariadb: " + out.stderr.strip())
        return out.stdout.strip()

    def stop_standins(self):
        if self.standins and self.standins.poll() is None:
            self.standins.send_signal(signal.SIGTERM)
            try:
                self.standins.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.standins.kill()
                self.standins.wait()

    def stop(self):
        self.stop_standins()
        if self.keep:
            print("files kept in " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def write_log(run, workload, spread):
    """Sends the workload with the slow log on; gives the log's path and the
    statements the server refused."""
    host, port = run.creds["host"], int(run.creds["port"])
    datadir = run.admin_cli("SELECT @@datadir")
    log_path = os.path.join(datadir, "crm-slow.log")
    run.admin_cli(
        "CREATE DATABASE crm; "
        "CREATE TABLE crm.contacts (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), note VARCHAR(255), "
        "stage INT, KEY (name)); "
        "INSERT INTO crm.contacts (name, note, stage) SELECT CONCAT('Contact ', seq), 'imported', 1 "
        "FROM crm.seq_1_to_200; "
        f"CREATE USER '{APP_USER}'@'%' IDENTIFIED BY '{APP_PASSWORD}'; GRANT ALL ON crm.* TO '{APP_USER}'@'%'; "
        f"CREATE USER '{ADMIN_USER}'@'%' IDENTIFIED BY '{ADMIN_PASSWORD}'; "
        f"GRANT ALL ON *.* TO '{ADMIN_USER}'@'%'")
    # This session keeps the threshold it connected with, so its statements
    # stay out of the log; the application's sessions, opened after the
    # change, log everything.
    admin = Conn(host, port, ADMIN_USER, ADMIN_PASSWORD)
    for sql in [f"SET GLOBAL slow_query_log_file = '{log_path}'", "SET GLOBAL log_slow_verbosity = 'query_plan,innodb'",
                "SET GLOBAL long_query_time = 0", "SET GLOBAL slow_query_log = ON"]:
        admin.query(sql)
    conns = [Conn(host, port, APP_USER, APP_PASSWORD, "crm") for _ in range(CONNECTIONS)]
    refused = []
    t0 = time.monotonic()
    for i, (c, _, kind, sql) in enumerate(workload):
        if spread > 0:
            time.sleep(max(0.0, t0 + spread * i / len(workload) - time.monotonic()))
        try:
            conns[c].query(sql)
        except ServerError as e:
            refused.append((kind, e.code))
    for c in conns:
        c.close()
    # The agent's reads connect after this and are not logged.
    admin.query("SET GLOBAL long_query_time = 100")
    admin.close()
    return log_path, refused


def log_entries(path):
    """Entries in the log file, by its "# User@Host: " lines (none of the
    workload's statements holds such a line)."""
    with open(path, "rb") as f:
        return sum(1 for line in f if line.startswith(b"# User@Host: "))


def run_agent(run, binary, timeout):
    """Runs the agent over the log until it ends; gives its exit status and
    log."""
    folder = os.path.join(run.dir, "agent")
    os.makedirs(os.path.join(folder, "lock"))
    creds = os.path.join(folder, "credentials.json")
    with open(creds, "w") as f:
        json.dump(run.creds, f)
    os.chmod(creds, 0o600)
    argv = [binary, "-host-id", "1", "-api-token", "slowlog-workload-token", "-api-uri", run.api,
            "-aggr-uri", run.udp, "-aggr-bin-proto=false", "-credentials-file", creds,
            "-log-type", "file", "-log-dir", folder, "-lock-dir", os.path.join(folder, "lock"),
            "-run-dir", os.path.join(folder, "run"), "-slow-log-source", "local"] + AGENT_OPTIONS
    env = {k: v for k, v in os.environ.items() if not k.startswith(("__BW_", "AWS_"))}
    with open(os.path.join(folder, "agent.err"), "w") as err:
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, env=env)
        try:
            status = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            die(f"the agent did not end within {timeout} s; see {folder}")
    with open(os.path.join(folder, "bw-mysql-metrics_1.log"), errors="replace") as f:
        return status, f.read()


# --- what the agent sent -----------------------------------------------------

def metric_sums(path):
    """{name: sum of its values} over the text protocol's lines
    ("[host ]name value type"); counters are per second, so they add up."""
    sums = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            name, value = parts[-3], parts[-2]
            try:
                sums[name] = sums.get(name, 0.0) + float(value)
            except ValueError:
                continue
    return sums


def api_batches(dir_, method, path):
    """The JSON arrays of every request of that method and path the API got."""
    with open(os.path.join(dir_, "api-requests.log"), errors="replace") as f:
        for line in f:
            m, target, body = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
            if m != method or not target.split("?")[0].endswith(path):
                continue
            try:
                batch = json.loads(body)
            except ValueError:
                continue
            if isinstance(batch, list):
                yield batch


def samples_sent(dir_):
    """The decoded texts (None when withheld) of every sample the API got."""
    texts = []
    for batch in api_batches(dir_, "POST", "/queries/samples"):
        for s in batch:
            t = s.get("text")
            texts.append(base64.b64decode(t).decode(errors="replace") if t else None)
    return texts



def verb(text):
    """The statement's first word after its leading comments."""
    text = re.sub(r"^(\s*/\*.*?\*/)*\s*", "", text or "", flags=re.S)
    return text.split(" ", 1)[0].upper()


def report(seed, spread, workload, refused, in_log, status, agent_log, sums, samples):
    sent_routes = {r: sum(1 for _, route, _, _ in workload if route == r) for r in ROUTES}
    kinds = {k: sum(1 for _, _, kind, _ in workload if kind == k) for k in ("plain", "escaped", "failing")}
    counted = sum(v for k, v in sums.items() if QUERY_FAMILY.match(k))
    routes = {r: 0.0 for r in ROUTES}
    other = 0.0
    for k, v in sums.items():
        m = ROUTE_FAMILY.match(k)
        if m and m.group(1) in routes:
            routes[m.group(1)] += v
        elif TAG_FAMILY.match(k):
            other += v
    sent = {sql: kind for _, _, kind, sql in workload}
    selects = [t for t in samples if verb(t) == "SELECT"]
    whole = [t for t in selects if t in sent]
    sent_selects = sum(1 for _, _, kind, sql in workload if kind != "failing" and verb(sql) == "SELECT")

    print(f"slow-log workload: seed {seed}, {STATEMENTS} statements over {CONNECTIONS} connections in "
          f"{spread:g} s ({kinds['plain']} plain, {kinds['escaped']} with \\' names, "
          f"{kinds['failing']} with an unescaped ' name; refused by the server: {len(refused)}, "
          f"{sum(1 for kind, _ in refused if kind == 'failing')} of them of those)")
    consumed = "Slow-log consumed, exiting" in agent_log
    print(f"agent: exit status {status}, {'read the log to its end' if consumed else 'did NOT say Slow-log consumed'}"
          f", options {' '.join(AGENT_OPTIONS)}")
    rows = [
        ("entries in the log file", STATEMENTS, in_log),
        ("entries counted (host.queries.*.<id>.tput)", STATEMENTS, counted),
        ("  host.totals.queries.tput", STATEMENTS, sums.get("host.totals.queries.tput", 0)),
        ("entries with a route tag (host.queries.tagged.app.crm_route_*)", STATEMENTS, sum(routes.values())),
    ]
    rows += [(f"  route={r}", sent_routes[r], routes[r]) for r in ROUTES]
    if other:
        rows.append(("  other tag families", 0, other))
    rows += [
        ("  host.totals.queries.tagged.tput", STATEMENTS, sums.get("host.totals.queries.tagged.tput", 0)),
        ("samples sent", "", len(samples)),
        ("  of them SELECTs (sent: SELECTs the server ran)", sent_selects, len(selects)),
        ("  SELECTs whole (text as sent)", "", len(whole)),
        ("    of which with a \\' name", "", sum(1 for t in whole if sent[t] == "escaped")),
        ("  samples without text", "", sum(1 for t in samples if t is None)),
    ]
    print(f"| {'':<64} | {'sent':>6} | {'agent':>6} |")
    print(f"|{'-' * 66}|{'-' * 8}|{'-' * 8}|")
    for label, a, b in rows:
        b = f"{b:g}" if isinstance(b, float) else b
        print(f"| {label:<64} | {a!s:>6} | {b!s:>6} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("agent", help="the bw-mysql-metrics binary")
    ap.add_argument("standins", help="the bw-local-standins binary (testing/localrun)")
    ap.add_argument("--seed", type=int, default=1, help="the workload's seed (default 1)")
    ap.add_argument("--spread", type=float, default=10,
                    help="seconds the statements are spread over (default 10; 0: as fast as they go)")
    ap.add_argument("--timeout", type=float, default=180, help="seconds the agent may take (default 180)")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs, metrics, API requests)")
    args = ap.parse_args()
    for path in (args.agent, args.standins):
        if not os.access(path, os.X_OK):
            die(path + ": not an executable")
    if shutil.which("mariadb") is None:
        die("the mariadb client is not installed")

    workload = make_workload(args.seed)
    run = Run(args.keep)
    try:
        run.start_standins(args.standins)
        log_path, refused = write_log(run, workload, args.spread)
        in_log = log_entries(log_path)
        status, agent_log = run_agent(run, args.agent, args.timeout)
        # The stand-ins write what they received when they stop.
        time.sleep(1.5)
        run.stop_standins()
        report(args.seed, args.spread, workload, refused, in_log, status, agent_log,
               metric_sums(run.metrics_path), samples_sent(run.dir))
    finally:
        run.stop()


if __name__ == "__main__":
    main()
