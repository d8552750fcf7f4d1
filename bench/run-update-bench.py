#!/usr/bin/env python3
"""A whole update against the tools it is made of.

Builds two releases of an installation (--size-mb in --files files, a fifth of
them changed, the corpus executables among them as old and new versions),
publishes B with patches from A, serves it with nginx on 127.0.0.1 and times the
real `update` (offscreen, the test-key build) bringing an installation of A to B.
In the same run it times the baselines on the same bytes:

  fetch    curl fetching every file the updater fetched, as many at a time
  hash     sha512sum over the installation (one process, one core)
  apply    xz -d of the packed files and bspatch of the patches the updater
           fetched (xz and bsdiff made from the same old and new files), two at
           a time as the updater puts files in place

and prints the bytes fetched against a full download, where the update's time
went by the stages of its log, and every target with its figure.

The releases and the published tree are kept in --work and made again only when
the size, file count or the tools change; the first run at full size takes a
while (packing 500 MB with LZMA2 and making the patches).
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from urllib.parse import unquote

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSION = 2
STREAMS = 6  # the updater's default number of downloads at a time
APPLY_PARALLEL = 2  # files the updater puts in place at a time
CHANGED_SHARE = 5  # one file in five changes
RSS_TARGET_MIB = 64
RUNSCRIPT = "vx3client_runscript.sh"
MIB = 1024 * 1024


def log(text):
    print(text, flush=True)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


# --- the two releases -------------------------------------------------------


class Content:
    """Deterministic file contents of three kinds an installation holds: text
    (scripts, translations, data as text), tables (binary data of low entropy)
    and media (already compressed, so incompressible)."""

    def __init__(self, rng):
        self.rng = rng
        letters = "etaoinshrdlcumwfgypbvkjxqz"
        vocab = ["".join(rng.choices(letters, k=rng.randint(2, 9))) for _ in range(3000)]
        self.lines = [" ".join(rng.choices(vocab, k=rng.randint(3, 14))) + "\n" for _ in range(20000)]
        self.low_entropy = bytes.maketrans(bytes(range(256)), bytes((b % 16) * 7 for b in range(256)))

    def make(self, kind, size):
        rng = self.rng
        if kind == "media":
            return rng.randbytes(size)
        if kind == "table":
            return rng.randbytes(size).translate(self.low_entropy)
        out = []
        total = 0
        while total < size:
            chunk = "".join(rng.choices(self.lines, k=256))
            out.append(chunk)
            total += len(chunk)
        return "".join(out).encode()[:size]

    def change(self, kind, data):
        """The next version: a few places edited, a run inserted and one removed."""
        rng = self.rng
        data = bytearray(data)
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(max(len(data), 1))
            if kind == "text":
                data[at:at] = rng.choice(self.lines).encode()
            else:
                data[at : at + 16] = rng.randbytes(16)
        at = rng.randrange(max(len(data), 1))
        data[at:at] = self.make(kind, rng.randint(1, 4096))
        at = rng.randrange(max(len(data), 1))
        del data[at : at + rng.randint(1, 2048)]
        return bytes(data)


def corpus_pairs(corpus):
    pairs_file = os.path.join(corpus, "pairs.tsv")
    if not os.path.exists(pairs_file):
        return []
    with open(pairs_file) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    return [(row[0], os.path.join(corpus, row[3]), os.path.join(corpus, row[4])) for row in rows]


def file_sizes(rng, count, total):
    """A few large files holding half the bytes, the rest from a few hundred bytes to
    a few hundred KiB, log-uniform, scaled to the total."""
    large = max(1, count // 100)
    weights = [rng.uniform(0.5, 1.5) for _ in range(large)]
    sizes = [int(total / 2 * w / sum(weights)) for w in weights]
    small = [2 ** rng.uniform(8, 18) for _ in range(count - large)]
    scale = (total - sum(sizes)) / sum(small)
    sizes += [max(1, int(s * scale)) for s in small]
    rng.shuffle(sizes)
    return sizes


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def build_releases(work, args):
    """Writes work/A and work/B; returns a description of what changed."""
    rng = random.Random(20261213)
    content = Content(rng)
    a, b = os.path.join(work, "A"), os.path.join(work, "B")
    for d in (a, b):
        shutil.rmtree(d, ignore_errors=True)
    stats = {"changed": 0, "added": 0, "removed": 0, "executables": 0}

    script = b"#!/bin/sh\nexit 0\n"
    write(os.path.join(a, RUNSCRIPT), script, 0o755)
    write(os.path.join(b, RUNSCRIPT), script, 0o755)
    used = len(script)
    count = 1
    for name, old, new in corpus_pairs(args.corpus):
        for release, source in ((a, old), (b, new)):
            with open(source, "rb") as f:
                write(os.path.join(release, "bin", name), f.read(), 0o755)
        used += os.path.getsize(new)
        count += 1
        stats["changed"] += 1
        stats["executables"] += 1

    remaining = args.files - count
    sizes = file_sizes(rng, remaining, args.size_mb * MIB - used)
    kinds = ["text", "table", "media"]
    to_change = remaining // CHANGED_SHARE - stats["changed"]
    # One file in a hundred is new in B, as many are gone.
    churn = max(1, remaining // 100)
    for i, size in enumerate(sizes):
        kind = kinds[i % 3] if size < 4 * MIB else rng.choice(["table", "media"])
        path = "data/%s/%02d/%s%04d.%s" % (kind, i % 37, kind, i, {"text": "txt", "table": "bin", "media": "pak"}[kind])
        data = content.make(kind, size)
        if i < churn:
            write(os.path.join(a, path), data)
            stats["removed"] += 1
            continue
        if i < 2 * churn:
            write(os.path.join(b, path), data)
            stats["added"] += 1
            continue
        write(os.path.join(a, path), data)
        if i < 2 * churn + to_change:
            data = content.change(kind, data)
            stats["changed"] += 1
        write(os.path.join(b, path), data)
    return stats


def tree_files(root):
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(root, p)) for p in tree_files(root))


# --- publishing and serving ------------------------------------------------


def publish(work, build, args):
    server = os.path.join(work, "server")
    shutil.rmtree(server, ignore_errors=True)
    key = os.path.join(build, "testkey", "release.priv")
    vxpublish = os.path.join(build, "bin", "vxpublish")
    start = time.monotonic()
    run([vxpublish, os.path.join(work, "B"), str(VERSION), server, "--key", key,
         "--previous", os.path.join(work, "A")])
    seconds = time.monotonic() - start
    run([vxpublish, "versions", os.path.join(server, "vx3-client-2"), "--channel", "stable=%d:3.1.0" % VERSION])
    return seconds


class Nginx:
    """nginx on a free port of 127.0.0.1 serving root, logging every request's size."""

    def __init__(self, root, work):
        self.work = work
        os.makedirs(os.path.join(work, "temp"), exist_ok=True)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(
                user + "daemon off;\nmaster_process off;\npid %(w)s/nginx.pid;\nerror_log %(w)s/error.log warn;\n"
                "events { worker_connections 256; }\nhttp {\n  default_type application/octet-stream;\n"
                "  sendfile on;\n  log_format sizes '$request_uri $status $body_bytes_sent';\n"
                "  access_log %(w)s/access.log sizes;\n  client_body_temp_path %(w)s/temp/body;\n"
                "  proxy_temp_path %(w)s/temp/proxy;\n  fastcgi_temp_path %(w)s/temp/fastcgi;\n"
                "  uwsgi_temp_path %(w)s/temp/uwsgi;\n  scgi_temp_path %(w)s/temp/scgi;\n"
                "  server {\n    listen 127.0.0.1:%(p)d;\n    root %(r)s;\n  }\n}\n"
                % {"w": work, "p": self.port, "r": root})
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", work + "/", "-c", work + "/nginx.conf",
                                         "-e", work + "/error.log"])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit("nginx did not start; see %s/error.log" % work)

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def requests(self):
        """(path, bytes sent) of every request since the log was last cleared."""
        out = []
        with open(os.path.join(self.work, "access.log")) as f:
            for line in f:
                uri, status, size = line.split()
                if status == "200":
                    out.append((uri, int(size)))
        return out

    def clear_log(self):
        open(os.path.join(self.work, "access.log"), "w").close()
        # nginx keeps writing at its offset of the file; reopen it.
        self.process.send_signal(10)  # SIGUSR1
        time.sleep(0.2)

    def stop(self):
        self.process.terminate()
        self.process.wait()


