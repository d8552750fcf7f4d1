#!/usr/bin/env python3
"""Ensemble patches on the executable corpus, against bsdiff and xdelta3.

  run-ensemble-bench.py [--build DIR] [--corpus DIR] [--repeat N] [--only REGEX]

For every pair of the corpus (see ../shared/corpus/README.md; fetch it with
fetch.sh into <source>/corpus) it makes an ensemble patch with `vxpatch
mkpatch`, checks that `vxpatch apply` rebuilds the new file exactly, and
prints one table row: the patch sizes of vxpatch, bsdiff and `xdelta3 -9`,
the apply CPU time and peak memory of vxpatch against bspatch (best of N runs),
and the peak memory in relation to the new file. A second table compares the
making of the patch (vxpatch mkpatch against bsdiff: CPU time and peak
memory), and a third shows where the bytes of each patch are: the compressed
size of each body stream's diff and, for the encoded programs, of the diff of
each program stream alone (from `mkpatch --streams`), so that work on the
generator goes where the bytes are.

The summary prints every target with its figure and whether it is met:
  patch size:  median <= 0.5x bsdiff's patch, no pair above bsdiff's;
  applying:    CPU time median <= 1.3x bspatch's, every pair <= 2x; whole-process
               peak memory <= 3x the new file for every new file of 1 MB or more;
  generating:  mkpatch CPU time and peak memory <= bsdiff's on every pair.

The peak memory of a process includes what it takes whatever the file: its
libraries, program text and allocator. For vxpatch that alone exceeds 3x every
file below about 1.3 MB, and for bspatch every file below about 0.4 MB. So each
tool's baseline is measured too, as the peak of patching a 1 KiB file, and the
columns "data/new" give the peak less that baseline in relation to the new
file: what applying the patch holds for the file's sake. Needs bsdiff, bspatch,
xdelta3 and GNU time (/usr/bin/time).
"""

SIZE_MEDIAN_TARGET = 0.5
SIZE_MAX_TARGET = 1.0
TIME_TARGET = 1.3
TIME_MAX_TARGET = 2.0
MEMORY_TARGET = 3.0
MEMORY_FROM_BYTES = 1000 * 1000
import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def timed(command):
    """Runs the command: (CPU seconds, user plus system; peak resident KiB). CPU time
    rather than elapsed time, so that other load on the machine does not count; the
    peak memory from GNU time, whose small process is what the command is forked from."""
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), error))
    return usage.ru_utime + usage.ru_stime, int(error.strip().splitlines()[-1])


def best(command, repeat):
    runs = [timed(command) for _ in range(repeat)]
    return min(r[0] for r in runs), min(r[1] for r in runs)


def baselines(vxpatch, work, repeat):
    """The peak KiB of vxpatch and of bspatch patching a 1 KiB file (no executable in it)."""
    old = os.path.join(work, "small.old")
    new = os.path.join(work, "small.new")
    data = bytearray(random.Random(1).randbytes(1024))
    with open(old, "wb") as f:
        f.write(data)
    data[100:116] = b"sixteen changed!"
    with open(new, "wb") as f:
        f.write(data)
    patch = os.path.join(work, "small.patch")
    bs = os.path.join(work, "small.bsdiff")
    result = os.path.join(work, "small.result")
    subprocess.run([vxpatch, "mkpatch", old, new, patch], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["bsdiff", old, new, bs], check=True)
    _, vxpatch_kib = best([vxpatch, "apply", old, patch, result], repeat)
    _, bspatch_kib = best(["bspatch", old, result, bs], repeat)
    return vxpatch_kib, bspatch_kib


