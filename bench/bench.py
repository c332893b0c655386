#!/usr/bin/python3
"""Runs rulechat's benchmarks and writes bench/RESULTS.md whole (called by bench/run; see there).

    bench.py BUILD_DIR [--baseline BASELINE_BUILD_DIR] [--quick]

Every peer is rulechat_bench_server on 127.0.0.1, and the whole run takes place in network and
mount namespaces of its own (see isolate; root only), where api.openai.com names 127.0.0.1 and the
stand-in listens on port 443: every contender takes the direct route, as most users do, and
h2load, which speaks to no proxy, runs against the very same listener. The reference of every
turn row is the floor on OpenSSL and nghttp2 (rulechat_bench_floor fd|mem[+z], see floor.cpp).
Within each round every contender of a row group runs once, in an order rotated round by round,
and each one's time is divided by the reference's of the same round: the rows give the median of
these paired ratios with their quartiles, which hold still on a shared machine where absolute
times drift by +-15 % from one run to the next. Peak memory is read by rulechat_bench_peak, a
small fork/exec parent, not from this driver; start-up is timed in rotated order too. Times per
turn come from when each "AI Response:" arrives on the contender's standard output: (arrival of
the last - arrival of the first) / (turns - 1), so start-up and the first turn's TLS handshake
are left out and every contender is timed the same way.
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
# The floor's ways of writing, by contender name (see floor.cpp).
FLOORS = {"floor-fd": "fd", "floor-fd+z": "fd+z", "floor-mem": "mem", "floor-mem+z": "mem+z"}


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
        """The contender's environment: the direct route, unless `who` ends in "@proxy"; with
        ":certdir", SSL_CERT_DIR names the system's certificates too."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OPENAI_API_KEY": KEY,
               "SSL_CERT_FILE": server.ca, "NODE_EXTRA_CA_CERTS": server.ca,
               "HOME": str(self.work)}
        if NOT_DIRECT is not None or who.endswith("@proxy"):
            env["HTTPS_PROXY"] = server.proxy
        if ":certdir" in who:
            env["SSL_CERT_DIR"] = str(SYSTEM_CERT_DIR)
        return env

    def command(self, who, questions, answer_bytes, first_bytes):
        """The contender's command line and the file for its stdin (None: it reads no stdin)."""
        who = who.split("@")[0].split(":")[0]
        if who == "rulechat":
            return [str(self.build / "rulechat")], questions
        if who == "baseline":
            return [str(self.baseline / "rulechat")], questions
        if who == "node":
            return ["node", str(self.node)], questions
        if who in FLOORS or who == "libcurl":
            return [str(self.floor), FLOORS.get(who, "run"), str(questions), SYSTEM, MODEL,
                    str(answer_bytes), str(first_bytes)], None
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


def per_turn(arrivals, skip=0):
    """Seconds per turn between the answers, leaving out the first `skip` intervals."""
    return (arrivals[-1] - arrivals[skip]) / (len(arrivals) - 1 - skip)