# --- the update ------------------------------------------------------------


def timed(cmd, env=None, cwd=None):
    """Wall seconds and peak RSS (KiB) of a command run under GNU time."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.monotonic()
        run(["/usr/bin/time", "-o", t.name, "-f", "%M"] + cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        seconds = time.monotonic() - start
        return seconds, int(t.read().split()[-1])


def run_update(work, build, url):
    run_dir = os.path.join(work, "run")
    shutil.rmtree(run_dir, ignore_errors=True)
    install = os.path.join(run_dir, "install")
    shutil.copytree(os.path.join(work, "A"), install, symlinks=True)
    shutil.copy2(os.path.join(build, "testkey", "update"), os.path.join(install, "update"))
    shutil.copytree(os.path.join(build, "bin", "translations"), os.path.join(install, "translations"))
    temp = os.path.join(run_dir, "tmp")
    for d in ("tmp", "config", "home", "runtime"):
        os.makedirs(os.path.join(run_dir, d))
    os.chmod(os.path.join(run_dir, "runtime"), 0o700)
    # The marker that switches the log on: the stages are read from it.
    open(os.path.join(temp, "vx3_update_log"), "w").close()
    env = dict(os.environ)
    env.update({
        "TMPDIR": temp, "VX3_CONFIG_DIR": os.path.join(run_dir, "config"), "HOME": os.path.join(run_dir, "home"),
        "XDG_RUNTIME_DIR": os.path.join(run_dir, "runtime"), "VX3_VERSION_URL": url + "/vx3-client-2",
        "VX3_UPDATE_IMAGES_URL": url + "/", "VX3_BANNER_HOST": "127.0.0.1", "QT_QPA_PLATFORM": "offscreen",
        "QT_PLUGIN_PATH": os.path.join(build, "tests", "plugins"), "QT_QPA_GENERIC_PLUGINS": "vxboxcloser",
        "VX_TEST_BOX_LOG": os.path.join(run_dir, "boxes"),
    })
    # Read from the page cache like the baselines: what is timed is the updater.
    run(["cat"] + [os.path.join(install, p) for p in tree_files(install)], stdout=subprocess.DEVNULL)
    seconds, rss = timed([os.path.join(install, "update"), "--clientupdate", "client_linux_amd64", str(VERSION),
                          "#"], env=env, cwd=install)
    logs = os.path.join(temp, "voxtrelle_update_log")
    text = ""
    if os.path.isdir(logs):
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
    return {"seconds": seconds, "rss_kib": rss, "install": install, "log": text, "run_dir": run_dir}


def check_installation(install, release_b):
    """The installation is release B, byte for byte, beside the updater's own files."""
    theirs = [p for p in tree_files(install) if p != "update" and not p.startswith("translations/")]
    if theirs != tree_files(release_b):
        return "the files differ from release B"
    for p in theirs:
        with open(os.path.join(install, p), "rb") as x, open(os.path.join(release_b, p), "rb") as y:
            if x.read() != y.read():
                return "%s differs from release B" % p
    return None


LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d):(\d{3})\t\|\t\w+\t\|\t(.*)$")


def log_events(text):
    events = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            when = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").timestamp() + int(m.group(2)) / 1000
            events.append((when, m.group(3)))
    return events


# Where each stage of a client update begins in the log, in the order they run;
# a stage ends where the next one found begins, the last at the log's last line.
STAGES = [
    ("window's start pause", r""),
    ("product ini and signature", r"^Starting update"),
    ("list compilation (hashing)", r"^prodIni "),
    ("download", r'^Downloading "|^No downloads needed'),
    ("unpack, patch, put in place", r"^FileReplaceTaskSpecification"),
    ("delete, clean up", r"^Deleted (file|directory)|^Recursively deleted"),
    ("window's hand-over pause", r"^onUpdateFinished"),
    ("client start, exit", r"^startVx3Client"),
]
# The window waits before it starts and before it hands over to the client, so
# that its user sees what happens; these are no work of the update.
PAUSES = ("window's start pause", "window's hand-over pause")


def stage_times(events):
    """(stage, seconds) for every stage found in the log."""
    if not events:
        return []
    marks = []
    at = 0
    for name, pattern in STAGES:
        found = next((i for i in range(at, len(events)) if re.search(pattern, events[i][1])), None)
        if found is not None:
            marks.append((name, events[found][0]))
            at = found
    marks.append(("end", events[-1][0]))
    return [(marks[i][0], marks[i + 1][1] - marks[i][1]) for i in range(len(marks) - 1)]


