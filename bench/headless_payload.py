#!/usr/bin/env python3
"""A command carrying 1 MiB through marlune-headless (request line written to its reply line read),
against the same line decoded, re-encoded and decoded again by Python's json module, and a 1 MiB
explicit manuscript save against its parts: 1 MiB in (the first command), 1 MiB out with the
revision check's read and hash (an explicit read), the atomic replacement and the verification's
read and hash back (both done here: temporary file, fsync, rename, fsync of the folder; the file
read whole and hashed). Everything is measured interleaved in one run.
    python3 bench/headless_payload.py <build-dir> [repetitions]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 30
size = 1 << 20

data_home = tempfile.mkdtemp(prefix="marlune-payload-bench-")
manuscript_dir = tempfile.mkdtemp(prefix="marlune-payload-ms-")
env = dict(os.environ, XDG_DATA_HOME=data_home)
# Large pipe buffers, so the reading of 1 MiB reply lines costs this script little.
child = subprocess.Popen([os.path.join(build, "marlune-headless")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, bufsize=1 << 22)
next_id = 0


def call(cmd, payload):
    global next_id
    next_id += 1
    line = json.dumps({"id": next_id, "cmd": cmd, "payload": payload}, separators=(",", ":")).encode() + b"\n"
    started = time.perf_counter()
    child.stdin.write(line)
    child.stdin.flush()
    while True:
        reply = child.stdout.readline()
        if not reply:
            sys.exit("marlune-headless ended")
        if reply.startswith(b'{"id":%d,' % next_id):
            return time.perf_counter() - started, json.loads(reply), line


big = {"blob": "x" * size}
small = {}
_, _, big_line = call("app_health", big)


def python_round_trip():
    started = time.perf_counter()
    json.loads(json.dumps(json.loads(big_line)))
    return time.perf_counter() - started


path = os.path.join(manuscript_dir, "m.md")
with open(path, "w") as f:
    f.write("a" * size)
target = {"filePath": path, "expectedPathIdentity": path, "expectedFileName": "m.md", "locationMode": "external"}
_, first, _ = call("read_explicit_manuscript_file", target)
revision = first["ok"]["revision"]
flip = True


def save():
    global revision, flip
    elapsed, reply, _ = call("save_explicit_manuscript_file_atomic",
                             dict(target, expectedRevision=revision, content=("b" if flip else "a") * size))
    flip = not flip
    revision = reply["ok"]["revision"]
    return elapsed


def read():
    return call("read_explicit_manuscript_file", target)[0]


replacement = os.path.join(manuscript_dir, "floor.md")
replacement_bytes = [b"a" * size, b"b" * size]


def replace_file():
    started = time.perf_counter()
    temp = replacement + ".tmp"
    fd = os.open(temp, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    os.write(fd, replacement_bytes[0 if flip else 1])
    os.fsync(fd)
    os.close(fd)
    os.rename(temp, replacement)
    folder = os.open(manuscript_dir, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(folder)
    os.close(folder)
    return time.perf_counter() - started


def read_back():
    started = time.perf_counter()
    # A checksum no slower than the backend's content hash, so the floor is not flattered.
    with open(replacement, "rb", buffering=0) as f:
        zlib.crc32(f.read())
    return time.perf_counter() - started


samples = {"headless_1mib": [], "python_json_round_trip": [], "headless_small": [], "headless_save_1mib": [],
           "headless_read_1mib": [], "file_replacement_1mib": [], "read_back_1mib": [], "save_floor": []}
for _ in range(repetitions):
    samples["headless_1mib"].append(call("app_health", big)[0])
    samples["python_json_round_trip"].append(python_round_trip())
    samples["headless_small"].append(call("app_health", small)[0])
    samples["headless_save_1mib"].append(save())
    samples["headless_read_1mib"].append(read())
    samples["file_replacement_1mib"].append(replace_file())
    samples["read_back_1mib"].append(read_back())
    samples["save_floor"].append(samples["headless_1mib"][-1] + samples["headless_read_1mib"][-1] +
                                 samples["file_replacement_1mib"][-1] + samples["read_back_1mib"][-1])

child.stdin.write(b'{"control":"exit"}\n')
child.stdin.close()
child.wait(timeout=30)
subprocess.run(["rm", "-rf", data_home, manuscript_dir], check=False)

median = {name: statistics.median(values) for name, values in samples.items()}
for name, value in median.items():
    print(f"{name}: median {value * 1e3:.2f} ms of {repetitions}")
ratio = median["headless_1mib"] / median["python_json_round_trip"]
print(f"headless_1mib: {median['headless_1mib'] * 1e9:.0f} ns vs python_json_round_trip "
      f"{median['python_json_round_trip'] * 1e9:.0f} ns: ratio {ratio:.2f}x (target 1.00x{'' if ratio <= 1 else ', ABOVE TARGET'})")
save_ratio = median["headless_save_1mib"] / median["save_floor"]
print(f"headless_save_1mib (explicit save): {median['headless_save_1mib'] * 1e9:.0f} ns vs save_floor (headless_1mib + "
      f"headless_read_1mib + file_replacement_1mib + read_back_1mib) {median['save_floor'] * 1e9:.0f} ns: ratio {save_ratio:.2f}x "
      f"(target 1.50x{'' if save_ratio <= 1.5 else ', ABOVE TARGET'})")
if os.environ.get("MARLUNE_BENCH_TABLE"):
    with open(os.environ["MARLUNE_BENCH_TABLE"], "a", encoding="utf-8") as table:
        table.write("\t".join(["headless 1 MiB payload (headless_payload)", f"{median['headless_1mib'] * 1e3:.1f} ms",
                                f"{median['python_json_round_trip'] * 1e3:.1f} ms", f"{ratio:.2f}×", "≤ 1.00×",
                                "OK" if ratio <= 1 else "OVER"]) + "\n")
        table.write("\t".join(["headless 1 MiB explicit manuscript save (headless_payload)", f"{median['headless_save_1mib'] * 1e3:.1f} ms",
                                f"{median['save_floor'] * 1e3:.1f} ms", f"{save_ratio:.2f}×", "≤ 1.50×",
                                "OK" if save_ratio <= 1.5 else "OVER"]) + "\n")
