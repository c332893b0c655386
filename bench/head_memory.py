#!/usr/bin/python3
"""Peak memory of rulechat for an answer whose head is just within the 10 MiB limit, made of
about two million empty fields, over HTTP/1.1 and HTTP/2.

    head_memory.py RULECHAT_BINARY [--fields N]

The stand-in service (tests/stand_in) answers on 127.0.0.1 through its CONNECT proxy, so nothing
leaves the machine. Each run asks one question; the figure is the peak resident set of the
rulechat process itself (VmHWM in /proc/PID/status, read while it waits for the next question),
not of this driver; wait4's ru_maxrss would count the driver's own size from before the exec.
The baseline is the same run with an ordinary head; the row gives the peak above it.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "stand_in"))

from stand_in import Answer, StandIn  # noqa: E402

CONFIG = '{"model": "gpt-4o-mini", "instructions": "Rules.", "ruleset": "Chess"}'
PROMPT = b"Enter your prompt (or type 'exit' to quit): "
# "a: " and CRLF over HTTP/1.1: five bytes a field, measured the same over HTTP/2.
FIELD_BYTES = 5
LIMIT = 10485760


def peak_kib(binary: str, service: StandIn, answer: Answer) -> int:
    """Runs one turn against `answer` and returns the peak resident set of rulechat, in KiB."""
    service.script(answer)
    with tempfile.TemporaryDirectory() as workdir:
        pathlib.Path(workdir, "config.json").write_text(CONFIG)
        env = {"PATH": "/usr/bin:/bin", "OPENAI_API_KEY": "sk-bench"}
        env.update(service.environment())
        process = subprocess.Popen([os.path.abspath(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, cwd=workdir, env=env)
        process.stdin.write(b"How do I castle?\n")
        process.stdin.flush()
        printed = b""
        while not printed.endswith(b"AI Response: Fine.\n" + PROMPT):
            data = os.read(process.stdout.fileno(), 65536)
            if not data:
                raise SystemExit(f"unexpected output: {printed[:300]!r}")
            printed += data
        status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
        process.stdin.close()
        process.wait()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--fields", type=int, default=(LIMIT - 4096) // FIELD_BYTES)
    args = parser.parse_args()
    fields = [("a", "")] * args.fields
    print(f"{args.fields} fields, {args.fields * FIELD_BYTES} bytes of head")
    print("| protocol | baseline peak | peak with the head | above baseline |")
    print("| --- | ---: | ---: | ---: |")
    for http2 in (False, True):
        with StandIn(http2=http2) as service:
            base = peak_kib(args.binary, service, Answer.reply("Fine."))
            big = peak_kib(args.binary, service, Answer.reply("Fine.", headers=fields))
        print(f"| {'HTTP/2' if http2 else 'HTTP/1.1'} | {base / 1024:.1f} MiB | "
              f"{big / 1024:.1f} MiB | {(big - base) / 1024:.1f} MiB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
