#!/usr/bin/python3
"""Runs rulechat's benchmarks and writes the table (called by bench/run; see there).

    bench.py BUILD_DIR [--baseline BASELINE_BUILD_DIR] [--quick]

Every peer is rulechat_bench_server on 127.0.0.1. As root, the whole run takes place in network
and mount namespaces of its own (see isolate), where api.openai.com names 127.0.0.1 and the
stand-in listens on port 443: every contender takes the direct route, as most users do, and
h2load, which speaks to no proxy, runs against the very same listener. Elsewhere everything goes
through the stand-in's CONNECT proxy and h2load straight to the service port. Times per turn
come from when each "AI Response:" arrives on the contender's standard output: (arrival of the
last - arrival of the first) / (turns - 1), so start-up and the first turn's TLS handshake are
left out and every contender is timed the same way; h2load's from the start times of its
requests. Each figure is the median of several runs, with the contenders interleaved run by run.
"""

import argparse
import ctypes
import fcntl
import json
import os
import pathlib
import platform
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
MARKER = b"AI Response:"
HOST = "api.openai.com"
ENDPOINT = f"https://{HOST}/v1/chat/completions"
MODEL = "gpt-4o-mini"
INSTRUCTIONS = "You are a helpful assistant that explains board game rules."
RULESET = "Chess"
SYSTEM = (f"{INSTRUCTIONS} Only include information relevant for {RULESET}. "
          "Do not include information from other rulesets.")
KEY = "sk-bench-0000000000000000000000000000"
SYSTEM_CERT_DIR = pathlib.Path("/etc/ssl/certs")


def isolate():
    """Moves this process, and so everything it starts, into new network and mount namespaces:
    the network holds only loopback, /etc/hosts maps the service's name to 127.0.0.1, host names
    are looked up in that file alone and DNS points at loopback, so no packet or lookup leaves the
    machine and the direct route leads to the stand-in. Returns None when that is done, else why
    not (not root, no namespaces), leaving the process where it was. Must run while the process
    has one thread: unshare(2) moves only the calling thread."""
    if os.geteuid() != 0:
        return "not root"
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_void_p]
    clone_newns, clone_newnet = 0x00020000, 0x40000000
    ms_bind, ms_rec, ms_private = 0x1000, 0x4000, 0x40000
    if libc.unshare(clone_newnet | clone_newns) != 0:
        return f"unshare: {os.strerror(ctypes.get_errno())}"
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(sock, siocgifflags, request))[1]
        fcntl.ioctl(sock, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))
    if libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
        raise SystemExit(f"bench: making / private: {os.strerror(ctypes.get_errno())}")
    files = {"/etc/hosts": f"127.0.0.1\tlocalhost {HOST}\n",
             "/etc/resolv.conf": "nameserver 127.0.0.1\n"}
    if os.path.exists("/etc/nsswitch.conf"):
        kept = [line for line in pathlib.Path("/etc/nsswitch.conf").read_text().splitlines()
                if not line.strip().startswith("hosts:")]
        files["/etc/nsswitch.conf"] = "\n".join(kept + ["hosts: files"]) + "\n"
    with tempfile.TemporaryDirectory(prefix="rulechat-bench-etc-") as directory:
        covers = {}
        for target, text in files.items():
            if not os.path.exists(target):
                continue
            copy = pathlib.Path(directory) / os.path.basename(target)
            copy.write_text(text)
            covers[target] = copy
        if os.path.isdir("/run/nscd"):
            (pathlib.Path(directory) / "nscd").mkdir()
            covers["/run/nscd"] = pathlib.Path(directory) / "nscd"
        # The mounts keep the copies alive after the directory is gone.
        for target, copy in covers.items():
            if libc.mount(os.fsencode(copy), os.fsencode(target), None, ms_bind, None) != 0:
                raise SystemExit(f"bench: covering {target}: {os.strerror(ctypes.get_errno())}")
    return None


# Set by main: None on the direct route in a private network, else why the run goes through the
# proxy.
NOT_DIRECT = "not isolated yet"


# The contender and the stand-in each run on cores of their own, away from the driver, which
# steadies the figures on a shared machine (with too few cores, nothing is pinned).
def _pinning():
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 6 or not shutil.which("taskset"):
        return [], []
    client = ["taskset", "-c", f"{cores[-1]},{cores[-2]}"]
    server = ["taskset", "-c", ",".join(str(c) for c in cores[-6:-2])]
    # The driver, woken by every line a contender prints, keeps to the cores that are left.
    if len(cores) > 6:
        os.sched_setaffinity(0, cores[:-6])
    return client, server


PIN_CLIENT, PIN_SERVER = _pinning()


def median(values):
    return statistics.median(values)


