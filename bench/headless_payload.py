#!/usr/bin/env python3
"""A command carrying 1 MiB through marlune-headless (request line written to its reply line read),
against the same line decoded, re-encoded and decoded again by Python's json module; and a 1 MiB
explicit manuscript save, of Markdown made of 64-byte lines and of text without a line break,
against its floor: the request line sent through a process that only echoes it back (1 MiB in and
1 MiB out, the same bytes, escapes included) plus the save's file work done here (the old file read
and hashed, a temporary file written and fsynced, renamed over it, the folder fsynced, the new file
read back and hashed). Everything is measured interleaved in one run.
    python3 bench/headless_payload.py <build-dir> [repetitions]
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 30
size = 1 << 20

data_home = tempfile.mkdtemp(prefix="marlune-payload-bench-")
manuscript_dir = tempfile.mkdtemp(prefix="marlune-payload-ms-")
env = dict(os.environ, XDG_DATA_HOME=data_home)
# Large pipe buffers, so the reading of 1 MiB reply lines costs this script little.
child = subprocess.Popen([os.path.join(build, "marlune-headless")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, bufsize=1 << 22)
# The plain transfer of the floor: each line read whole, then written back as it is. Lines are read
# into one buffer that is kept, so the echo allocates nothing per line.
ECHO = """
import os
buffer = bytearray(1 << 21)
view = memoryview(buffer)
filled = 0
while True:
    if filled == len(buffer):
        view.release()
        buffer.extend(bytes(len(buffer)))
        view = memoryview(buffer)
    n = os.readv(0, [view[filled:]])
    if n == 0:
        break
    start, end = 0, buffer.find(b"\\n", filled, filled + n)
    filled += n
    while end >= 0:
        while start <= end:
            start += os.write(1, view[start:end + 1])
        end = buffer.find(b"\\n", start, filled)
    if start:
        view[:filled - start] = view[start:filled]
        filled -= start
