"""What the corpus benchmarks share: their command line, the corpus rows and a
byte comparison of two files."""

import argparse
import os
import re
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def corpus_run(description):
    """Parses the command line; returns the arguments, the vxpatch tool and the
    rows of pairs.tsv (header left out, --only applied)."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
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
    return args, vxpatch, rows
