"""What the power-cut and failing-disk matrices and the crash-state explorer
share: the calls of a run that change the tree, running the converter in the
namespace harness, the snapshot of a scratch tree (names, bytes, modes,
owners) and a readable comparison of two snapshots."""

import difflib
import os
import re
import shutil
import stat
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_ETC = os.path.join(HERE, "..", "..", "testbed", "with-etc-overlay")
OVERLAY_FAILED = 125  # with-etc-overlay's status when the mount fails

# Calls that change a file or directory, or put one on stable storage.
CHANGING = ["openat", "open", "creat", "write", "pwrite64", "writev", "rename",
            "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir",
            "mkdirat", "chown", "fchown", "fchownat", "lchown", "chmod",
            "fchmod", "fchmodat", "truncate", "ftruncate", "fallocate", "link",
            "linkat", "symlink", "symlinkat", "fsync", "fdatasync", "syncfs",
            "sync"]
WRITING_OPEN = re.compile(r"O_(WRONLY|RDWR|CREAT|TRUNC)")
LINE = re.compile(r"^(?:\d+\s+)?([a-z0-9_]+)\((.*)$")


def changing_points(trace_text):
    """(syscall, invocation number) of every file-changing call, in order."""
    counts = {}
    points = []
    for line in trace_text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        name, rest = m.group(1), m.group(2)
        counts[name] = counts.get(name, 0) + 1
        if name in ("openat", "open") and not WRITING_OPEN.search(rest):
            continue
        if name in ("write", "pwrite64", "writev") and re.match(r"[12](<[^>]*>)?,", rest):
            continue  # standard output and error
        points.append((name, counts[name], line.strip()))
    return points


def run_in_etc(scratch, argv, env=None):
    """Runs ARGV where /etc is an overlay whose upper layer is SCRATCH/upper."""
    env = dict(os.environ if env is None else env)
    if argv[0] == "strace":
        # LeakSanitizer cannot work under ptrace.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    done = subprocess.run([WITH_ETC, scratch] + argv, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, errors="replace", env=env)
    if done.returncode == OVERLAY_FAILED:
        raise RuntimeError("overlay mount failed: " + done.stderr)
    return done


def new_scratch(tree, parent):
    scratch = tempfile.mkdtemp(prefix="crash-", dir=parent)
    shutil.copytree(tree, os.path.join(scratch, "upper"), symlinks=True)
    return scratch


def snapshot_dir(root):
    """Names, bytes, modes and owners of everything below ROOT."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path).encode()
            result[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                           st.st_uid, st.st_gid, content)
    return result


def snapshot(scratch):
    """Names, bytes, modes and owners of everything below /etc of a scratch."""
    return snapshot_dir(os.path.join(scratch, "upper"))


KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "directory", stat.S_IFLNK: "symbolic link"}


def _describe(entry):
    kind = KINDS.get(entry[0], "special file")
    size = "" if entry[4] is None else ", %d bytes" % len(entry[4])
    return "%s, mode %04o, owner %d:%d%s" % (kind, entry[1], entry[2], entry[3], size)


def _printable(line, width=160):
    text = "".join(c if c.isprintable() or c == "\t" else "\\x%02x" % ord(c) for c in line)
    return text if len(text) <= width else text[:width] + "..."


def _text_diff(expected, actual, limit):
    a = expected.decode("utf-8", "replace").splitlines(keepends=True)
    b = actual.decode("utf-8", "replace").splitlines(keepends=True)
    lines = [_printable(line.rstrip("\n")) for line in
             difflib.unified_diff(a, b, "expected", "got", n=1)]
    if len(lines) > limit:
        lines = lines[:limit] + ["... (%d more lines)" % (len(lines) - limit)]
    return ["      " + line for line in lines]


def diff(expected, actual, limit=16):
    """Readable lines for every difference between two snapshots."""
    lines = []
    for rel in sorted(set(expected) | set(actual)):
        a, b = expected.get(rel), actual.get(rel)
        if a == b:
            continue
        if a is None:
            lines.append("  extra   %s (%s)" % (rel, _describe(b)))
        elif b is None:
            lines.append("  missing %s (%s)" % (rel, _describe(a)))
        else:
            what = []
            if a[0] != b[0]:
                what.append("%s, expected %s" % (KINDS.get(b[0], "special"), KINDS.get(a[0], "special")))
            if a[1] != b[1]:
                what.append("mode %04o, expected %04o" % (b[1], a[1]))
            if a[2:4] != b[2:4]:
                what.append("owner %d:%d, expected %d:%d" % (b[2], b[3], a[2], a[3]))
            if a[4] != b[4]:
                what.append("bytes: %d, expected %d" % (len(b[4] or b""), len(a[4] or b"")))
            lines.append("  differs %s (%s)" % (rel, "; ".join(what)))
            if a[4] is not None and b[4] is not None and a[4] != b[4]:
                lines.extend(_text_diff(a[4], b[4], limit))
    return lines


def diff_summary(lines):
    """The first line of each difference: what a class of failures has in common."""
    return tuple(line.split(" (")[0] for line in lines if line.startswith("  ") and
                 not line.startswith("      "))