# --- baselines -------------------------------------------------------------


def baseline_fetch(url, fetched, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    config = os.path.join(out_dir, "..", "curl-urls")
    with open(config, "w") as f:
        for i, (uri, _) in enumerate(fetched):
            f.write('url = "%s%s"\noutput = "%s/%d"\n' % (url, uri, out_dir, i))
    start = time.monotonic()
    run(["curl", "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", str(STREAMS), "-K", config],
        stdout=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    shutil.rmtree(out_dir)
    return seconds


def baseline_hash(install_a):
    files = [os.path.join(install_a, p) for p in tree_files(install_a)]
    run(["cat"] + files, stdout=subprocess.DEVNULL)
    with tempfile.NamedTemporaryFile("w") as lst:
        lst.write("\0".join(files))
        lst.flush()
        start = time.monotonic()
        run(["sh", "-c", 'xargs -0 -n 100000 sha512sum < "$0" > /dev/null', lst.name])
        return time.monotonic() - start


def prepare_apply(work, fetched):
    """For every packed file and patch the updater fetched, the same new file as xz
    and as a bsdiff patch of the same old file; returns the commands that apply them."""
    prep = os.path.join(work, "baseline")
    os.makedirs(prep, exist_ok=True)
    jobs, commands = [], []
    out = os.path.join(work, "baseline-out")
    section = "/%d/files/" % VERSION
    for i, (uri, _) in enumerate(fetched):
        if section not in uri:
            continue
        name = unquote(uri.split(section, 1)[1])
        m = re.match(r"(.*)_\d+_patch_$", name)
        if m:
            path = m.group(1)
            patch = os.path.join(prep, "%d.bsdiff" % i)
            if not os.path.exists(patch):
                jobs.append(["bsdiff", os.path.join(work, "A", path), os.path.join(work, "B", path), patch])
            commands.append(["bspatch", os.path.join(work, "A", path), os.path.join(out, str(i)), patch])
        elif name.endswith("._lzma2_"):
            path = name[: -len("._lzma2_")]
            packed = os.path.join(prep, "%d.xz" % i)
            if not os.path.exists(packed):
                jobs.append(["sh", "-c", 'xz -9 -c "$0" > "$1"', os.path.join(work, "B", path), packed])
            commands.append(["sh", "-c", 'xz -d -c "$0" > "$1"', packed, os.path.join(out, str(i))])
    parallel(jobs, os.cpu_count() or 2)
    return commands, out


def parallel(commands, width):
    running = []
    for cmd in commands:
        while len(running) >= width:
            running.pop(0).wait()
        running.append(subprocess.Popen(cmd))
    for p in running:
        if p.wait() != 0:
            sys.exit("%s failed" % " ".join(p.args))


def baseline_apply(commands, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.monotonic()
    parallel(commands, APPLY_PARALLEL)
    seconds = time.monotonic() - start
    shutil.rmtree(out)
    return seconds


def largest_patch_rss(work, build, fetched):
    """Peak RSS (KiB) of vxpatch applying the fetched patch with the largest new file."""
    section = "/%d/files/" % VERSION
    best = None
    for uri, _ in fetched:
        m = re.match(r"(.*)_(\d+)_patch_$", unquote(uri.split(section, 1)[-1]))
        if m and section in uri:
            size = os.path.getsize(os.path.join(work, "B", m.group(1)))
            if best is None or size > best[0]:
                best = (size, m.group(1), unquote(uri.split(section, 1)[1]))
    if best is None:
        return 0, None
    _, path, patch = best
    with tempfile.TemporaryDirectory() as t:
        _, rss = timed([os.path.join(build, "bin", "vxpatch"), "apply", os.path.join(work, "A", path),
                        os.path.join(work, "server", str(VERSION), "files", patch), os.path.join(t, "new")])
    return rss, path


# --- the report ------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--corpus", default=os.environ.get("VX_CORPUS_DIR", os.path.join(SOURCE, "corpus")))
    parser.add_argument("--size-mb", type=int, default=500, help="size of a release (default 500)")
    parser.add_argument("--files", type=int, default=5000, help="files in a release (default 5000)")
    parser.add_argument("--work", help="where releases and the server tree are kept (default: a temporary "
                        "directory, removed at the end)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for tool in ("bin/vxpublish", "bin/vxpatch", "testkey/update", "testkey/release.priv"):
        if not os.path.exists(os.path.join(build, tool)):
            sys.exit("no %s in %s: build the update_testkey, vxpublish, vxpatch_tool and vxboxcloser targets"
                     % (tool, build))
    for tool in ("curl", "sha512sum", "xz", "bsdiff", "bspatch", "/usr/sbin/nginx", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("missing %s (scripts/setup-deps installs it)" % tool)

    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="update-bench.")
    os.makedirs(work, exist_ok=True)
    try:
        report(work, build, args)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def tool_stamp(build):
    digest = hashlib.sha256()
    for tool in ("bin/vxpublish", "bin/vxpatch"):
        with open(os.path.join(build, tool), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def report(work, build, args):
    stamp_path = os.path.join(work, "stamp.json")
    wanted = {"size_mb": args.size_mb, "files": args.files, "corpus": len(corpus_pairs(args.corpus)),
              "tools": tool_stamp(build)}
    stamp = json.load(open(stamp_path)) if os.path.exists(stamp_path) else {}
    if {k: stamp.get(k) for k in wanted} != wanted:
        log("== building releases A and B: %d MB in %d files" % (args.size_mb, args.files))
        stamp = dict(wanted, releases=build_releases(work, args))
        log("== publishing B with patches from A (vxpublish, all cores)")
        stamp["publish_seconds"] = publish(work, build, args)
        json.dump(stamp, open(stamp_path, "w"))
    changes = stamp["releases"]
    size_a, size_b = tree_bytes(os.path.join(work, "A")), tree_bytes(os.path.join(work, "B"))
    files_a = len(tree_files(os.path.join(work, "A")))
    log("release A: %d files, %.1f MiB; B: %d files, %.1f MiB; changed %d (%d corpus executables), added %d, "
        "removed %d; publishing took %.0f s" % (files_a, size_a / MIB, len(tree_files(os.path.join(work, "B"))),
                                                size_b / MIB, changes["changed"], changes["executables"],
                                                changes["added"], changes["removed"], stamp["publish_seconds"]))

    nginx = Nginx(os.path.join(work, "server"), os.path.join(work, "nginx"))
    try:
        nginx.clear_log()
        log("== the update from A to B")
        update = run_update(work, build, nginx.url())
        fetched = nginx.requests()
        problem = check_installation(update["install"], os.path.join(work, "B"))
        if problem:
            sys.exit("the update did not bring A to B: %s; see %s" % (problem, update["run_dir"]))
        ours = [(uri, size) for uri, size in fetched if "/%d/" % VERSION in uri]
        log("== baselines")
        fetch_s = baseline_fetch(nginx.url(), ours, os.path.join(work, "curl-out"))
    finally:
        nginx.stop()
    hash_s = baseline_hash(os.path.join(work, "A"))
    commands, out = prepare_apply(work, ours)
    apply_s = baseline_apply(commands, out)
    patch_rss, patch_file = largest_patch_rss(work, build, ours)

    fetched_bytes = sum(size for _, size in fetched)
    full = sum(os.path.getsize(os.path.join(dirpath, n))
               for dirpath, _, names in os.walk(os.path.join(work, "server", str(VERSION)))
               for n in names if not n.endswith("_patch_"))
    log("")
    log("bytes fetched: %.1f MiB in %d requests; a full download is %.1f MiB packed (%.1f MiB installed): %.1f%%"
        % (fetched_bytes / MIB, len(fetched), full / MIB, size_b / MIB, 100.0 * fetched_bytes / full))
    patches = sum(1 for uri, _ in ours if uri.endswith("_patch_"))
    log("fetched: %d patches, %d packed files" % (patches, sum(1 for uri, _ in ours if uri.endswith("._lzma2_"))))

    events = log_events(update["log"])
    stages = stage_times(events)
    log("")
    log("where the update's time went (from its log; wall %.2f s)" % update["seconds"])
    log("| stage | seconds |")
    log("|---|---|")
    for name, seconds in stages:
        log("| %s | %.2f |" % (name, seconds))
    hashing = dict(stages).get("list compilation (hashing)")
    pauses = sum(seconds for name, seconds in stages if name in PAUSES)

    baseline = fetch_s + hash_s + apply_s
    log("")
    log("| step | seconds |")
    log("|---|---|")
    log("| update, end to end | %.2f |" % update["seconds"])
    log("| curl, %d at a time | %.2f |" % (STREAMS, fetch_s))
    log("| sha512sum over A (%.0f MiB) | %.2f |" % (size_a / MIB, hash_s))
    log("| xz -d and bspatch, %d at a time (%d files) | %.2f |" % (APPLY_PARALLEL, len(commands), apply_s))
    log("| sum of the baselines | %.2f |" % baseline)
    log("| update without the window's pauses (%.2f s) | %.2f |" % (pauses, update["seconds"] - pauses))

    targets = []
    ratio = update["seconds"] / baseline
    targets.append(("end-to-end wall / sum of baselines (target <= 1.2)",
                    "%.2f (%.2f without the window's pauses)" % (ratio, (update["seconds"] - pauses) / baseline),
                    ratio <= 1.2))
    if hashing:
        # The updater hashes the installed files that B names; sha512sum hashes all of A.
        common = set(tree_files(os.path.join(work, "A"))) & set(tree_files(os.path.join(work, "B")))
        hashed = sum(os.path.getsize(os.path.join(work, "A", p)) for p in common)
        speed = (hashed / hashing) / (size_a / hash_s)
        targets.append(("list compilation hashing speed / sha512sum (target >= 1.5)", "%.2f" % speed,
                        speed >= 1.5))
    beyond = (update["rss_kib"] - patch_rss) / 1024
    targets.append(("peak RSS beyond the largest patch (%.1f MiB, %s) (target < %d MiB)"
                    % (patch_rss / 1024, patch_file, RSS_TARGET_MIB),
                    "%.1f MiB (peak %.1f MiB)" % (beyond, update["rss_kib"] / 1024), beyond < RSS_TARGET_MIB))
    log("")
    log("targets (update bench)")
    log("| target | figure | met |")
    log("|---|---|---|")
    for name, figure, met in targets:
        log("| %s | %s | %s |" % (name, figure, "yes" if met else "no"))


if __name__ == "__main__":
    main()