class Server:
    """rulechat_bench_server for one run: started fresh, so its first answer is the first."""

    def __init__(self, build, answer_bytes, first_answer_bytes=0, log=None):
        command = PIN_SERVER + [str(build / "bench" / "rulechat_bench_server"), "--answer-bytes",
                   str(answer_bytes), "--first-answer-bytes", str(first_answer_bytes)]
        if NOT_DIRECT is None:
            command += ["--service-port", "443"]
        if log:
            command += ["--log", str(log)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        info = {}
        for line in self.process.stdout:
            line = line.decode().strip()
            if line == "ready":
                break
            key, _, value = line.partition("=")
            info[key] = value
        self.proxy = info["proxy"]
        self.port = int(info["service"].rsplit(":", 1)[1])
        self.ca = info["ca"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Setup:
    def __init__(self, build, baseline, work):
        self.build = build
        self.baseline = baseline
        self.work = work
        self.floor = build / "bench" / "rulechat_bench_floor"
        (work / "config.json").write_text(json.dumps(
            {"model": MODEL, "instructions": INSTRUCTIONS, "ruleset": RULESET}))
        (work / "exit.txt").write_text("exit\n")
        self.node = BENCH / "node" / "repl.mjs"

    def questions(self, count, size):
        path = self.work / f"questions-{count}-{size}.txt"
        if not path.exists():
            with open(path, "wb") as out:
                subprocess.run([str(self.floor), "questions", str(count), str(size)], stdout=out,
                               check=True)
        return path

    def environment(self, server, who=""):
        """The contender's environment: the direct route where the run has one, unless `who`
        ends in "@proxy"; with ":certdir", SSL_CERT_DIR names the system's certificates too."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OPENAI_API_KEY": KEY,
               "SSL_CERT_FILE": server.ca, "NODE_EXTRA_CA_CERTS": server.ca,
               "HOME": str(self.work)}
        if NOT_DIRECT is not None or who.endswith("@proxy"):
            env["HTTPS_PROXY"] = server.proxy
        if ":certdir" in who:
            env["SSL_CERT_DIR"] = str(SYSTEM_CERT_DIR)
        return env

    def command(self, who, questions, answer_bytes, first_bytes):
        who = who.split("@")[0].split(":")[0]
        if who == "rulechat":
            return [str(self.build / "rulechat")], questions
        if who == "baseline":
            return [str(self.baseline / "rulechat")], questions
        if who == "node":
            return ["node", str(self.node)], questions
        if who == "floor":
            return [str(self.floor), "run", str(questions), SYSTEM, MODEL, str(answer_bytes),
                    str(first_bytes)], None
        raise ValueError(who)

    def documents(self, questions, answer_bytes, first_bytes):
        """The request documents of the conversation, as files 0001.json, ... made by the floor
        (byte for byte what rulechat sends); made once per conversation."""
        docs = self.work / f"docs-{questions.stem}-{answer_bytes}-{first_bytes}"
        if not docs.exists():
            docs.mkdir()
            subprocess.run([str(self.floor), "docs", str(questions), SYSTEM, MODEL,
                            str(answer_bytes), str(first_bytes), str(docs)], check=True)
        return sorted(docs.iterdir())


def timed_run(setup, who, questions, turns, answer_bytes, first_bytes=0):
    """Runs one contender through the conversation; returns (arrival times in s, rusage,
    the time it was started)."""
    with Server(setup.build, answer_bytes, first_bytes) as server:
        command, stdin_path = setup.command(who, questions, answer_bytes, first_bytes)
        command = PIN_CLIENT + command
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        env = setup.environment(server, who)
        started = time.perf_counter()
        process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=setup.work, env=env)
        if stdin_path:
            stdin.close()
        fd = process.stdout.fileno()
        arrivals = []
        tail = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            now = time.perf_counter()
            found = (tail + chunk).count(MARKER) - tail.count(MARKER)
            arrivals.extend([now] * found)
            tail = (tail + chunk)[-(len(MARKER) - 1):]
        _, status, usage = os.wait4(process.pid, 0)
        err = process.stderr.read().decode(errors="replace")
        process.stdout.close()
        process.stderr.close()
        if status != 0 or len(arrivals) != turns:
            raise RuntimeError(f"{who}: status {status}, {len(arrivals)} of {turns} answers\n{err}")
        return arrivals, usage, started


def h2load_turn(setup, docs, answer_bytes, requests):
    """The bare HTTP/2 request on a kept-open connection: for each document, h2load POSTs it
    `requests` times one after the other on one TLS connection, with rulechat's fields; the time
    of a request is the gap between the start times of consecutive requests, leaving out the first
    request (the connection's SETTINGS exchange). Returns the mean over the documents."""
    log = setup.work / "h2load.tsv"
    means = []
    with Server(setup.build, answer_bytes) as server:
        for doc in docs:
            log.unlink(missing_ok=True)
            command = PIN_CLIENT + [
                "h2load", "-n", str(requests), "-c", "1", "-m", "1", "-t", "1",
                "--log-file", str(log), "-d", str(doc),
                "-H", "content-type: application/json", "-H", f"authorization: Bearer {KEY}",
                "-H", "accept-encoding: gzip", ENDPOINT]
            if NOT_DIRECT is not None:
                command[-1:-1] = ["--connect-to", f"127.0.0.1:{server.port}"]
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
            if done.returncode != 0 or f"{requests} succeeded" not in done.stdout:
                raise RuntimeError(f"h2load failed:\n{done.stdout}")
            starts = sorted(int(line.split()[0]) for line in log.read_text().splitlines())
            gaps = [b - a for a, b in zip(starts[1:], starts[2:])]
            means.append(statistics.mean(gaps) * 1e-6)
    return statistics.mean(means)


def per_turn(arrivals, skip=0):
    """Seconds per turn between the answers, leaving out the first `skip` intervals."""
    return (arrivals[-1] - arrivals[skip]) / (len(arrivals) - 1 - skip)


def turn_costs(setup, contenders, questions, turns, answer_bytes, first_bytes, runs, skip=0):
    """Median seconds per turn for each contender, the runs interleaved; each round starts with
    the next contender, so that none always follows the same one."""
    samples = {who: [] for who in contenders}
    if "h2load" in contenders:
        # Turn i sends document i; the first turn (and those skipped) are not timed.
        docs = setup.documents(questions, answer_bytes, first_bytes)[1 + skip:]
        if len(docs) > 20:
            requests = 12
        else:
            # Documents of nearly one size (after a large first answer): three stand for all.
            docs = [docs[0], docs[len(docs) // 2], docs[-1]]
            requests = 12 if first_bytes < 1 << 20 else 6
    for round_ in range(runs):
        shift = round_ % len(contenders)
        for who in contenders[shift:] + contenders[:shift]:
            if who == "h2load":
                samples[who].append(h2load_turn(setup, docs, answer_bytes, requests))
                continue
            arrivals, _, _ = timed_run(setup, who, questions, turns, answer_bytes, first_bytes)
            samples[who].append(per_turn(arrivals, skip))
    return {who: median(values) for who, values in samples.items()}


def first_answers(setup, contenders, questions, answer_bytes, runs):
    """The first question: median seconds from starting the contender's process to its first
    answer on its standard output (start-up, resolution, TCP, TLS handshake, the first exchange),
    the runs interleaved as in turn_costs."""
    samples = {who: [] for who in contenders}
    for round_ in range(runs):
        shift = round_ % len(contenders)
        for who in contenders[shift:] + contenders[:shift]:
            arrivals, _, started = timed_run(setup, who, questions, 1, answer_bytes)
            samples[who].append(arrivals[0] - started)
    return {who: median(values) for who, values in samples.items()}


def curl_turns(setup, questions, answer_bytes, limit):
    """The curl command-line tool, one process per turn as a shell user runs it: median wall
    time of a process, over the conversation's documents."""
    times = []
    with Server(setup.build, answer_bytes) as server:
        env = setup.environment(server)
        for path in setup.documents(questions, answer_bytes, 0)[:limit]:
            command = ["curl", "-sS", "--compressed", "--cacert", server.ca, "-H",
                       "Content-Type: application/json", "-H", f"Authorization: Bearer {KEY}",
                       "--data-binary", f"@{path}", ENDPOINT]
            if "HTTPS_PROXY" in env:
                command[1:1] = ["--proxy", server.proxy]
            start = time.perf_counter()
            done = subprocess.run(command, stdout=subprocess.DEVNULL, env=env)
            times.append(time.perf_counter() - start)
            if done.returncode != 0:
                raise RuntimeError("curl failed")
    return median(times)


def same_documents(setup, questions, turns, answer_bytes, first_bytes, contenders):
    """The request bodies each contender sent, as the server logged them (size and CRC-32)."""
    logs = {}
    for who in contenders:
        log = setup.work / f"log-{who}.txt"
        with Server(setup.build, answer_bytes, first_bytes, log=log) as server:
            command, stdin_path = setup.command(who, questions, answer_bytes, first_bytes)
            with open(stdin_path, "rb") if stdin_path else open(os.devnull, "rb") as stdin:
                subprocess.run(command, stdin=stdin, stdout=subprocess.DEVNULL, cwd=setup.work,
                               env=setup.environment(server, who), check=True)
        logs[who] = log.read_text().split("\n")
    return logs


def parts(setup, questions, answer_bytes, first_bytes):
    done = subprocess.run([str(setup.floor), "parts", str(questions), SYSTEM, MODEL,
                           str(answer_bytes), str(first_bytes)], check=True, stdout=subprocess.PIPE,
                          text=True)
    return {k: float(v) for k, v in (line.split("=") for line in done.stdout.split())}


def load_average():
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def start_times(setup, commands, runs):
    """Median seconds from spawning each command (posix_spawn, no shell) to its exit, "exit" on
    its stdin and its stdout to /dev/null, in the work directory; the commands take turns run by
    run, after a few rounds of warming up, on the contenders' cores."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OPENAI_API_KEY": KEY,
           "HOME": str(setup.work)}
    actions = [(os.POSIX_SPAWN_OPEN, 0, str(setup.work / "exit.txt"), os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    samples = {name: [] for name in commands}
    warm_up = 5
    cores = os.sched_getaffinity(0)
    if PIN_CLIENT:
        os.sched_setaffinity(0, {int(c) for c in PIN_CLIENT[2].split(",")})
    here = os.getcwd()
    os.chdir(setup.work)
    try:
        for round_ in range(warm_up + runs):
            for name, argv in commands.items():
                path = shutil.which(argv[0]) or argv[0]
                started = time.perf_counter()
                pid = os.posix_spawn(path, argv, env, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                took = time.perf_counter() - started
                if status != 0:
                    raise RuntimeError(f"{name}: exit status {status}")
                if round_ >= warm_up:
                    samples[name].append(took)
    finally:
        os.chdir(here)
        os.sched_setaffinity(0, cores)
    return {name: median(values) for name, values in samples.items()}


def peak_rss(setup, who, questions, turns, answer_bytes):
    _, usage, _ = timed_run(setup, who, questions, turns, answer_bytes)
    return usage.ru_maxrss * 1024


def json_bench(builds, quick):
    """Bytes per second of each JSON benchmark for each build: the best of its repetitions, which
    is the figure least disturbed by whatever else the machine runs. Within a run the
    repetitions of all benchmarks are interleaved at random, and the builds take turns, a few
    repetitions each, so that a machine that speeds up or slows down meanwhile treats every
    contender alike."""
    results = [{} for _ in builds]
    for _ in range(3 if quick else 5):
        for build, best in zip(builds, results):
            binary = build / "bench" / "rulechat_json_bench"
            command = ([*PIN_CLIENT[:2], PIN_CLIENT[2].split(",")[0]] if PIN_CLIENT else []) + [
                str(binary), "--benchmark_format=json", "--benchmark_repetitions=2",
                "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"]
            done = subprocess.run(command, check=True, stdout=subprocess.PIPE)
            for b in json.loads(done.stdout)["benchmarks"]:
                if b.get("run_type") == "iteration":
                    name = b["run_name"].split("/min_time")[0]
                    best[name] = max(best.get(name, 0), b["bytes_per_second"])
    return results


# ------------------------------------------------------------------------------------------------
# Reporting


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_bytes(n):
    for unit, size in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} B"


def fmt_rate(bps):
    return f"{bps / (1 << 20):,.0f} MB/s"


def machine():
    def run(*command):
        try:
            return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True).stdout.strip()
        except OSError:
            return "not found"

    cpu = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    def package(name):
        return run("dpkg-query", "-W", "-f=${Version}", name)
    node_packages = json.loads(run("npm", "ls", "--json", "--prefix", str(BENCH / "node")) or "{}")
    deps = node_packages.get("dependencies", {})
    return [
        ("CPU", f"{cpu}, {os.cpu_count()} logical cores"),
        ("memory", run("sh", "-c", "free -h | awk '/Mem:/ {print $2}'")),
        ("kernel", f"{platform.system()} {platform.release()}"),
        ("compiler", run("c++", "--version").splitlines()[0]),
        ("libcurl", run("curl-config", "--version") + ", curl CLI " + run("curl", "--version").split()[1]),
        ("OpenSSL", run("openssl", "version")),
        ("nghttp2", package("libnghttp2-dev")),
        ("zlib", package("zlib1g-dev")),
        ("RapidJSON", package("rapidjson-dev")),
        ("simdjson", package("libsimdjson-dev")),
        ("nlohmann/json", package("nlohmann-json3-dev")),
        ("Google Benchmark", package("libbenchmark-dev")),
        ("h2load", run("h2load", "--version")),
        ("c-ares", package("libc-ares-dev")),
        ("Node.js", run("node", "--version") + ", openai " + deps.get("openai", {}).get("version", "?")
         + ", undici " + deps.get("undici", {}).get("version", "?")),
    ]


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append(("section", title))

    def add(self, what, figure, ratio, target="", met=None):
        verdict = "" if met is None else ("met" if met else "NOT met")
        self.rows.append(("row", (what, figure, ratio, target, verdict)))

    def markdown(self):
        lines = ["| measure | figure | ratio | target | |", "| --- | --- | --- | --- | --- |"]
        for kind, row in self.rows:
            if kind == "section":
                lines.append(f"| **{row}** | | | | |")
            else:
                lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)

    def text(self):
        rows = [r for k, r in self.rows if k == "row"]
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        out = []
        for kind, row in self.rows:
            if kind == "section":
                out.append(f"\n{row}")
            else:
                out.append("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)))
        return "\n".join(out)


def plot(growth, sizes, path, work, route):
    lines = [("h2load", "h2load (bare HTTP/2 request)", 13, 3),
             ("floor", "floor (the libcurl loop)", 7, 1), ("rulechat", "rulechat", 5, 1),
             ("baseline", "rulechat before", 9, 2)]
    lines = [line for line in lines if line[0] in growth[sizes[0]]]
    data = work / "turn_cost.dat"
    with open(data, "w") as out:
        for size in sizes:
            out.write(" ".join([str(size)] + [str(growth[size][who] * 1e3) for who, *_ in lines]) + "\n")
    plots = ", \\\n     ".join(
        f'"{data}" using 1:{i + 2} with linespoints lw 2 pt {pt} dt {dt} title "{title}"'
        for i, (who, title, pt, dt) in enumerate(lines))
    script = f"""
set terminal pngcairo size 900,600 font ",11"
set output "{path}"
set title "Cost of one turn against the history's size (local stand-in, HTTP/2, {route})"
set xlabel "history size (first answer)"
set ylabel "time per turn (ms)"
set logscale xy
set grid
set key top left
set xtics ("10 KB" 10240, "100 KB" 102400, "1 MB" 1048576, "10 MB" 10485760)
plot {plots}
"""
    if shutil.which("gnuplot"):
        subprocess.run(["gnuplot"], input=script.encode(), check=True)


# ------------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--baseline", type=pathlib.Path)
    parser.add_argument("--quick", action="store_true", help="fewer runs, for trying bench/run")
    args = parser.parse_args()
    global NOT_DIRECT
    NOT_DIRECT = isolate()
    if NOT_DIRECT is not None:
        print(f"bench: no private network ({NOT_DIRECT}): every contender goes through the "
              "stand-in's proxy, h2load straight to its service port", file=sys.stderr)
    build = args.build.resolve()
    baseline = args.baseline.resolve() if args.baseline else None
    runs = 3 if args.quick else 9
    work = pathlib.Path(tempfile.mkdtemp(prefix="rulechat-bench-"))
    setup = Setup(build, baseline, work)
    ours = ["floor", "rulechat"] + (["baseline"] if baseline else [])
    load_before = load_average()
    table = Table()
    notes = []

    def say(text):
        print(text, file=sys.stderr, flush=True)

    # 1. JSON ----------------------------------------------------------------------------------
    say("1/5 JSON reader and writer (Google Benchmark)")
    with_base = bool(baseline and (baseline / "bench" / "rulechat_json_bench").exists())
    js, js_base = (json_bench([build, baseline], args.quick) if with_base
                   else (json_bench([build], args.quick)[0], {}))
    table.section("1. JSON (throughput of the input document; encode: of the output)")
    for size, label in ((10485760, "10 MB"), (102400, "100 KB")):
        o = js[f"DecodeOurs/{size}"]
        r = js[f"DecodeRapidJson/{size}"]
        so = js[f"DecodeSimdjsonOndemand/{size}"]
        sd = js[f"DecodeSimdjsonDom/{size}"]
        n = js[f"DecodeNlohmann/{size}"]
        v = js[f"DecodeOursValidateOnly/{size}"]
        best_simd = max(so, sd)
        before = js_base.get(f"DecodeOurs/{size}")
        table.add(f"decode {label}: ours", fmt_rate(o),
                  f"{o / before:.2f}x before" if before else "")
        table.add(f"decode {label}: ours, validation pass alone", fmt_rate(v), "")
        table.add(f"decode {label}: RapidJSON (validating UTF-8)", fmt_rate(r),
                  f"ours {o / r:.2f}x", "ours >= 1x", o >= r)
        table.add(f"decode {label}: simdjson ondemand / dom", f"{fmt_rate(so)} / {fmt_rate(sd)}",
                  f"ours {o / best_simd:.2f}x of the faster", "ours >= 0.5x", o >= 0.5 * best_simd)
        table.add(f"decode {label}: nlohmann/json", fmt_rate(n), f"ours {o / n:.2f}x")
    for kind, label in ((1, "with <, >, &"), (0, "shared escapes only")):
        o = js[f"EncodeOurs/html:{kind}"]
        r = js[f"EncodeRapidJson/html:{kind}"]
        n = js[f"EncodeNlohmann/html:{kind}"]
        before = js_base.get(f"EncodeOurs/html:{kind}")
        table.add(f"encode 1,000 x 10 KB ({label}): ours", fmt_rate(o),
                  f"{o / before:.2f}x before" if before else "")
        table.add(f"encode ({label}): RapidJSON Writer (validating UTF-8)", fmt_rate(r),
                  f"ours {o / r:.2f}x", "ours >= 1x", o >= r)
        table.add(f"encode ({label}): nlohmann/json", fmt_rate(n), f"ours {o / n:.2f}x")

    # 2. Turns ---------------------------------------------------------------------------------
    say("2/5 turns over a kept-open connection")
    turns, qbytes, abytes = (100, 100, 1024)
    questions = setup.questions(turns, qbytes)
    logs = same_documents(setup, questions, turns, abytes, 0,
                          ["floor", "rulechat", "node"])
    identical = logs["floor"] == logs["rulechat"]
    if not identical:
        raise SystemExit("rulechat and the floor sent different documents: the comparison is void")
    node_sizes = sum(int(line.split()[1]) for line in logs["node"] if line)
    our_sizes = sum(int(line.split()[1]) for line in logs["rulechat"] if line)
    protocols = {who: sorted({line.split()[0] for line in log if line}) for who, log in logs.items()}
    route = "direct" if NOT_DIRECT is None else "through the proxy"
    extra = ["h2load", "node", "rulechat:certdir"]
    if NOT_DIRECT is None:
        extra += ["floor@proxy", "rulechat@proxy"]
    # A run of 100 turns swings by a fifth with the machine, and this row's targets are the
    # tightest: eleven times the runs of the rest.
    costs = turn_costs(setup, ours + extra, questions, turns, abytes, 0, runs * 11)
    curl_cost = curl_turns(setup, questions, abytes, 40 if args.quick else turns)
    end_parts = parts(setup, questions, abytes, 0)
    table.section(f"2. One turn: {turns} turns of {qbytes} B questions and {fmt_bytes(abytes)} "
                  f"answers, HTTP/2, {route}")
    h2 = costs["h2load"]
    floor = costs["floor"]
    r = costs["rulechat"]
    table.add("h2load: the bare HTTP/2 request on a kept-open TLS connection, same documents",
              fmt_time(h2), "1.00x")
    table.add("floor: the libcurl loop (one easy handle, documents made in advance)",
              fmt_time(floor), f"{floor / h2:.2f}x h2load")
    table.add("rulechat against h2load", fmt_time(r), f"{r / h2:.2f}x h2load", "<= 1.10x h2load",
              r <= 1.10 * h2)
    table.add("rulechat against the libcurl loop", fmt_time(r), f"{r / floor:.2f}x floor",
              "<= 1.0x floor", r <= floor)
    if baseline:
        b = costs["baseline"]
        table.add("rulechat before", fmt_time(b),
                  f"{b / h2:.2f}x h2load, {b / floor:.2f}x floor; now {b / r:.2f}x faster")
    d = costs["rulechat:certdir"]
    table.add(f"rulechat with SSL_CERT_DIR={SYSTEM_CERT_DIR} as well", fmt_time(d),
              f"{d / r:.2f}x rulechat", "<= 1.05x", d <= 1.05 * r)
    if NOT_DIRECT is None:
        fp, rp = costs["floor@proxy"], costs["rulechat@proxy"]
        table.add("through the CONNECT proxy: floor / rulechat",
                  f"{fmt_time(fp)} / {fmt_time(rp)}", f"{rp / fp:.2f}x floor")
    table.add("curl CLI, one process per turn", fmt_time(curl_cost),
              f"rulechat {curl_cost / r:.1f}x faster", ">= 5x", curl_cost >= 5 * r)
    table.add("Node REPL (openai npm)", fmt_time(costs["node"]),
              f"rulechat {costs['node'] / r:.1f}x faster", ">= 3x", costs["node"] >= 3 * r)
    table.add("  writing the last document whole / appending one message to the history (in process)",
              f"{fmt_time(end_parts['encode'])} / {fmt_time(end_parts['append'])}",
              f"{fmt_bytes(int(end_parts['document_bytes']))} document")
    # The first question: start-up, resolution, TCP, the TLS handshake and one exchange.
    one_q = setup.questions(1, qbytes)
    firsts = ["floor", "rulechat", "rulechat:certdir"] + (["baseline"] if baseline else [])
    first = first_answers(setup, firsts, one_q, abytes, 15 if args.quick else 45)
    fr, ff = first["rulechat"], first["floor"]
    table.add("first question (start-up, resolution, TCP, TLS, first exchange): floor / rulechat",
              f"{fmt_time(ff)} / {fmt_time(fr)}", f"{fr / ff:.2f}x floor", "<= 1.0x floor",
              fr <= ff)
    if baseline:
        table.add("  first question: rulechat before", fmt_time(first["baseline"]),
                  f"{first['baseline'] / ff:.2f}x floor")
    files = sum(1 for _ in SYSTEM_CERT_DIR.iterdir())
    fd = first["rulechat:certdir"]
    table.add(f"  first question: rulechat with SSL_CERT_DIR={SYSTEM_CERT_DIR} ({files} entries)",
              fmt_time(fd), f"{fd / ff:.2f}x floor; +{fmt_time(fd - fr)}")
    if NOT_DIRECT is None:
        notes.append("Route: the run took place in network and mount namespaces of its own "
                     "(unshare(2) as root, as tests/e2e/run-isolated does): only loopback, "
                     "/etc/hosts mapping api.openai.com to 127.0.0.1, host names looked up in "
                     "that file alone, and the stand-in's TLS service on 127.0.0.1:443. Every "
                     "contender, h2load included, took the direct route to that one listener, "
                     "as most users do; h2load speaks to no proxy, so this is the only route on "
                     "which all of them meet. The proxied row sends floor and rulechat through "
                     "the stand-in's CONNECT proxy (a relay thread, one more hop each way).")
    else:
        notes.append(f"Route: no private network could be had ({NOT_DIRECT}), so every contender "
                     "went through the stand-in's CONNECT proxy, and h2load, which speaks to no "
                     "proxy, straight to the stand-in's service port (--connect-to): h2load's "
                     "rows lack the proxy's hop and are not comparable with the others.")
    notes.append(f"Turns: rulechat and the floor sent byte-identical documents (sizes and CRC-32 "
                 f"logged by the stand-in: {identical}); h2load sent the floor's documents from "
                 "files; the Node REPL's documents hold the same "
                 f"conversation but JSON.stringify leaves <, > and & unescaped "
                 f"({node_sizes:,} bytes in all against {our_sizes:,}). Protocols seen: "
                 + ", ".join(f"{who} {'/'.join(p)}" for who, p in protocols.items()) + ".")

    # 3. Start-up ------------------------------------------------------------------------------
    say("3/5 start-up")
    commands = {"rulechat": [str(build / "rulechat")], "node": ["node", str(setup.node)],
                "curl": ["curl", "--version"]}
    linked = build / "bench" / "rulechat_bench_linked"
    if linked.exists():
        commands["linked"] = [str(linked)]
    if baseline:
        commands["baseline"] = [str(baseline / "rulechat")]
    start = start_times(setup, commands, 60 if args.quick else 300)
    table.section("3. Start-up to the first prompt (config.json present, \"exit\" on stdin)")
    table.add("rulechat (the transport linked in)", fmt_time(start["rulechat"]), "")
    if baseline:
        table.add("rulechat before (libcurl loaded at the first question)",
                  fmt_time(start["baseline"]),
                  f"{start['baseline'] / start['rulechat']:.2f}x rulechat")
    table.add("curl --version", fmt_time(start["curl"]),
              f"rulechat {start['rulechat'] / start['curl']:.2f}x curl", "<= 0.2x",
              start["rulechat"] <= 0.2 * start["curl"])
    if "linked" in start:
        table.add("  an empty program with the transport's libraries loaded (libssl, libcrypto, "
                  "libnghttp2, libcares, libz)", fmt_time(start["linked"]),
                  f"{start['linked'] / start['curl']:.2f}x curl; rulechat "
                  f"{start['rulechat'] / start['linked']:.2f}x this")
    table.add("Node REPL", fmt_time(start["node"]),
              f"rulechat {start['node'] / start['rulechat']:.0f}x faster", ">= 30x",
              start["node"] >= 30 * start["rulechat"])

    # 4. Memory --------------------------------------------------------------------------------
    say("4/5 memory")
    mq = setup.questions(100, 10240)
    rss = {who: median([peak_rss(setup, who, mq, 100, 10240) for _ in range(3)])
           for who in ours + ["node"]}
    table.section("4. Peak RSS, 100 turns of 10 KB questions and 10 KB answers")
    table.add("rulechat", fmt_bytes(rss["rulechat"]), "")
    if baseline:
        table.add("rulechat before", fmt_bytes(rss["baseline"]),
                  f"{rss['baseline'] / rss['rulechat']:.2f}x rulechat")
    table.add("floor", fmt_bytes(rss["floor"]), "(holds all 100 documents at once)")
    table.add("Node REPL", fmt_bytes(rss["node"]), f"rulechat {rss['rulechat'] / rss['node']:.2f}x",
              "<= 0.25x", rss["rulechat"] <= 0.25 * rss["node"])
    # Growth with the history: the peak over a one-turn run, against what may be held.
    answer_doc = len(json.dumps({"x": "y" * 10240})) + 600
    one = setup.questions(1, 10240)
    growers = [w for w in ("rulechat", "baseline") if w in ours]
    base = {who: median([peak_rss(setup, who, one, 1, 10240) for _ in range(3)])
            for who in growers}
    names = {"rulechat": "", "baseline": "before "}
    for count in (50, 100, 200, 400):
        q = setup.questions(count, 10240)
        docs = setup.work / "mdocs"
        shutil.rmtree(docs, ignore_errors=True)
        docs.mkdir()
        subprocess.run([str(setup.floor), "docs", str(q), SYSTEM, MODEL, "10240", "0", str(docs)],
                       check=True)
        last_doc = max(p.stat().st_size for p in docs.iterdir())
        shutil.rmtree(docs, ignore_errors=True)
        history = len(SYSTEM.encode()) + count * 2 * 10240
        allowed = history + last_doc + answer_doc
        cells = []
        for who in growers:
            peak = median([peak_rss(setup, who, q, count, 10240) for _ in range(3)])
            cells.append((who, peak - base[who]))
        text = ", ".join(f"{names[who]}{fmt_bytes(g)} = {g / allowed:.2f}x" for who, g in cells)
        table.add(f"growth over 1 turn, {count} turns (history {fmt_bytes(history)})", text,
                  "of history + document + answer", "<= 1x (+5%)", cells[0][1] <= 1.05 * allowed)

    # 5. Growth --------------------------------------------------------------------------------
    say("5/5 growth with the history")
    sizes = [10240, 102400, 1048576, 10485760]
    growth = {}
    table.section("5. One turn against the history's size (100 B questions and answers after "
                  "a first answer of that size)")
    for size in sizes:
        count = 14 if size >= 10485760 else 30
        gq = setup.questions(count, qbytes)
        # From the second answer on: the turn after the first answer also takes that answer into
        # the history once (the floor has it in its documents already), which is no turn's cost.
        # Runs of a few turns swing with the machine, as above.
        # Runs of a few short turns swing the most: the smaller sizes take more of them.
        growth[size] = turn_costs(setup, ours + ["h2load"], gq, count, 100, size,
                                  runs * (5 if size >= 10485760 else 11), skip=1)
        size_parts = parts(setup, gq, 100, size)
        row = growth[size]
        extra = (f"; before {row['baseline'] / row['floor']:.2f}x" if "baseline" in row else "")
        table.add(f"history {fmt_bytes(size)}: h2load / floor / rulechat",
                  " / ".join(fmt_time(row[w]) for w in ("h2load", "floor", "rulechat")),
                  f"{row['rulechat'] / row['floor']:.2f}x floor{extra}; "
                  f"{row['rulechat'] / row['h2load']:.2f}x h2load", "<= 1.0x floor",
                  row["rulechat"] <= row["floor"])
        table.add(f"  history {fmt_bytes(size)}: writing the document whole (in process)",
                  fmt_time(size_parts["encode"]), f"{size_parts['encode'] / row['floor']:.2f}x floor")
    def slope(who):
        return (growth[sizes[-1]][who] - growth[sizes[-2]][who]) / (sizes[-1] - sizes[-2]) * (1 << 20)
    table.add("marginal cost per MB of history (1 MB to 10 MB): h2load / floor / rulechat",
              " / ".join(fmt_time(slope(w)) for w in ["h2load", "floor", "rulechat"]),
              f"{slope('rulechat') / slope('floor'):.2f}x floor", "linear")
    plot(growth, sizes, BENCH / "turn_cost.png", work, route)

    # Output -----------------------------------------------------------------------------------
    print(table.text())
    print()
    for note in notes:
        print(note)
    info = machine() + [("load average (1/5/15 min) at start / end",
                          f"{load_before}; {load_average()}")]
    with open(BENCH / "RESULTS.md", "w") as out:
        out.write("# Benchmark results\n\n")
        out.write(f"Written by `bench/run` on {time.strftime('%Y-%m-%d %H:%M %Z')}"
                  f"{' (quick: fewer runs)' if args.quick else ''}. "
                  "\"before\" is rulechat built from the baseline sources"
                  f"{' (' + os.environ.get('RULECHAT_BENCH_BASELINE_REF', '') + ')' if baseline else ''}"
                  ", run side by side with the current ones.\n\n")
        out.write("## Machine\n\n| | |\n| --- | --- |\n")
        for key, value in info:
            out.write(f"| {key} | {value} |\n")
        out.write("\n## Figures\n\n")
        out.write(table.markdown() + "\n\n")
        out.write("![cost of one turn against the history size](turn_cost.png)\n\n")
        out.write("## How they were measured\n\n")
        for note in notes + METHOD:
            out.write(f"- {note}\n")
    shutil.rmtree(work, ignore_errors=True)


METHOD = [
    "Peer: bench/stand_in_server.cpp (nghttp2 + OpenSSL, certificate for api.openai.com issued at "
    "start-up by a CA made at start-up, CONNECT proxy), answering each request at once with an "
    "answer made in advance, gzip-encoded when asked. Every contender reaches it as "
    "https://api.openai.com, trusting the test CA (rulechat and the floor via SSL_CERT_FILE, curl "
    "via --cacert, Node via NODE_EXTRA_CA_CERTS; h2load verifies no certificate).",
    "Time per turn: (arrival of the last \"AI Response:\" - arrival of the first) / (turns - 1) "
    "on the contender's standard output, the questions all on stdin at once; median of the runs "
    "(99 for the turns of section 2 and each history size below 10 MB, 45 at 10 MB, a third of "
    "that with --quick), "
    "contenders interleaved, each round starting with the next one. Against the history's size, "
    "from the second answer on: the turn after the large first answer also writes that answer "
    "into the history once. curl: the median wall time of one `curl --compressed --data-binary "
    "@doc` process per turn over the same documents (new process, TLS handshake every turn).",
    "h2load (nghttp2-client): for each document of the timed turns (after a large first answer, "
    "whose documents are all of nearly one size, the first, the middle and the last of them), "
    "`h2load -n 12 -c 1 -m 1 -d doc` (-n 6 from 1 MB on) with rulechat's "
    "content-type, authorization and accept-encoding: gzip fields, one request after the other "
    "on one kept-open TLS connection; a request's time is the gap between the start times of "
    "consecutive requests in its --log-file, the first request (SETTINGS exchange) left out; the "
    "figure is the mean over the documents, median over the runs, interleaved with the others. "
    "It neither unpacks nor parses the answer and keeps no history: the physical limit of a "
    "turn. It is not a strict lower bound, though: it reads its -d file "
    "again for every request (a pread64 per DATA frame) and changes its epoll interest for "
    "every request; where system calls are dear (as in a virtual machine), that costs it more "
    "than a client that keeps the document in memory.",
    "First question: from starting the process (Popen) to its first \"AI Response:\" on stdout, "
    "one question on stdin: start-up, name resolution, TCP connect, TLS handshake (and for "
    "rulechat loading the trusted roots into the TLS context) and the first exchange; median of "
    "45 runs (15 with --quick), interleaved. The floor makes its one document first, as it does "
    "all of them.",
    "Node REPL: bench/node/repl.mjs, openai's client with undici's fetch (Agent, or ProxyAgent "
    "through the proxy; HTTP/2 offered by ALPN, maxRetries 0). It differs from rulechat in JSON.stringify's escapes "
    "and in asking for br, gzip and deflate.",
    "The floor, \"the libcurl loop\": bench/floor.cpp, one libcurl easy handle set up once "
    "(HTTP/2 over TLS, gzip asked for, the roots by file name), documents made before the loop "
    "with the test oracle's encodeRequest, answers unpacked by libcurl and not parsed. Earlier tables had "
    "rows of the floor with one more of the old libcurl client's ways of using libcurl (a "
    "progress callback, a TLS-context callback, the body by a read callback, the roots as an "
    "in-memory blob), to tell where that client's time went; rulechat no longer uses libcurl, so "
    "those rows described nothing of it and are gone. The floor stays as the peer a libcurl "
    "user would write.",
    "Contender and stand-in are pinned to cores of their own (taskset) when the machine has six "
    "or more, and the driver keeps to the cores left when there are more; the load average "
    "before and after the run is in the machine table, since other work on a shared machine "
    "moves the figures by 10 to 20%. Rows of turns of a few hundred microseconds swing by about "
    "that much from one run of bench/run to the next here, the floor's as much as rulechat's.",
    "Start-up: wall time from posix_spawn to the exit (no shell), \"exit\" on stdin, median of "
    "300 runs (60 with --quick), the commands taking turns run by run on the contenders' cores; "
    "the time to start any process is in every figure (hyperfine, used before, warned that its "
    "shell correction is unreliable below 5 ms, where these figures lie). rulechat links its "
    "transport (OpenSSL, nghttp2, c-ares, zlib) and maps those libraries at start-up; the "
    "version before loaded its libcurl module only at the first question. The empty program "
    "(bench/linked_empty.cpp) does nothing but have the dynamic loader map and relocate those "
    "libraries: what any program that links them pays before main.",
    "Memory: ru_maxrss of the process from wait4; growth: peak of an N-turn run minus the peak of "
    "a one-turn run, against the bytes the program may hold (the history's texts, the last "
    "request document and one answer document); 5% is allowed over that for the allocator's "
    "own overhead (chunk headers, the message list's spare capacity, freed small blocks).",
    "JSON: bench/json_bench.cpp with Google Benchmark, the best of 10 repetitions (6 with --quick), "
    "interleaved at random, the current and the baseline build taking turns, on one core; all "
    "built with "
    "the same flags (CMake Release, -O3, no -march). RapidJSON parses with "
    "kParseValidateEncodingFlag and writes with kWriteValidateEncodingFlag into a buffer "
    "reserved as ours is; simdjson gets its padded copy made outside the timing (it validates "
    "UTF-8 in its first stage); every contender's content is checked against the original. "
    "RapidJSON does not escape <, > and & (nor U+2028/9): on the \"shared escapes\" history, "
    "where both write byte-identical documents (checked), the work is the same.",
]


if __name__ == "__main__":
    main()
