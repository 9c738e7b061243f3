#!/usr/bin/env python3
"""What the library log costs and delivers at a process's end, against several builds of
libtressolin in turns (LD_LIBRARY_PATH=<its lib folder>), through build/out/tests/tressolin_log_child
of this tree (the library's public side only):

  pipeline  the child logs ENTRIES entries (some 400 bytes each) into /dev/stdout, which is
            `| tee FILE | a terminal` that shows 16 KiB/s (it reads 4 KiB every 250 ms), and ends;
            how many entries reach FILE, and how long the child takes to end;
  ends      how long a child that logs 500 entries (some 200 kB) takes to end, into: the null
            device; a pipe whose reader takes nothing, after replacing 0, 1, 3 and 8 logs onto
            such pipes; the full device; a pipe whose reader has gone;
  fork      a process forks 20 children while a thread of it logs without pause into a pipe
            (read slowly for 200 ms, then as fast as it comes); each child logs nothing, or 200
            entries, and ends by exit(0) without an exec: how many hang (killed after 20 s), how
            long the others take, and how many of their entries reach the reader.

With SIGPIPE=ignored in the environment the children start with SIGPIPE ignored, as Node.js runs
(the disposition this script has itself); otherwise with its default action.

Usage: bench/tressolin/log_exit_bench.py ROUNDS [pipeline|ends|fork ...] name=LIBDIR [name=LIBDIR ...]
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.environ.get(
    "LOG_CHILD", os.path.join(HERE, "..", "..", "build", "out", "tests", "tressolin_log_child"))


def env_for(lib):
    return dict(os.environ, LD_LIBRARY_PATH=lib)


# Passed to every start of the child: whether it keeps this process's SIGPIPE ignored.
START = {"restore_signals": os.environ.get("SIGPIPE") != "ignored"}


def read_all(fd, pause=0.0, block=1 << 16, sink=None):
    """Reads fd to its end, `block` bytes at a time with `pause` after each read."""
    while True:
        data = os.read(fd, block)
        if not data:
            return
        if sink is not None:
            sink.append(data)
        if pause:
            time.sleep(pause)


def pipeline(lib, entries):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "app.log")
        terminal_r, terminal_w = os.pipe()
        started = time.monotonic()
        child = subprocess.Popen([CHILD, "/dev/stdout", str(entries), "300"], env=env_for(lib),
                                 stdout=subprocess.PIPE, **START)
        tee = subprocess.Popen(["tee", out], stdin=child.stdout, stdout=terminal_w)
        child.stdout.close()
        os.close(terminal_w)
        reading = threading.Thread(target=read_all, args=(terminal_r, 0.25, 4096))
        reading.start()
        child.wait()
        took = time.monotonic() - started
        tee.wait()
        reading.join()
        os.close(terminal_r)
        with open(out, "rb") as f:
            kept = len(re.findall(rb"\n\d+ e{300}\n", f.read()))
        return kept, took


def end_time(lib, path, replaced=0, reader="open"):
    r, w = os.pipe()
    if reader == "gone":
        os.close(r)
    started = time.monotonic()
    status = subprocess.run([CHILD, path, "500", "300", str(replaced)], env=env_for(lib), stdout=w,
                            timeout=120, **START).returncode
    took = time.monotonic() - started
    os.close(w)
    if reader != "gone":
        os.close(r)
    return took, status


def fork(lib, children=20, entries=200):
    with tempfile.TemporaryDirectory() as folder:
        report = os.path.join(folder, "report")
        r, w = os.pipe()
        process = subprocess.Popen([CHILD, "--fork", "/dev/stdout", str(children), str(entries),
                                    report], env=env_for(lib), stdout=w, **START)
        os.close(w)
        time.sleep(0.2)
        parts = []
        read_all(r, sink=parts)
        os.close(r)
        process.wait(timeout=120)
        text = b"".join(parts)
        got = len(re.findall(rb"\nchild \d+ \d+\n", text))
        with open(report) as f:
            lines = f.read().splitlines()
        hung = sum(1 for line in lines if line.endswith("hung"))
        times = [float(m.group(1)) for line in lines
                 if (m := re.search(r"after ([\d.]+) ms", line))]
        return hung, times, got, children * entries


def main():
    rounds = int(sys.argv[1])
    modes = [a for a in sys.argv[2:] if "=" not in a] or ["pipeline", "ends", "fork"]
    libs = [a.split("=", 1) for a in sys.argv[2:] if "=" in a]
    entries = int(os.environ.get("PIPELINE_ENTRIES", "3000"))
    results = {}
    for _ in range(rounds):
        for name, lib in libs:
            if "pipeline" in modes:
                results.setdefault((name, "pipeline"), []).append(pipeline(lib, entries))
            if "ends" in modes:
                for case in [("null device", "/dev/null", 0, "none"),
                             ("unread pipe", "/dev/stdout", 0, "open"),
                             ("unread pipe, 1 replaced", "/dev/stdout", 1, "open"),
                             ("unread pipe, 3 replaced", "/dev/stdout", 3, "open"),
                             ("unread pipe, 8 replaced", "/dev/stdout", 8, "open"),
                             ("full device", "/dev/full", 0, "none"),
                             ("reader gone", "/dev/stdout", 0, "gone")]:
                    results.setdefault((name, case[0]), []).append(end_time(lib, *case[1:]))
            if "fork" in modes:
                for entries_each in (0, 200):
                    results.setdefault((name, f"fork {entries_each}"), []).append(
                        fork(lib, entries=entries_each))
    load = open("/proc/loadavg").read().split()[:3]
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, load average {' '.join(load)} "
          f"at the end; {rounds} rounds; SIGPIPE {'default' if START['restore_signals'] else 'ignored'}")
    for (name, what), runs in results.items():
        if what == "pipeline":
            kept = [k for k, _ in runs]
            took = [t for _, t in runs]
            print(f"{name:10} pipeline: {min(kept)}-{max(kept)} of {entries} entries kept; child "
                  f"ended after {min(took):.1f}-{max(took):.1f} s")
        elif what.startswith("fork"):
            hung = sum(h for h, _, _, _ in runs)
            times = [t for _, ts, _, _ in runs for t in ts]
            got = [g for _, _, g, _ in runs]
            median = statistics.median(times) if times else float("nan")
            print(f"{name:10} {what} entries each: {hung} of {sum(len(ts) + h for h, ts, _, _ in runs)} children "
                  f"hung; the others ended after {min(times or [0]):.0f}-{max(times or [0]):.0f} ms "
                  f"(median {median:.0f}); {min(got)}-{max(got)} of {runs[0][3]} of their entries "
                  f"reached the reader")
        else:
            took = [t for t, _ in runs]
            bad = [s for _, s in runs if s != 0]
            print(f"{name:10} ends, {what:24}: {min(took):.2f}-{max(took):.2f} s "
                  f"(median {statistics.median(took):.2f})" + (f"; status {bad}" if bad else ""))


if __name__ == "__main__":
    main()