"""
echo = subprocess.Popen([sys.executable, "-c", ECHO], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1 << 22)
next_id = 0


def request_line(cmd, payload):
    global next_id
    next_id += 1
    return json.dumps({"id": next_id, "cmd": cmd, "payload": payload}, separators=(",", ":")).encode() + b"\n"


def call(cmd, payload):
    line = request_line(cmd, payload)
    prefix = line[:line.index(b',"cmd"') + 1]
    started = time.perf_counter()
    child.stdin.write(line)
    child.stdin.flush()
    while True:
        reply = child.stdout.readline()
        if not reply:
            sys.exit("marlune-headless ended")
        if reply.startswith(prefix):
            return time.perf_counter() - started, json.loads(reply), line


def echo_line(line):
    started = time.perf_counter()
    echo.stdin.write(line)
    echo.stdin.flush()
    back = echo.stdout.readline()
    elapsed = time.perf_counter() - started
    if back != line:
        sys.exit("the echo process answered another line")
    return elapsed


big = {"blob": "x" * size}
small = {}
call("app_health", big)


def python_round_trip(line):
    started = time.perf_counter()
    json.loads(json.dumps(json.loads(line)))
    return time.perf_counter() - started


def markdown_lines(tag):
    # 16,384 lines of 64 bytes: a line break every 63 characters, as in Markdown prose.
    words = "the quick brown fox jumps over the lazy dog while the text goes on and on"
    return "".join(f"{tag}{i:05d} {words}"[:63] + "\n" for i in range(size // 64))


def flat(tag):
    return tag * size


class Case:
    """One kind of content saved by the program and, for the floor, replaced in a file of its own."""

    def __init__(self, name, make):
        self.contents = [make("a"), make("b")]
        assert all(len(c.encode()) == size for c in self.contents)
        self.turn = 0
        self.path = os.path.join(manuscript_dir, f"{name}.md")
        self.floor_path = os.path.join(manuscript_dir, f"{name}-floor.md")
        for path in (self.path, self.floor_path):
            with open(path, "w") as f:
                f.write(self.contents[0])
        self.target = {"filePath": self.path, "expectedPathIdentity": self.path, "expectedFileName": f"{name}.md",
                       "locationMode": "external"}
        self.revision = call("read_explicit_manuscript_file", self.target)[1]["ok"]["revision"]
        self.last_request = b""

    def save(self):
        self.turn ^= 1
        elapsed, reply, self.last_request = call("save_explicit_manuscript_file_atomic",
                                                 dict(self.target, expectedRevision=self.revision,
                                                      content=self.contents[self.turn]))
        if reply.get("ok", {}).get("writeApplied") is not True:
            sys.exit(f"the save was not applied: {str(reply)[:300]}")
        self.revision = reply["ok"]["revision"]
        return elapsed

    def file_work(self):
        """The save's work on the file alone, on the floor's own copy with the content just saved."""
        started = time.perf_counter()
        with open(self.floor_path, "rb", buffering=0) as f:
            hashlib.sha256(f.read()).digest()
        temp = self.floor_path + ".tmp"
        fd = os.open(temp, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        view = memoryview(self.contents[self.turn].encode())
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        os.rename(temp, self.floor_path)
        folder = os.open(manuscript_dir, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(folder)
        os.close(folder)
        with open(self.floor_path, "rb", buffering=0) as f:
            hashlib.sha256(f.read()).digest()
        return time.perf_counter() - started


cases = {"lines": Case("lines", markdown_lines), "flat": Case("flat", flat)}
samples = {"headless_1mib": [], "python_json_round_trip": [], "headless_small": []}
for name in cases:
    for part in ("save", "echo", "file_work", "floor"):
        samples[f"{name}_{part}"] = []
for repetition in range(repetitions):
    elapsed, _, big_line = call("app_health", big)
    samples["headless_1mib"].append(elapsed)
    samples["python_json_round_trip"].append(python_round_trip(big_line))
    samples["headless_small"].append(call("app_health", small)[0])
    # The two kinds take turns at going first, so neither always follows the same work.
    for name, case in sorted(cases.items(), reverse=repetition % 2 == 1):
        samples[f"{name}_save"].append(case.save())
        samples[f"{name}_echo"].append(echo_line(case.last_request))
        samples[f"{name}_file_work"].append(case.file_work())
        samples[f"{name}_floor"].append(samples[f"{name}_echo"][-1] + samples[f"{name}_file_work"][-1])

child.stdin.write(b'{"control":"exit"}\n')
for process in (child, echo):
    process.stdin.close()
    process.wait(timeout=30)
subprocess.run(["rm", "-rf", data_home, manuscript_dir], check=False)

median = {name: statistics.median(values) for name, values in samples.items()}
for name, value in median.items():
    print(f"{name}: median {value * 1e3:.2f} ms of {repetitions}")
ratio = median["headless_1mib"] / median["python_json_round_trip"]
print(f"headless_1mib: {median['headless_1mib'] * 1e9:.0f} ns vs python_json_round_trip "
      f"{median['python_json_round_trip'] * 1e9:.0f} ns: ratio {ratio:.2f}x (target 1.00x{'' if ratio <= 1 else ', ABOVE TARGET'})")
rows = [["headless 1 MiB payload (headless_payload)", f"{median['headless_1mib'] * 1e3:.1f} ms",
         f"{median['python_json_round_trip'] * 1e3:.1f} ms", f"{ratio:.2f}×", "≤ 1.00×", "OK" if ratio <= 1 else "OVER"]]
for name, label in (("lines", "Markdown of 64-byte lines"), ("flat", "no line break")):
    save, floor = median[f"{name}_save"], median[f"{name}_floor"]
    save_ratio = save / floor
    print(f"{name}_save (explicit save, {label}): {save * 1e9:.0f} ns vs {name}_floor ({name}_echo + {name}_file_work) "
          f"{floor * 1e9:.0f} ns: ratio {save_ratio:.2f}x (target 1.50x{'' if save_ratio <= 1.5 else ', ABOVE TARGET'})")
    rows.append([f"headless 1 MiB explicit manuscript save, {label} (headless_payload)", f"{save * 1e3:.1f} ms",
                 f"{floor * 1e3:.1f} ms", f"{save_ratio:.2f}×", "≤ 1.50×", "OK" if save_ratio <= 1.5 else "OVER"])
if os.environ.get("MARLUNE_BENCH_TABLE"):
    with open(os.environ["MARLUNE_BENCH_TABLE"], "a", encoding="utf-8") as table:
        for row in rows:
            table.write("\t".join(row) + "\n")
# A row over its target fails the benchmark, after its rows are written.
sys.exit(1 if any(row[-1] != "OK" for row in rows) else 0)
