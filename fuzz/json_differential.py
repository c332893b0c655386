#!/usr/bin/env python3
"""Holds json::validate's verdicts against Python's json module over corpus directories.

    json_differential.py JSON_VERDICT DIR...

JSON_VERDICT is the json_verdict tool from the fuzz build. Python's reader differs from ours in
known ways, which are normalised here before comparing:

* It accepts NaN, Infinity and -Infinity: parse_constant refuses them.
* It refuses integers over 4,300 digits (int conversion limit): numbers are kept as text.
* It limits nesting by the recursion limit rather than at 10,000 levels: the limit and stack
  are raised, and a value nested deeper than 10,000 containers counts as refused.
* Given bytes, it detects UTF-16/32 and skips a UTF-8 BOM, and it refuses bytes that are not
  UTF-8. We judge bytes: strings may hold any byte from 0x20 up (repaired to U+FFFD when
  decoded), a BOM is refused. So the bytes are decoded here with surrogateescape, which keeps
  every byte's place: inside a string Python then accepts it, outside one it refuses it.
* With strict=False it accepts raw control characters in strings: strict=True is used.
* Lone surrogate escapes such as "\\ud800" are accepted by both (we repair them to U+FFFD).
"""

import json
import pathlib
import subprocess
import sys
import threading

LIMIT = 10000


class Refused(Exception):
    pass


def refuse_constant(name):
    raise Refused(name)


def depth(value):
    """Nesting of containers, the top one counting 1; without recursion."""
    deepest = 0
    stack = [(value, 1)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, (list, dict)):
            deepest = max(deepest, level)
            stack.extend((child, level + 1) for child in
                         (item.values() if isinstance(item, dict) else item))
    return deepest


def python_accepts(data: bytes) -> bool:
    text = data.decode("utf-8", "surrogateescape")
    try:
        value = json.loads(text, strict=True, parse_constant=refuse_constant,
                           parse_int=str, parse_float=str)
    except (json.JSONDecodeError, Refused):
        return False
    return depth(value) <= LIMIT


def our_verdicts(tool, paths):
    verdicts = {}
    for start in range(0, len(paths), 500):
        batch = paths[start:start + 500]
        out = subprocess.run([tool, *map(str, batch)], check=True, capture_output=True).stdout
        for line in out.decode("utf-8", "surrogateescape").splitlines():
            verdict, path = line.split("\t", 1)
            verdicts[path] = verdict == "accept"
    return verdicts


def compare(tool, dirs):
    paths = sorted(p for d in dirs for p in pathlib.Path(d).iterdir() if p.is_file())
    ours = our_verdicts(tool, paths)
    disagreements = []
    accepted = 0
    for path in paths:
        data = path.read_bytes()
        theirs = python_accepts(data)
        accepted += theirs
        if ours[str(path)] != theirs:
            disagreements.append((path, ours[str(path)], data))
    print(f"{len(paths)} documents, {accepted} accepted by Python, "
          f"{len(disagreements)} disagreements")
    for path, we_accept, data in disagreements[:20]:
        print(f"  {path}: validate {'accepts' if we_accept else 'refuses'}, Python "
              f"{'refuses' if we_accept else 'accepts'}: {data[:120]!r}")
    return not disagreements


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    # Deeply nested documents recurse in Python's reader; give it the room.
    sys.setrecursionlimit(1_000_000)
    threading.stack_size(1 << 29)
    result = []
    worker = threading.Thread(target=lambda: result.append(compare(sys.argv[1], sys.argv[2:])))
    worker.start()
    worker.join()
    sys.exit(0 if result and result[0] else 1)


if __name__ == "__main__":
    main()
