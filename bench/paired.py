#!/usr/bin/python3
"""The turn, memory and start-up rows measured against the floor, as paired ratios.

    paired.py BUILD_DIR [--baseline BASELINE_BUILD_DIR] [--quick] [--out FILE]

Runs as bench.py does (see there: a private network as root, the stand-in on 127.0.0.1) and
prints a Markdown section, also written to FILE. The reference of every turn row is the floor on
OpenSSL and nghttp2 (rulechat_bench_floor fd|mem[+z], see floor.cpp). Within each round every
contender runs once, in an order rotated round by round, and each one's time per turn is divided
by the reference's of the same round: the rows give the median of these paired ratios with their
quartiles, which hold still on a shared machine where absolute times drift by +-15 % from one run
to the next. Peak memory is read by rulechat_bench_peak, a small fork/exec parent, not from this
driver; start-up is timed in rotated order too.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import bench as b

FLOORS = {"floor-fd": "fd", "floor-fd+z": "fd+z", "floor-mem": "mem", "floor-mem+z": "mem+z"}


class Setup(b.Setup):
    def command(self, who, questions, answer_bytes, first_bytes):
        name = who.split("@")[0].split(":")[0]
        if name in FLOORS:
            return [str(self.floor), FLOORS[name], str(questions), b.SYSTEM, b.MODEL,
                    str(answer_bytes), str(first_bytes)], None
        return super().command(who, questions, answer_bytes, first_bytes)


def rotations(items, rounds):
    for round_ in range(rounds):
        shift = round_ % len(items)
        yield items[shift:] + items[:shift]


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


def paired_turns(setup, contenders, questions, turns, answer_bytes, first_bytes, rounds, skip):
    """Seconds per turn of every contender in every round, the rounds rotated."""
    times = {who: [] for who in contenders}
    for order in rotations(contenders, rounds):
        for who in order:
            arrivals, _, _ = b.timed_run(setup, who, questions, turns, answer_bytes, first_bytes)
            times[who].append(b.per_turn(arrivals, skip))
    return times


def ratio_text(times, who, reference):
    ratios = [a / r for a, r in zip(times[who], times[reference])]
    q1, q2, q3 = quartiles(ratios)
    return q2, f"{q2:.3f}x (quartiles {q1:.3f}-{q3:.3f})"


def peak(setup, who, questions, turns, answer_bytes):
    """Peak resident bytes of one run of `who`, read by the fork/exec wrapper."""
    wrapper = setup.build / "bench" / "rulechat_bench_peak"
    with b.Server(setup.build, answer_bytes) as server:
        command, stdin_path = setup.command(who, questions, answer_bytes, 0)
        with open(stdin_path, "rb") as stdin:
            done = subprocess.run(b.PIN_CLIENT + [str(wrapper)] + command, stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=setup.work,
                                  env=setup.environment(server, who))
    answers = done.stdout.count(b.MARKER)
    if done.returncode != 0 or answers != turns:
        raise RuntimeError(f"{who}: status {done.returncode}, {answers} of {turns} answers")
    line = [x for x in done.stderr.decode().split() if x.startswith("peak_rss_bytes=")][-1]
    return int(line.split("=")[1])


def start_rotated(setup, commands, rounds):
    """Median seconds from spawning each command to its exit, "exit" on its stdin, rotated."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OPENAI_API_KEY": b.KEY,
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
                argv = b.PIN_CLIENT + commands[name]
                started = time.perf_counter()
                pid = os.posix_spawn(argv[0] if os.path.isabs(argv[0]) else
                                     subprocess.check_output(["which", argv[0]]).decode().strip(),
                                     argv, env, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                if status != 0:
                    raise RuntimeError(f"{name}: exit status {status}")
                if index >= 5:
                    samples[name].append(time.perf_counter() - started)
    finally:
        os.chdir(here)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--baseline", type=pathlib.Path)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args()
    b.NOT_DIRECT = b.isolate()
    if b.NOT_DIRECT is not None:
        raise SystemExit(f"paired: the floor needs the direct route ({b.NOT_DIRECT}); run as root")
    build = args.build.resolve()
    baseline = args.baseline.resolve() if args.baseline else None
    rounds = 7 if args.quick else 21
    work = pathlib.Path(tempfile.mkdtemp(prefix="rulechat-paired-"))
    setup = Setup(build, baseline, work)
    before = ["baseline"] if baseline else []
    lines = []
    load_start = b.load_average()

    def row(what, figure, ratio, target="", met=None):
        verdict = "" if met is None else ("met" if met else "NOT met")
        lines.append(f"| {what} | {figure} | {ratio} | {target} | {verdict} |")

    def say(text):
        print(text, file=sys.stderr, flush=True)

    lines += ["| measure | median | paired ratio | target | |", "| --- | --- | --- | --- | --- |"]

    say("turns with 1 KB answers")
    turns = 100
    questions = setup.questions(turns, 100)
    who = ["floor-fd+z", "floor-fd", "floor-mem+z", "rulechat", "rulechat:certdir"] + before
    times = paired_turns(setup, who, questions, turns, 1024, 0, rounds, 0)
    lines.append("| **One turn: 100 turns of 100 B questions and 1 KB gzip answers, HTTP/2** "
                 "| | | | |")
    for name in who:
        figure = b.fmt_time(statistics.median(times[name]))
        if name == "floor-fd+z":
            row("floor fd+z (records to the socket, gzip inflated): the reference", figure, "1x")
            continue
        value, text = ratio_text(times, name, "floor-fd+z")
        if name == "rulechat":
            row("rulechat", figure, text, "<= 1.05x", value <= 1.05)
        elif name == "rulechat:certdir":
            value2, text2 = ratio_text(times, name, "rulechat")
            row("rulechat with SSL_CERT_DIR=/etc/ssl/certs", figure, f"{text2} of rulechat",
                "<= 1.02x", value2 <= 1.02)
        elif name == "baseline":
            _, text2 = ratio_text(times, "rulechat", "baseline")
            row("rulechat before", figure, f"{text}; rulechat {text2} of before")
        else:
            row(f"floor {FLOORS[name]}", figure, text)

    for size, label, hturns in ((1 << 20, "1 MB", 30), (10 << 20, "10 MB", 10)):
        say(f"turns with {label} of history")
        hq = setup.questions(hturns, 100)
        who = ["floor-mem+z", "floor-fd+z", "rulechat"] + before
        times = paired_turns(setup, who, hq, hturns, 100, size, rounds, 1)
        lines.append(f"| **One turn after a first answer of {label}** | | | | |")
        for name in who:
            figure = b.fmt_time(statistics.median(times[name]))
            if name == "floor-mem+z":
                row("floor mem+z (256 KiB sends, gzip inflated): the reference", figure, "1x")
                continue
            value, text = ratio_text(times, name, "floor-mem+z")
            if name == "rulechat":
                row("rulechat", figure, text, "<= 1.10x", value <= 1.10)
            elif name == "baseline":
                _, text2 = ratio_text(times, "rulechat", "baseline")
                row("rulechat before", figure, f"{text}; rulechat {text2} of before")
            else:
                row(f"floor {FLOORS[name]}", figure, text)

    say("peak memory")
    lines.append("| **Peak RSS by the fork/exec wrapper, 4 KB questions and 4 KB answers** "
                 "| | | | |")
    mturns = 300 if args.quick else 1000
    mq = setup.questions(mturns, 4096)
    one = setup.questions(1, 4096)
    docs = setup.documents(mq, 4096, 0)
    history = docs[-1].stat().st_size - setup.documents(one, 4096, 0)[-1].stat().st_size
    for name in ["rulechat"] + before:
        small = statistics.median(peak(setup, name, one, 1, 4096) for _ in range(3))
        large = statistics.median(peak(setup, name, mq, mturns, 4096) for _ in range(3))
        growth = (large - small) / history
        row(f"{'rulechat' if name == 'rulechat' else 'rulechat before'}: 1 turn / {mturns} turns",
            f"{b.fmt_bytes(small)} / {b.fmt_bytes(large)}",
            f"growth {growth:.2f}x the history ({b.fmt_bytes(history)})",
            "<= 1.15x" if name == "rulechat" else "",
            growth <= 1.15 if name == "rulechat" else None)

    say("first question with and without SSL_CERT_DIR")
    first = setup.questions(1, 100)
    firsts = {who: [] for who in ("rulechat", "rulechat:certdir")}
    for order in rotations(list(firsts), rounds):
        for name in order:
            arrivals, _, started = b.timed_run(setup, name, first, 1, 1024)
            firsts[name].append(arrivals[0] - started)
    value, text = ratio_text(firsts, "rulechat:certdir", "rulechat")
    lines.append("| **First question (start-up, resolution, TCP, TLS, first exchange)** | | | | |")
    row("rulechat", b.fmt_time(statistics.median(firsts["rulechat"])), "1x")
    row("rulechat with SSL_CERT_DIR=/etc/ssl/certs",
        b.fmt_time(statistics.median(firsts["rulechat:certdir"])), text, "<= 1.10x",
        value <= 1.10)

    say("start-up")
    commands = {"rulechat": [str(build / "rulechat")],
                "empty": [str(build / "bench" / "rulechat_bench_linked")]}
    if baseline:
        commands["baseline"] = [str(baseline / "rulechat")]
    starts = start_rotated(setup, commands, rounds * 3)
    value, text = ratio_text(starts, "rulechat", "empty")
    lines.append("| **Start-up to the first prompt, rotated order** | | | | |")
    row("an empty C++ program linking libssl, libcrypto, libnghttp2, libcares, libz",
        b.fmt_time(statistics.median(starts["empty"])), "1x")
    row("rulechat", b.fmt_time(statistics.median(starts["rulechat"])), text, "<= 1.05x",
        value <= 1.05)
    if baseline:
        _, text = ratio_text(starts, "baseline", "empty")
        row("rulechat before", b.fmt_time(statistics.median(starts["baseline"])), text)

    lines.append("")
    lines.append(f"Load average (1/5/15 min) at start / end: {load_start}; {b.load_average()}. "
                 f"{rounds} rounds.")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
