"""The rounds a side-by-side benchmark script wrote, one line a run: "build|case|key=value ...".
Shared by the scripts that run several builds in turns, so that they read and print alike."""
import collections


def read_runs(path):
    """The cases in the order first run, and each (case, build)'s runs as dicts of their values."""
    runs, order = collections.defaultdict(list), []
    for raw in open(path):
        name, case, line = raw.rstrip("\n").split("|", 2)
        if case not in order:
            order.append(case)
        runs[(case, name)].append(dict(kv.split("=", 1) for kv in line.split() if "=" in kv))
    return order, runs


def values(runs, key):
    """The runs' numbers for `key`; runs without one (unfinished, failed) are left out."""
    out = []
    for run in runs:
        try:
            out.append(float(run[key]))
        except (KeyError, ValueError):
            pass
    return out


def column(numbers, aggregate):
    return f"{aggregate(numbers):9.2f}" if numbers else f"{'-':>9}"