def h2load_request(setup, doc, answer_bytes, counts):
    """h2load at steady state: `h2load -n N -c 1 -m 1 -d doc` on one kept-open TLS connection,
    with rulechat's fields and no per-request log, for the two request counts of `counts`; the
    difference of its own "finished in" times over the difference of the counts is the time of
    one request, without the connection's set-up."""
    def finished(requests):
        with Server(setup.build, answer_bytes) as server:
            command = PIN_CLIENT + [
                "h2load", "-n", str(requests), "-c", "1", "-m", "1", "-t", "1", "-d", str(doc),
                "-H", "content-type: application/json", "-H", f"authorization: Bearer {KEY}",
                "-H", "accept-encoding: gzip", ENDPOINT]
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        found = re.search(r"finished in ([0-9.]+)(us|ms|s),", done.stdout)
        if done.returncode != 0 or f"{requests} succeeded" not in done.stdout or not found:
            raise RuntimeError(f"h2load failed:\n{done.stdout}")
        return float(found.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[found.group(2)]
    small, large = counts
    return (finished(large) - finished(small)) / (large - small)


def curl_turn(setup, docs, answer_bytes):
    """The curl command-line tool, one process per turn as a shell user runs it: the median wall
    time of a process over `docs` (new process, TLS handshake every turn)."""
    times = []
    with Server(setup.build, answer_bytes) as server:
        env = setup.environment(server)
        for path in docs:
            command = PIN_CLIENT + [
                "curl", "-sS", "--compressed", "--cacert", server.ca, "-H",
                "Content-Type: application/json", "-H", f"Authorization: Bearer {KEY}",
                "--data-binary", f"@{path}", ENDPOINT]
            if "HTTPS_PROXY" in env:
                command[-1:-1] = ["--proxy", server.proxy]
            start = time.perf_counter()
            done = subprocess.run(command, stdout=subprocess.DEVNULL, env=env)
            times.append(time.perf_counter() - start)
            if done.returncode != 0:
                raise RuntimeError("curl failed")
    return median(times)


def rotations(items, rounds):
    for round_ in range(rounds):
        shift = round_ % len(items)
        yield items[shift:] + items[:shift]


def paired_rounds(measures, rounds):
    """Seconds of every contender in every round: within a round each one is measured once, in
    an order rotated round by round. `measures` maps a name to a function measuring it once."""
    times = {name: [] for name in measures}
    for order in rotations(list(measures), rounds):
        for name in order:
            times[name].append(measures[name]())
    return times


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


def paired(times, who, reference):
    """The median of `who`'s time over `reference`'s of the same round, and as text with the
    quartiles."""
    q1, q2, q3 = quartiles([a / r for a, r in zip(times[who], times[reference])])
    return q2, f"{q2:.3f}x (quartiles {q1:.3f}-{q3:.3f})"


def turn_measures(setup, contenders, questions, turns, answer_bytes, first_bytes, skip=0):
    """The functions measuring one run of each turn contender: seconds per turn."""
    def one(who):
        return lambda: per_turn(
            timed_run(setup, who, questions, turns, answer_bytes, first_bytes)[0], skip)
    return {who: one(who) for who in contenders}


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


def start_rotated(setup, commands, rounds):
    """Seconds from spawning each command (posix_spawn, no shell) to its exit, "exit" on its
    stdin and its stdout to /dev/null, in the work directory, on the contenders' cores; the
    commands in rotated order round by round, after five rounds of warming up."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OPENAI_API_KEY": KEY,
           "HOME": str(setup.work)}
    actions = [(os.POSIX_SPAWN_OPEN, 0, str(setup.work / "exit.txt"), os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    names = list(commands)
    samples = {name: [] for name in names}
    here = os.getcwd()
    os.chdir(setup.work)
    try:
        for index, order in enumerate(rotations(names, rounds + 5)):
            for name in order:
                argv = PIN_CLIENT + commands[name]
                path = shutil.which(argv[0]) or argv[0]
                started = time.perf_counter()
                pid = os.posix_spawn(path, argv, env, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                took = time.perf_counter() - started
                if status != 0:
                    raise RuntimeError(f"{name}: exit status {status}")
                if index >= 5:
                    samples[name].append(took)
    finally:
        os.chdir(here)
    return samples


def peak(setup, who, questions, turns, answer_bytes):
    """Peak resident bytes of one run of `who`, read by the fork/exec wrapper (Linux carries the
    peak across exec, so this driver's own size would otherwise be every child's floor)."""
    wrapper = setup.build / "bench" / "rulechat_bench_peak"
    with Server(setup.build, answer_bytes) as server:
        command, stdin_path = setup.command(who, questions, answer_bytes, 0)
        with open(stdin_path, "rb") as stdin:
            done = subprocess.run(PIN_CLIENT + [str(wrapper)] + command, stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=setup.work,
                                  env=setup.environment(server, who))
    answers = done.stdout.count(MARKER)
    if done.returncode != 0 or answers != turns:
        raise RuntimeError(f"{who}: status {done.returncode}, {answers} of {turns} answers")
    line = [x for x in done.stderr.decode().split() if x.startswith("peak_rss_bytes=")][-1]
    return int(line.split("=")[1])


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


def plot(growth, sizes, path, work):
    lines = [("h2load", "h2load at steady state (bare HTTP/2 request)", 13, 3),
             ("libcurl", "the libcurl loop", 7, 1), ("floor-mem+z", "floor mem+z", 11, 4),
             ("rulechat", "rulechat", 5, 1), ("baseline", "rulechat before", 9, 2)]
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
set title "Cost of one turn against the history's size (local stand-in, HTTP/2, direct)"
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
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for trying bench/run")
    args = parser.parse_args()
    global NOT_DIRECT
    NOT_DIRECT = isolate()
    if NOT_DIRECT is not None:
        raise SystemExit(f"bench: the floor needs the direct route ({NOT_DIRECT}); run as root")
    build = args.build.resolve()
    baseline = args.baseline.resolve() if args.baseline else None
    rounds = 7 if args.quick else 21
    work = pathlib.Path(tempfile.mkdtemp(prefix="rulechat-bench-"))
    setup = Setup(build, baseline, work)
    before = ["baseline"] if baseline else []
    load_before = load_average()
    began = time.monotonic()
    table = Table()

    def say(text):
        print(f"[{time.monotonic() - began:5.0f} s] {text}", file=sys.stderr, flush=True)

    def before_rows(times, reference, prefix=""):
        if baseline:
            _, text = paired(times, "baseline", reference)
            _, text2 = paired(times, "rulechat", "baseline")
            table.add(f"{prefix}rulechat before", fmt_time(median(times["baseline"])),
                      f"{text}; rulechat {text2} of before")

    # 1. JSON ----------------------------------------------------------------------------------
    say("1/6 JSON reader and writer (Google Benchmark)")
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
        base_rate = js_base.get(f"DecodeOurs/{size}")
        table.add(f"decode {label}: ours", fmt_rate(o),
                  f"{o / base_rate:.2f}x before" if base_rate else "")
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
        base_rate = js_base.get(f"EncodeOurs/html:{kind}")
        table.add(f"encode 1,000 x 10 KB ({label}): ours", fmt_rate(o),
                  f"{o / base_rate:.2f}x before" if base_rate else "")
        table.add(f"encode ({label}): RapidJSON Writer (validating UTF-8)", fmt_rate(r),
                  f"ours {o / r:.2f}x", "ours >= 1x", o >= r)
        table.add(f"encode ({label}): nlohmann/json", fmt_rate(n), f"ours {o / n:.2f}x")

    # 2. Turns ---------------------------------------------------------------------------------
    say("2/6 turns with 1 KB answers")
    turns, qbytes, abytes = 100, 100, 1024
    questions = setup.questions(turns, qbytes)
    logs = same_documents(setup, questions, turns, abytes, 0,
                          ["floor-fd+z", "libcurl", "rulechat", "node"])
    identical = logs["floor-fd+z"] == logs["rulechat"] == logs["libcurl"]
    if not identical:
        raise SystemExit("rulechat and the floors sent different documents: the comparison is void")
    node_sizes = sum(int(line.split()[1]) for line in logs["node"] if line)
    our_sizes = sum(int(line.split()[1]) for line in logs["rulechat"] if line)
    protocols = {who: sorted({line.split()[0] for line in log if line}) for who, log in logs.items()}
    docs = setup.documents(questions, abytes, 0)[1:]
    middle = docs[len(docs) // 2]
    measures = turn_measures(setup, ["floor-fd+z", "floor-fd", "floor-mem+z", "rulechat",
                                     "rulechat:certdir"] + before
                             + ["libcurl", "node", "libcurl@proxy", "rulechat@proxy"],
                             questions, turns, abytes, 0)
    measures["h2load"] = lambda: h2load_request(setup, middle, abytes, (50, 550))
    measures["curl"] = lambda: curl_turn(setup, docs[::10], abytes)
    # The tightest targets: half as many rounds again.
    times = paired_rounds(measures, rounds * 3 // 2)
    end_parts = parts(setup, questions, abytes, 0)
    table.section(f"2. One turn: {turns} turns of {qbytes} B questions and {fmt_bytes(abytes)} "
                  "gzip answers, HTTP/2, direct")
    fig = {who: fmt_time(median(values)) for who, values in times.items()}
    table.add("floor fd+z (records to the socket, gzip inflated): the reference", fig["floor-fd+z"],
              "1x")
    for who in ("floor-fd", "floor-mem+z"):
        table.add(f"floor {who[6:]}", fig[who], paired(times, who, "floor-fd+z")[1])
    value, text = paired(times, "rulechat", "floor-fd+z")
    table.add("rulechat", fig["rulechat"], text, "<= 1.05x", value <= 1.05)
    value, text = paired(times, "rulechat:certdir", "rulechat")
    table.add(f"rulechat with SSL_CERT_DIR={SYSTEM_CERT_DIR}", fig["rulechat:certdir"],
              f"{text} of rulechat", "<= 1.02x", value <= 1.02)
    before_rows(times, "floor-fd+z")
    _, text = paired(times, "h2load", "floor-fd+z")
    _, text2 = paired(times, "rulechat", "h2load")
    table.add("h2load at steady state (one connection, the middle document, no log)", fig["h2load"],
              f"{text}; rulechat {text2} of it")
    _, text = paired(times, "libcurl", "floor-fd+z")
    value, text2 = paired(times, "rulechat", "libcurl")
    table.add("the libcurl loop (one easy handle, documents made in advance)", fig["libcurl"],
              f"{text}; rulechat {text2} of it", "rulechat <= 1.0x", value <= 1.0)
    value, _ = paired(times, "curl", "rulechat")
    table.add("curl CLI, one process per turn", fig["curl"], f"rulechat {value:.1f}x faster",
              ">= 5x", value >= 5)
    value, _ = paired(times, "node", "rulechat")
    table.add("Node REPL (openai npm)", fig["node"], f"rulechat {value:.1f}x faster", ">= 3x",
              value >= 3)
    _, text = paired(times, "rulechat@proxy", "libcurl@proxy")
    table.add("through the CONNECT proxy: the libcurl loop / rulechat",
              f"{fig['libcurl@proxy']} / {fig['rulechat@proxy']}", f"rulechat {text} of it")
    table.add("  writing the last document whole / appending one message to the history "
              "(in process)", f"{fmt_time(end_parts['encode'])} / {fmt_time(end_parts['append'])}",
              f"{fmt_bytes(int(end_parts['document_bytes']))} document")

    # 3. History -------------------------------------------------------------------------------
    sizes = [10240, 102400, 1048576, 10485760]
    growth = {}
    table.section("3. One turn against the history's size (100 B questions and answers after "
                  "a first answer of that size)")
    for size in sizes:
        say(f"3/6 turns after a first answer of {fmt_bytes(size)}")
        count = 10 if size >= 10485760 else 30
        hq = setup.questions(count, qbytes)
        hdocs = setup.documents(hq, 100, size)[2:]
        hmiddle = hdocs[len(hdocs) // 2]
        measures = turn_measures(setup, ["floor-mem+z", "floor-fd+z", "rulechat"] + before
                                 + ["libcurl"], hq, count, 100, size, skip=1)
        counts = (3, 9) if size >= 10485760 else (5, 25) if size >= 1048576 else (20, 220)
        measures["h2load"] = lambda d=hmiddle, c=counts: h2load_request(setup, d, 100, c)
        times = paired_rounds(measures, max(5, rounds // 2) if size >= 10485760 else rounds)
        growth[size] = {who: median(values) for who, values in times.items()}
        fig = {who: fmt_time(value) for who, value in growth[size].items()}
        label = fmt_bytes(size)
        table.add(f"history {label}: floor mem+z (256 KiB sends, gzip inflated), the reference",
                  fig["floor-mem+z"], "1x")
        table.add(f"history {label}: floor fd+z", fig["floor-fd+z"],
                  paired(times, "floor-fd+z", "floor-mem+z")[1])
        value, text = paired(times, "rulechat", "floor-mem+z")
        if size >= 1048576:
            table.add(f"history {label}: rulechat", fig["rulechat"], text, "<= 1.10x",
                      value <= 1.10)
        else:
            table.add(f"history {label}: rulechat", fig["rulechat"], text)
        before_rows(times, "floor-mem+z", f"history {label}: ")
        for who, what in (("h2load", "h2load at steady state"), ("libcurl", "the libcurl loop")):
            _, text = paired(times, who, "floor-mem+z")
            _, text2 = paired(times, "rulechat", who)
            table.add(f"history {label}: {what}", fig[who], f"{text}; rulechat {text2} of it")
        size_parts = parts(setup, hq, 100, size)
        table.add(f"  history {label}: writing the document whole (in process)",
                  fmt_time(size_parts["encode"]),
                  f"{size_parts['encode'] / growth[size]['floor-mem+z']:.2f}x the floor's turn")
    plot(growth, sizes, BENCH / "turn_cost.png", work)

    # 4. Memory --------------------------------------------------------------------------------
    say("4/6 peak memory")
    mturns = 300 if args.quick else 1000
    mq = setup.questions(mturns, 4096)
    one = setup.questions(1, 4096)
    history = (setup.documents(mq, 4096, 0)[-1].stat().st_size
               - setup.documents(one, 4096, 0)[-1].stat().st_size)
    table.section(f"4. Peak RSS by the fork/exec wrapper, 4 KB questions and 4 KB answers")
    peaks = {}
    for who in ["rulechat"] + before:
        small = median([peak(setup, who, one, 1, 4096) for _ in range(3)])
        large = median([peak(setup, who, mq, mturns, 4096) for _ in range(3)])
        peaks[who] = large
        growth_ratio = (large - small) / history
        mine = who == "rulechat"
        table.add(f"{'rulechat' if mine else 'rulechat before'}: 1 turn / {mturns} turns",
                  f"{fmt_bytes(small)} / {fmt_bytes(large)}",
                  f"growth {growth_ratio:.2f}x the history ({fmt_bytes(history)})",
                  "<= 1.15x" if mine else "", growth_ratio <= 1.15 if mine else None)
    node_peak = peak(setup, "node", mq, mturns, 4096)
    table.add(f"Node REPL: {mturns} turns", fmt_bytes(node_peak),
              f"rulechat {peaks['rulechat'] / node_peak:.2f}x", "<= 0.25x",
              peaks["rulechat"] <= 0.25 * node_peak)

    # 5. First question ------------------------------------------------------------------------
    say("5/6 first question")
    first = setup.questions(1, qbytes)

    def first_answer(who):
        def measure():
            arrivals, _, started = timed_run(setup, who, first, 1, abytes)
            return arrivals[0] - started
        return measure
    firsts = ["libcurl", "rulechat", "rulechat:certdir"] + before + (
        ["baseline:certdir"] if baseline else [])
    times = paired_rounds({who: first_answer(who) for who in firsts}, rounds)
    fig = {who: fmt_time(median(values)) for who, values in times.items()}
    table.section("5. First question (start-up, resolution, TCP, TLS, first exchange)")
    table.add("the libcurl loop", fig["libcurl"], "1x")
    value, text = paired(times, "rulechat", "libcurl")
    table.add("rulechat", fig["rulechat"], text, "<= 1.0x", value <= 1.0)
    files = sum(1 for _ in SYSTEM_CERT_DIR.iterdir())
    value, text = paired(times, "rulechat:certdir", "rulechat")
    table.add(f"rulechat with SSL_CERT_DIR={SYSTEM_CERT_DIR} ({files} entries)",
              fig["rulechat:certdir"], f"{text} of rulechat", "<= 1.10x", value <= 1.10)
    before_rows(times, "libcurl")
    if baseline:
        table.add(f"rulechat before with SSL_CERT_DIR={SYSTEM_CERT_DIR}",
                  fig["baseline:certdir"],
                  f"{paired(times, 'baseline:certdir', 'baseline')[1]} of rulechat before")

    # 6. Start-up ------------------------------------------------------------------------------
    say("6/6 start-up")
    # Programs of about one size take turns; the peers, which take from three to sixty times as
    # long and disturb what runs after them, take turns with rulechat in rounds of their own.
    ours_start = {"empty": [str(build / "bench" / "rulechat_bench_linked")],
                  "rulechat": [str(build / "rulechat")]}
    if baseline:
        ours_start["baseline"] = [str(baseline / "rulechat")]
    times = start_rotated(setup, ours_start, rounds * 3)
    peers = start_rotated(setup, {"rulechat": [str(build / "rulechat")],
                                  "curl": ["curl", "--version"], "node": ["node", str(setup.node)]},
                          rounds)
    fig = {who: fmt_time(median(values)) for who, values in (peers | times).items()}
    table.section("6. Start-up to the first prompt (config.json present, \"exit\" on stdin), "
                  "rotated order")
    table.add("an empty C++ program linking libssl, libcrypto, libnghttp2, libcares, libz, libedit",
              fig["empty"], "1x")
    value, text = paired(times, "rulechat", "empty")
    table.add("rulechat", fig["rulechat"], text, "<= 1.05x", value <= 1.05)
    if baseline:
        table.add("rulechat before", fig["baseline"], paired(times, "baseline", "empty")[1])
    value, text = paired(peers, "rulechat", "curl")
    table.add("curl --version", fig["curl"], f"rulechat {text} of it", "<= 0.2x", value <= 0.2)
    value, _ = paired(peers, "node", "rulechat")
    table.add("Node REPL", fig["node"], f"rulechat {value:.0f}x faster", ">= 30x", value >= 30)

    # Output -----------------------------------------------------------------------------------
    say("done")
    print(table.text())
    info = machine() + [("load average (1/5/15 min) at start / end",
                         f"{load_before}; {load_average()}"),
                        ("rounds", f"{rounds}{' (--quick)' if args.quick else ''}; the run took "
                                   f"{(time.monotonic() - began) / 60:.1f} minutes")]
    notes = [
        f"Turns: rulechat and the floors sent byte-identical documents (sizes and CRC-32 logged "
        f"by the stand-in: {identical}); h2load and curl sent the floor's documents from files; "
        "the Node REPL's documents hold the same conversation but JSON.stringify leaves <, > and "
        f"& unescaped ({node_sizes:,} bytes in all against {our_sizes:,}). Protocols seen: "
        + ", ".join(f"{who} {'/'.join(p)}" for who, p in protocols.items()) + "."]
    with open(BENCH / "RESULTS.md", "w") as out:
        out.write("# Benchmark results\n\n")
        out.write(f"Written whole by `bench/run` on {time.strftime('%Y-%m-%d %H:%M %Z')}"
                  f"{' (quick: fewer rounds)' if args.quick else ''}, except the last sections, "
                  "which it copies from bench/analysis.md. \"before\" is rulechat built from the "
                  "baseline sources"
                  f"{' (' + os.environ.get('RULECHAT_BENCH_BASELINE_REF', '') + ')' if baseline else ''}"
                  ", run side by side with the current ones. The machine is shared with other "
                  "work: absolute times move by about ±15 % from one run to the next; the paired "
                  "ratios, each contender against the reference of the same round, hold still "
                  "within a few per cent.\n\n")
        out.write("## Machine\n\n| | |\n| --- | --- |\n")
        for key, value in info:
            out.write(f"| {key} | {value} |\n")
        out.write("\n## Figures\n\n")
        out.write(table.markdown() + "\n\n")
        out.write("![cost of one turn against the history size](turn_cost.png)\n\n")
        out.write("## How they were measured\n\n")
        for note in notes + METHOD:
            out.write(f"- {note}\n")
        out.write("\n" + (BENCH / "analysis.md").read_text())
    shutil.rmtree(work, ignore_errors=True)


METHOD = [
    "Route: the run takes place in network and mount namespaces of its own (unshare(2) as root, "
    "as tests/e2e/run-isolated does): only loopback, /etc/hosts mapping api.openai.com to "
    "127.0.0.1, host names looked up in that file alone, and the stand-in's TLS service on "
    "127.0.0.1:443. Every contender takes the direct route to that one listener, as most users "
    "do, but for the proxied row, which sends the libcurl loop and rulechat through the "
    "stand-in's CONNECT proxy (a relay thread, one more hop each way).",
    "Peer: bench/stand_in_server.cpp (nghttp2 + OpenSSL, certificate for api.openai.com issued at "
    "start-up by a CA made at start-up, CONNECT proxy), started afresh for every run, answering "
    "each request at once with an answer made in advance, gzip-encoded when asked. Every "
    "contender reaches it as https://api.openai.com, trusting the test CA (rulechat and the "
    "floors via SSL_CERT_FILE, curl via --cacert, Node via NODE_EXTRA_CA_CERTS; h2load verifies "
    "no certificate).",
    "Paired rounds: within a round every contender of a row group runs once, in an order "
    "rotated round by round, and each one's time is divided by the reference's of the same "
    "round; a row gives the median of its own times and the median of these ratios with their "
    "quartiles (31 rounds for the 1 KB turn, 21 elsewhere, 10 at 10 MB of history; a third of that "
    "with --quick, 5 at least). \"rulechat x of it\" "
    "pairs rulechat with that peer the same way.",
    "The floor: bench/floor.cpp on OpenSSL and nghttp2 alone, the documents made before its loop "
    "(byte for byte what rulechat sends); per turn nghttp2 frames the request into one buffer, "
    "one SSL_write_ex takes it all, and the answer is read with read-ahead on. fd: OpenSSL "
    "writes its records straight to the socket, one call a record, as a plain client does; mem: "
    "into a memory BIO sent 256 KiB at a time; +z: gzip asked for and the answer inflated. The "
    "reference of the 1 KB turn is fd+z, the variant that does what rulechat does with small "
    "documents; of the turns with a large history mem+z, which gathers its records as rulechat "
    "does.",
    "Time per turn: (arrival of the last \"AI Response:\" - arrival of the first) / (turns - 1) "
    "on the contender's standard output, the questions all on stdin at once. After a large first "
    "answer, from the second answer on: the turn after the first answer also writes that answer "
    "into the history once.",
    "Peers, each run as its best user would: h2load (nghttp2-client) at steady state, "
    "`h2load -n N -c 1 -m 1 -d doc` with rulechat's content-type, authorization and "
    "accept-encoding: gzip fields on one kept-open TLS connection, no per-request log, the time "
    "of a request taken as the difference of its \"finished in\" times for two request counts "
    "(550 and 50 at 1 KB answers) over the difference of the counts, so that the connection's "
    "set-up drops out; its document is the middle one of the conversation (the documents grow "
    "evenly, so it is of their mean size); it neither unpacks nor parses the answer and keeps no "
    "history, and it reads its -d file again for every request. The libcurl loop: "
    "bench/floor.cpp's \"run\", one libcurl easy handle set up once (HTTP/2 over TLS, gzip asked "
    "for and unpacked by libcurl, the roots by file name), documents made before the loop. curl: "
    "one `curl --compressed --data-binary @doc` process per turn over every tenth document of "
    "the conversation, the median of them per round (a new process and TLS handshake every "
    "turn). Node REPL: bench/node/repl.mjs, openai's client with undici's fetch (Agent, or "
    "ProxyAgent through the proxy; HTTP/2 offered by ALPN, maxRetries 0); it differs from "
    "rulechat in JSON.stringify's escapes and in asking for br, gzip and deflate.",
    "First question: from starting the process to its first \"AI Response:\" on stdout, one "
    "question on stdin: start-up, name resolution, TCP connect, TLS handshake (for rulechat "
    "loading the trusted roots too) and the first exchange, paired rounds. The libcurl loop "
    "makes its one document first, as it does all of them.",
    "Contender and stand-in are pinned to cores of their own (taskset: two for the contender, "
    "four for the stand-in) when the machine has six or more, and the driver keeps to the cores "
    "left.",
    "Start-up: wall time from posix_spawn to the exit (no shell), \"exit\" on stdin, 63 rounds "
    "(21 with --quick) in rotated order after five of warming up, on the contenders' cores; "
    "curl and Node, which take far longer and disturb what follows them, in 21 rounds of their "
    "own with rulechat, against which they are paired. The "
    "empty program (bench/linked_empty.cpp) does nothing but have the dynamic loader map and "
    "relocate the transport's libraries: what any program that links them pays before main.",
    "Memory: the peak resident set (ru_maxrss) read by bench/peak.cpp, a small fork/exec parent, "
    "not by this driver (Linux carries the peak across exec); the median of three runs; growth: "
    "the peak of the long run minus that of a one-turn run, over the growth of the history (the "
    "last request document's size less the first's).",
    "JSON: bench/json_bench.cpp with Google Benchmark, the best of 10 repetitions (6 with "
    "--quick), interleaved at random, the current and the baseline build taking turns, on one "
    "core; all built with the same flags (CMake Release, -O3, no -march). RapidJSON parses with "
    "kParseValidateEncodingFlag and writes with kWriteValidateEncodingFlag into a buffer "
    "reserved as ours is; simdjson gets its padded copy made outside the timing (it validates "
    "UTF-8 in its first stage); every contender's content is checked against the original. "
    "RapidJSON does not escape <, > and & (nor U+2028/9): on the \"shared escapes\" history, "
    "where both write byte-identical documents (checked), the work is the same.",
]


if __name__ == "__main__":
    main()