def program_streams(vxpatch, old, new, patch):
    """The report of `mkpatch --streams`: {name: compressed diff bytes} for the
    body's diffs and for each encoded-program stream's diff alone."""
    # A build without --streams fails here; its rows then stay empty.
    output = subprocess.run([vxpatch, "mkpatch", old, new, patch, "--streams"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    sizes = {}
    body = re.search(r"body streams: elements (\d+), parameter diff (\d+), program diff (\d+), final diff (\d+)",
                     output)
    if body:
        sizes.update(zip(("elements", "parameters", "programs", "final"), map(int, body.groups())))
    line = re.search(r"program streams \([^)]*\):(.*)", output)
    if line:
        for name, _new, diff in re.findall(r"(\w+) (\d+)/(\d+)", line.group(1)):
            sizes[name] = int(diff)
    return sizes


STREAM_COLUMNS = ("programs", "final", "ops", "copy_bytes", "copy_counts", "rel32_ix", "rel32_rvas", "abs32_ix",
                  "abs32_rvas")


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--corpus", default=os.environ.get("VX_CORPUS_DIR", os.path.join(SOURCE, "corpus")))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", help="only the pairs whose name matches this regular expression")
    args = parser.parse_args()

    vxpatch = os.path.join(args.build, "bin", "vxpatch")
    pairs_file = os.path.join(args.corpus, "pairs.tsv")
    if not os.path.exists(vxpatch):
        sys.exit("no %s: build the vxpatch_tool target first" % vxpatch)
    if not os.path.exists(pairs_file):
        sys.exit("no corpus at %s: run ../shared/corpus/fetch.sh %s" % (args.corpus, args.corpus))

    with open(pairs_file) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    if args.only:
        rows = [row for row in rows if re.search(args.only, row[0])]

    ratios, xdelta_ratios, time_ratios, memory_ratios, data_ratios, bspatch_data_ratios = [], [], [], [], [], []
    large_memory_ratios, make_rows, stream_rows = [], [], []
    with tempfile.TemporaryDirectory() as work:
        idle_kib, bspatch_idle_kib = baselines(vxpatch, work, args.repeat)
        print("baseline, the peak of patching a 1 KiB file: vxpatch %.1f MiB, bspatch %.1f MiB\n" % (
            idle_kib / 1024, bspatch_idle_kib / 1024))

        header = ("pair", "new size", "vxpatch", "bsdiff", "xdelta3", "vx/bs", "apply cpu s", "bspatch cpu s",
                  "time x", "apply MiB", "bspatch MiB", "mem/new", "data/new", "bspatch data/new")
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for row in rows:
            if len(row) < 5:
                continue
            pair, old, new = row[0], os.path.join(args.corpus, row[3]), os.path.join(args.corpus, row[4])
            patch = os.path.join(work, "patch")
            result = os.path.join(work, "result")
            bs = os.path.join(work, "bsdiff")
            xd = os.path.join(work, "xdelta")
            stream_rows.append((pair, program_streams(vxpatch, old, new, patch)))
            make_s, make_kib = timed([vxpatch, "mkpatch", old, new, patch])
            bsdiff_s, bsdiff_kib = timed(["bsdiff", old, new, bs])
            make_rows.append((pair, make_s, bsdiff_s, make_kib, bsdiff_kib))
            subprocess.run(["xdelta3", "-9", "-f", "-e", "-s", old, new, xd], check=True)
            apply_s, apply_kib = best([vxpatch, "apply", old, patch, result], args.repeat)
            if not same(result, new):
                sys.exit("%s: vxpatch apply did not rebuild the new file" % pair)
            bspatch_s, bspatch_kib = best(["bspatch", old, result, bs], args.repeat)
            new_size = os.path.getsize(new)
            sizes = [os.path.getsize(p) for p in (patch, bs, xd)]
            ratio = sizes[0] / sizes[1]
            time_ratio = apply_s / bspatch_s if bspatch_s > 0 else float("nan")
            memory_ratio = apply_kib * 1024 / new_size
            ratios.append(ratio)
            xdelta_ratios.append(sizes[0] / sizes[2])
            time_ratios.append(time_ratio)
            memory_ratios.append(memory_ratio)
            if new_size >= MEMORY_FROM_BYTES:
                large_memory_ratios.append((memory_ratio, pair))
            data_ratio = max(apply_kib - idle_kib, 0) * 1024 / new_size
            data_ratios.append(data_ratio)
            bspatch_data_ratio = max(bspatch_kib - bspatch_idle_kib, 0) * 1024 / new_size
            bspatch_data_ratios.append(bspatch_data_ratio)
            print("| %s | %d | %d | %d | %d | %.2f | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f | %.2f | %.2f |" % (
                pair, new_size, sizes[0], sizes[1], sizes[2], ratio, apply_s, bspatch_s, time_ratio,
                apply_kib / 1024, bspatch_kib / 1024, memory_ratio, data_ratio, bspatch_data_ratio))
            sys.stdout.flush()
    if not ratios:
        sys.exit("no pairs in %s" % pairs_file)

    print("\nmaking the patch: vxpatch mkpatch against bsdiff (one run each)\n")
    header = ("pair", "mkpatch cpu s", "bsdiff cpu s", "time x", "mkpatch MiB", "bsdiff MiB", "memory x")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    make_time_ratios, make_memory_ratios = [], []
    for pair, make_s, bsdiff_s, make_kib, bsdiff_kib in make_rows:
        time_x = make_s / bsdiff_s if bsdiff_s > 0 else float("nan")
        memory_x = make_kib / bsdiff_kib
        make_time_ratios.append((time_x, pair))
        make_memory_ratios.append((memory_x, pair))
        print("| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f |" % (pair, make_s, bsdiff_s, time_x, make_kib / 1024,
                                                                  bsdiff_kib / 1024, memory_x))

    print("\nwhere the patch bytes are: compressed diff sizes in bytes; \"programs\" and \"final\" are the body's")
    print("program diff and final diff, the other columns the diff of each encoded-program stream alone\n")
    print("| pair | " + " | ".join(STREAM_COLUMNS) + " |")
    print("|" + "---|" * (len(STREAM_COLUMNS) + 1))
    for pair, sizes in stream_rows:
        print("| %s | " % pair + " | ".join(str(sizes.get(name, 0)) for name in STREAM_COLUMNS) + " |")

    def verdict(value, target):
        return "met" if value <= target else "MISSED"

    def worst(values):
        return max(values) if values else (float("nan"), "-")

    median_ratio = statistics.median(ratios)
    worst_size = worst(list(zip(ratios, (row[0] for row in stream_rows))))
    median_time = statistics.median(time_ratios)
    worst_time = worst(list(zip(time_ratios, (row[0] for row in stream_rows))))
    worst_memory = worst(large_memory_ratios)
    worst_make_time = worst(make_time_ratios)
    worst_make_memory = worst(make_memory_ratios)
    print("\nmedian patch size vxpatch/xdelta3 %.2f; median apply peak memory %.2fx the new file, less the baseline "
          "%.2fx (bspatch: %.2fx)" % (statistics.median(xdelta_ratios), statistics.median(memory_ratios),
                                      statistics.median(data_ratios), statistics.median(bspatch_data_ratios)))
    print("\nensemble patch targets (%d pairs):" % len(ratios))
    print("  patch size / bsdiff:       median %.2f, target <= %.2f: %s" % (
        median_ratio, SIZE_MEDIAN_TARGET, verdict(median_ratio, SIZE_MEDIAN_TARGET)))
    print("  patch size / bsdiff:       worst %.2f (%s), target <= %.2f: %s" % (
        worst_size[0], worst_size[1], SIZE_MAX_TARGET, verdict(worst_size[0], SIZE_MAX_TARGET)))
    print("  apply cpu / bspatch:       median %.2f, target <= %.2f: %s" % (
        median_time, TIME_TARGET, verdict(median_time, TIME_TARGET)))
    print("  apply cpu / bspatch:       worst %.2f (%s), target <= %.2f: %s" % (
        worst_time[0], worst_time[1], TIME_MAX_TARGET, verdict(worst_time[0], TIME_MAX_TARGET)))
    if large_memory_ratios:
        print("  apply peak / new file:     worst %.2f (%s) of %d files >= 1 MB, target <= %.2f: %s" % (
            worst_memory[0], worst_memory[1], len(large_memory_ratios), MEMORY_TARGET,
            verdict(worst_memory[0], MEMORY_TARGET)))
    else:
        print("  apply peak / new file:     no new file of 1 MB or more among the pairs")
    print("  mkpatch cpu / bsdiff:      worst %.2f (%s), median %.2f, target <= 1.00: %s" % (
        worst_make_time[0], worst_make_time[1], statistics.median(r for r, _ in make_time_ratios),
        verdict(worst_make_time[0], 1.0)))
    print("  mkpatch peak / bsdiff:     worst %.2f (%s), median %.2f, target <= 1.00: %s" % (
        worst_make_memory[0], worst_make_memory[1], statistics.median(r for r, _ in make_memory_ratios),
        verdict(worst_make_memory[0], 1.0)))
    print("  (CPU figures taken at load average %s)" % open("/proc/loadavg").read().split()[0])


if __name__ == "__main__":
    main()
