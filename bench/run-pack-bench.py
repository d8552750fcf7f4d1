#!/usr/bin/env python3
"""Packing the corpus executables, against xz with its x86 filter.

  run-pack-bench.py [--build DIR] [--corpus DIR] [--repeat N] [--only REGEX]

What a user downloads when no patch fits is the new file packed by `vxpatch
pack` (a preprocessed LZMA2 file; with executables inside, directive 2: the
encoded programs and a diff). For every new file of the corpus (see
../shared/corpus/README.md) this packs it, checks that `vxpatch unpack`
rebuilds it exactly, and compares on the same file in the same run:

  size:      the packed file against `xz -9 --x86` (BCJ + LZMA2 preset 9,
             spelled `xz --x86 --lzma2=preset=9`, since xz wants the LZMA2
             filter named after a BCJ filter);
  unpacking: the CPU time of `vxpatch unpack` against `xz -d`, both writing
             the file (best of N runs; CPU time, so that other load on the
             machine counts less).

Targets, judged on the x86 executables (ELF, PE and Mach-O for x86 and
x86-64): packed size <= 0.95x xz's on every file, unpacking CPU time <= 1.05x
xz's (median). ARM files are listed for information (xz --armthumb).
Needs xz and GNU time (/usr/bin/time).
"""

SIZE_TARGET = 0.95
TIME_TARGET = 1.05
X86_FORMATS = ("ELF64-x86-64", "ELF32-i386", "PE32-i386", "PE32+-x86-64", "MachO64-x86-64")

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def cpu_seconds(command, output, repeat):
    """The smallest CPU time (user plus system) of `repeat` runs, stdout to `output`."""
    best = None
    for _ in range(repeat):
        with open(output, "wb") as out:
            process = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(process.pid, 0)
            error = process.stderr.read().decode(errors="replace")
            process.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: %s\n%s" % (" ".join(command), error))
        seconds = usage.ru_utime + usage.ru_stime
        best = seconds if best is None else min(best, seconds)
    return best


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def directive(path):
    with open(path, "rb") as f:
        head = f.read(16)
    at = 0
    for _ in range(3):
        value, at = read_varint(head, at)
    return value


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

    size_ratios, time_ratios = [], []
    header = ("file", "format", "size", "directive", "vxpatch pack", "xz BCJ", "size x", "unpack cpu s",
              "xz -d cpu s", "time x")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    with tempfile.TemporaryDirectory() as work:
        packed = os.path.join(work, "packed")
        xz_file = os.path.join(work, "file.xz")
        result = os.path.join(work, "result")
        for row in rows:
            if len(row) < 5:
                continue
            pair, file_format, new = row[0], row[1], os.path.join(args.corpus, row[4])
            x86 = file_format in X86_FORMATS
            bcj = "--x86" if x86 else "--armthumb"
            subprocess.run([vxpatch, "pack", new, packed], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(xz_file, "wb") as out:
                subprocess.run(["xz", bcj, "--lzma2=preset=9", "-c", new], check=True, stdout=out)
            unpack_s = cpu_seconds([vxpatch, "unpack", packed, result], os.devnull, args.repeat)
            if not same(result, new):
                sys.exit("%s: vxpatch unpack did not rebuild the file" % pair)
            xz_s = cpu_seconds(["xz", "-d", "-c", xz_file], result, args.repeat)
            sizes = os.path.getsize(packed), os.path.getsize(xz_file)
            size_x = sizes[0] / sizes[1]
            time_x = unpack_s / xz_s if xz_s > 0 else float("nan")
            if x86:
                size_ratios.append((size_x, pair))
                time_ratios.append(time_x)
            print("| %s | %s | %d | %d | %d | %d | %.3f | %.3f | %.3f | %.2f |" % (
                pair, file_format + ("" if x86 else " (xz --armthumb)"), os.path.getsize(new), directive(packed),
                sizes[0], sizes[1], size_x, unpack_s, xz_s, time_x))
            sys.stdout.flush()
    if not size_ratios:
        sys.exit("no x86 executables among the pairs")

    def verdict(value, target):
        return "met" if value <= target else "MISSED"

    worst_size = max(size_ratios)
    median_size = statistics.median(r for r, _ in size_ratios)
    median_time = statistics.median(time_ratios)
    print("\npacking targets (%d x86 executables, load average %s):" % (
        len(size_ratios), open("/proc/loadavg").read().split()[0]))
    print("  packed size / xz -9 --x86: worst %.3f (%s), median %.3f, target <= %.2f: %s" % (
        worst_size[0], worst_size[1], median_size, SIZE_TARGET, verdict(worst_size[0], SIZE_TARGET)))
    print("  unpack cpu / xz -d:        median %.2f, worst %.2f, target <= %.2f: %s" % (
        median_time, max(time_ratios), TIME_TARGET, verdict(median_time, TIME_TARGET)))


if __name__ == "__main__":
    main()
