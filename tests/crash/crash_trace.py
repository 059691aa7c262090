"""A converter run's file-system calls as logical operations on the model of
/etc (crash_model.py).

The run is recorded with strace (-f -yy -xx and whole write buffers), in the
namespace harness. The replay walks the trace with the process's descriptor
table (offsets, O_APPEND, dup, close-on-exec) and its working directory and
umask, and turns every call that changes something below /etc into one
logical operation, applied to the model as it goes.

The replay checks itself: every read of a modelled file must return the bytes
the model holds, and after the run the model must equal the real tree (names,
bytes, modes, owners). A call below /etc that it does not understand, or one
the model cannot explain, stops it with an error: nothing is skipped quietly.
Times are not modelled (the comparison of trees ignores them), so utimensat
and its kin are passed over.
"""

import os
import re
import stat

from crash_model import CREATING, ModelError, Op, Tree, apply

ETC = "/etc"
AT_FDCWD = -100

# System calls traced: every call that takes a path or a descriptor, and the
# few others that can change files or the descriptor table.
TRACED = ["%file", "%desc", "sync", "umask", "clone", "clone3", "fork", "vfork",
          "msync", "io_uring_setup", "io_uring_enter", "io_uring_register"]


def strace_command(log):
    return ["strace", "-f", "-qq", "-yy", "-xx", "-s", str(1 << 24), "-e", "signal=none",
            "-e", "trace=" + ",".join(TRACED), "-o", log]


# ---------------------------------------------------------------------------
# Parsing strace's lines.

ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)")
SIMPLE = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"v": b"\v", b"f": b"\f", b"\\": b"\\",
          b'"': b'"', b"'": b"'", b"a": b"\a", b"b": b"\b"}


def unescape(text):
    def one(m):
        code = m.group(1)
        if code[:1] == b"x":
            return bytes([int(code[1:], 16)])
        if code[:1].isdigit():
            return bytes([int(code, 8)])
        return SIMPLE.get(code, b"\\" + code)
    return ESCAPE.sub(one, text.encode("latin-1"))


def readable(line, width=300):
    """A trace line with its hexadecimal strings decoded, for messages."""
    def text(m):
        return repr(unescape(m.group(0)).decode("utf-8", "replace"))[1:-1]
    line = re.sub(r"(?:\\x[0-9a-fA-F]{2})+", text, line)
    return line if len(line) <= width else line[:width] + "..."


def split_args(text):
    """Top-level arguments of a call, keeping strings, arrays, structures and
    descriptor decorations whole."""
    args, depth, start, i, quoted = [], 0, 0, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>" and not (c == ">" and i > 0 and text[i - 1] == "-"):
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    last = text[start:].strip()
    if last or args:
        args.append(last)
    return args


def decoration(token):
    """The path in '3<...>' or 'AT_FDCWD<...>', or None."""
    at = token.find("<")
    if at < 0 or not token.endswith(">"):
        return None
    return os.fsdecode(unescape(token[at + 1:-1]))


def fd_number(token):
    head = token.split("<", 1)[0].strip()
    if head == "AT_FDCWD":
        return AT_FDCWD
    return int(head, 0)


def string_arg(token):
    m = re.match(r'^"((?:[^"\\]|\\.)*)"(\.\.\.)?', token, re.S)
    if not m:
        raise ModelError("expected a string, got %r" % token[:80])
    if m.group(2):
        raise ModelError("string cut short by strace (raise -s)")
    return unescape(m.group(1))


def path_arg(token):
    return os.fsdecode(string_arg(token))


def int_arg(token):
    token = token.strip()
    m = re.match(r"^\[?\s*(-?(?:0x[0-9a-fA-F]+|\d+))", token)
    if not m:
        raise ModelError("expected a number, got %r" % token[:80])
    text = m.group(1)
    if re.fullmatch(r"-?0[0-7]+", text):
        return int(text, 8)
    return int(text, 0)


def mode_arg(token):
    m = re.search(r"0[0-7]*|\d+", token.split("|")[-1])
    return int(m.group(0), 8) if m else 0


def flags_arg(token):
    return set(token.replace(" ", "").split("|"))


class Call:
    __slots__ = ("pid", "name", "args", "ret", "ret_deco", "error", "line")


LINE = re.compile(r"^(\d+)\s+(.*)$", re.S)
HEAD = re.compile(r"^([a-z_0-9]+)\((.*)$", re.S)
RESULT = re.compile(r"\)\s+= ")


def parse_calls(text):
    """The completed calls of a trace, in order of completion."""
    pending = {}
    for raw in text.split("\n"):
        m = LINE.match(raw)
        if not m:
            if raw.strip():
                raise ModelError("unexpected trace line: %r" % raw[:120])
            continue
        pid, rest = int(m.group(1)), m.group(2)
        if rest.startswith("+++") or rest.startswith("---"):
            continue
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")].rstrip()
            continue
        if rest.startswith("<..."):
            resumed = re.match(r"^<\.\.\. ([a-z_0-9]+) resumed>(.*)$", rest, re.S)
            if not resumed or pid not in pending:
                raise ModelError("unmatched resumption: %r" % rest[:120])
            head = pending.pop(pid)
            rest = head + (" " if head.endswith(",") else "") + resumed.group(2).lstrip()
        h = HEAD.match(rest)
        if not h:
            raise ModelError("unexpected trace line: %r" % rest[:120])
        body = h.group(2)
        ends = list(RESULT.finditer(body))
        if not ends:
            raise ModelError("call without result: %r" % rest[:120])
        result = body[ends[-1].end():].strip()
        if result.startswith("?"):
            continue  # a call that never returned (exit)
        call = Call()
        call.pid, call.name, call.line = pid, h.group(1), rest
        call.args = split_args(body[:ends[-1].start()])
        rm = re.match(r"^(-?(?:0x[0-9a-fA-F]+|\d+))(<.*>)?", result)
        # strace shows some results in octal (umask: "022").
        octal = rm and re.fullmatch(r"-?0[0-7]+", rm.group(1))
        call.ret = int(rm.group(1), 8 if octal else 0) if rm else None
        call.ret_deco = decoration(rm.group(1) + rm.group(2)) if rm and rm.group(2) else None
        call.error = call.ret is not None and call.ret < 0
        yield call


# ---------------------------------------------------------------------------
# Replaying the trace on the model.

class OpenFile:
    """An open file description."""

    def __init__(self, ino=None, host=None, append=False, directory=False):
        self.ino = ino              # inode in the model, or None
        self.host = host            # path outside the model (None inside)
        self.offset = 0
        self.append = append
        self.directory = directory


class Lookup:
    def __init__(self, inside, parent=None, name=None, ino=None, host=None):
        self.inside = inside        # below /etc, in the model
        self.parent, self.name, self.ino = parent, name, ino
        self.host = host            # the path, for calls outside the model


READ_ONLY = {
    "access", "faccessat", "faccessat2", "stat", "lstat", "fstat", "newfstatat", "statx",
    "stat64", "lstat64", "fstat64", "fstatat64", "statfs", "fstatfs", "statfs64",
    "fstatfs64", "readlink", "readlinkat", "getdents", "getdents64", "getcwd", "poll",
    "ppoll", "select", "pselect6", "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2",
    "flock", "fadvise64", "fadvise64_64", "readahead", "getxattr", "lgetxattr",
    "fgetxattr", "listxattr", "llistxattr", "flistxattr", "inotify_add_watch",
    "inotify_rm_watch", "fanotify_mark", "name_to_handle_at", "sync_file_range",
    "chroot", "munmap",
    "mprotect", "madvise", "sched_getaffinity", "recvmsg", "recvfrom", "sendmsg", "sendto",
    "connect", "bind", "listen", "getsockname", "getpeername", "getsockopt", "setsockopt",
    "shutdown", "accept", "accept4", "execveat", "setns", "finit_module", "perf_event_open",
    "bpf", "pidfd_getfd", "pidfd_send_signal", "quotactl_fd", "mount_setattr",
    "fsconfig", "fsmount", "fspick", "move_mount", "open_tree", "landlock_add_rule",
    "landlock_restrict_self", "kcmp", "waitid", "process_madvise",
}
# Calls that return a new descriptor of something outside the model.
NEW_OUTSIDE_FD = {
    "socket", "pipe", "pipe2", "eventfd", "eventfd2", "epoll_create", "epoll_create1",
    "inotify_init", "inotify_init1", "fanotify_init", "memfd_create", "timerfd_create",
    "signalfd", "signalfd4", "userfaultfd", "pidfd_open", "perf_event_open", "bpf",
    "accept", "accept4", "fsopen", "fsmount", "fspick", "open_tree", "memfd_secret",
    "landlock_create_ruleset", "open_by_handle_at", "socketpair",
}
# Read-only calls on descriptors, and what they do to the offset.
READS = {"read", "readv", "pread64", "preadv", "preadv2"}
TIME_CALLS = {"utime", "utimes", "futimesat", "utimensat"}


class Process:
    def __init__(self, cwd, umask):
        self.files = {}             # descriptor -> OpenFile
        self.cloexec = set()
        self.cwd = cwd
        self.umask = umask


class Replay:
    """Replays calls on a tree, collecting the logical operations."""

    def __init__(self, tree, cwd, umask, uid, gid):
        self.tree = tree
        self.ops = []
        self.creator = {}           # inode -> index of the op that made it
        self.uid, self.gid = uid, gid
        self.first = Process(cwd, umask)
        self.processes = {}
        self.next_ino = max(tree.inodes) + 1
        self.call = None

    # -- helpers --------------------------------------------------------

    def fail(self, message):
        raise ModelError("%s\n  in: %s" % (message, readable(self.call.line) if self.call else "?"))

    def process(self, pid):
        if pid not in self.processes:
            # The first process, or a thread whose lines come before its
            # clone returns; do_clone refuses a child that shares nothing.
            self.processes[pid] = self.first
        return self.processes[pid]

    def path_text(self, number):
        rel = self.tree.path_of(number)
        return "<inode without a name>" if rel is None else (ETC + "/" + rel if rel else ETC)

    def emit(self, op, desc):
        op.index = len(self.ops)
        op.desc = desc
        op.call = self.call.line[:200] if self.call else ""
        if op.kind in CREATING:
            self.creator[op.ino] = op.index
        apply(self.tree, op)
        self.ops.append(op)

    def new_ino(self):
        self.next_ino += 1
        return self.next_ino - 1

    def open_file(self, pid, token):
        """The open file description of a descriptor argument."""
        number = fd_number(token)
        files = self.process(pid).files
        deco = decoration(token)
        entry = files.get(number)
        if entry is None:
            if deco is not None and (deco == ETC or deco.startswith(ETC + "/")):
                self.fail("descriptor %d of %s was not opened in the trace" % (number, deco))
            return OpenFile(host=deco or "?")
        if entry.ino is not None and deco is not None and not deco.endswith(" (deleted)"):
            look = self.lookup(deco, follow=False)
            if look.inside and look.ino != entry.ino and not deco.startswith(ETC + "/#"):
                self.fail("descriptor %d is %s, the model has %s there" %
                          (number, deco, self.path_text(entry.ino)))
        return entry

    def base_dir(self, pid, token):
        """The directory a relative path of a *at call starts from, as a path."""
        number = fd_number(token)
        if number == AT_FDCWD:
            return self.process(pid).cwd
        entry = self.open_file(pid, token)
        if entry.ino is not None:
            rel = self.tree.path_of(entry.ino)
            if rel is None:
                self.fail("a path relative to a directory that has no name")
            return ETC + "/" + rel if rel else ETC
        return entry.host

    def absolute(self, pid, dir_token, path):
        if path.startswith("/"):
            return path
        base = self.process(pid).cwd if dir_token is None else self.base_dir(pid, dir_token)
        return base.rstrip("/") + "/" + path

    def lookup(self, path, follow=True, depth=0):
        """Resolves an absolute path; below /etc in the model."""
        if depth > 40:
            self.fail("too many symbolic links in " + path)
        parts = [p for p in path.split("/") if p not in ("", ".")]
        host = []
        chain = None                # [(inode, name)] from /etc down
        for i, part in enumerate(parts):
            last = i == len(parts) - 1
            if chain is None:
                host = host[:-1] if part == ".." else host + [part]
                if host == ["etc"]:
                    chain = [(Tree.ROOT, "etc")]
                continue
            if part == "..":
                chain.pop()
                if not chain:
                    chain, host = None, []
                continue
            directory = self.tree.inodes[chain[-1][0]]
            if directory.kind != "dir":
                return Lookup(True)  # not a directory: the call failed
            child = directory.entries.get(part)
            if child is None:
                if last:
                    return Lookup(True, chain[-1][0], part, None)
                return Lookup(True)
            inode = self.tree.inodes[child]
            if inode.kind == "link" and (follow or not last):
                here = "/".join(["/etc"] + [name for _, name in chain[1:]])
                target = inode.target if inode.target.startswith("/") else here + "/" + inode.target
                rest = "/".join(parts[i + 1:])
                return self.lookup(target + ("/" + rest if rest else ""), follow, depth + 1)
            if last:
                return Lookup(True, chain[-1][0], part, child)
            chain.append((child, part))
        if chain is None:
            return Lookup(False, host="/" + "/".join(host))
        if len(chain) == 1:
            return Lookup(True, None, None, Tree.ROOT)
        return Lookup(True, chain[-2][0], chain[-1][1], chain[-1][0])

    def resolve(self, pid, dir_token, path, follow=True):
        full = self.absolute(pid, dir_token, path)
        look = self.lookup(full, follow)
        look.full = full
        if look.inside and look.ino is None and look.parent is None:
            if not os.path.lexists(full):
                self.fail("path below /etc through something the model lacks: " + full)
            look = Lookup(False, host=full)  # in a directory of the host's /etc
            look.full = full
        return look

    def lower_exists(self, look):
        """Whether a name missing from the model is in the host's /etc (the
        overlay's lower layer)."""
        return os.path.lexists(look.full)

    def need_inside(self, look, what):
        """Whether a changing call is on the model; it must not change
        anything else below /etc."""
        if not look.inside:
            if look.full == ETC or look.full.startswith(ETC + "/"):
                self.fail("%s of %s, which comes from the host's /etc" % (what, look.full))
            return False
        if look.ino is None and look.name is not None and self.lower_exists(look):
            self.fail("%s of %s, which comes from the host's /etc" % (what, look.full))
        return True

    def new_attributes(self, pid, parent, mode, directory):
        """Mode, owner and group of a new inode in PARENT."""
        mode &= ~self.process(pid).umask & 0o7777
        gid = self.gid
        parent_inode = self.tree.inodes[parent]
        if parent_inode.mode & stat.S_ISGID:
            gid = parent_inode.gid
            if directory:
                mode |= stat.S_ISGID
        return mode, self.uid, gid

    # -- the calls --------------------------------------------------------

    def replay(self, calls):
        for call in calls:
            self.call = call
            handler = getattr(self, "do_" + call.name, None)
            if handler is not None:
                if not call.error:
                    handler(call.pid, call.args, call)
            elif call.name in READ_ONLY or call.name in TIME_CALLS:
                pass
            elif call.name in NEW_OUTSIDE_FD:
                if not call.error and call.ret is not None:
                    self.process(call.pid).files.pop(call.ret, None)
                    for fd in re.findall(r"(\d+)<", call.args[0] if call.args else ""):
                        self.process(call.pid).files.pop(int(fd), None)
            else:
                self.fail("system call %s is not modelled" % call.name)
        self.call = None
        return self.ops

    # descriptors

    def register(self, pid, fd, entry, cloexec):
        process = self.process(pid)
        process.files[fd] = entry
        (process.cloexec.add if cloexec else process.cloexec.discard)(fd)

    def do_close(self, pid, args, call):
        number = fd_number(args[0])
        self.process(pid).files.pop(number, None)
        self.process(pid).cloexec.discard(number)

    def do_close_range(self, pid, args, call):
        low, high = int_arg(args[0]), int_arg(args[1])
        flags = flags_arg(args[2]) if len(args) > 2 else set()
        process = self.process(pid)
        for fd in [fd for fd in process.files if low <= fd <= high]:
            if "CLOSE_RANGE_CLOEXEC" in flags:
                process.cloexec.add(fd)
            else:
                process.files.pop(fd)
                process.cloexec.discard(fd)

    def dup_to(self, pid, old_token, new_fd, cloexec):
        entry = self.open_file(pid, old_token)
        self.register(pid, new_fd, entry, cloexec)

    def do_dup(self, pid, args, call):
        self.dup_to(pid, args[0], call.ret, False)

    def do_dup2(self, pid, args, call):
        self.dup_to(pid, args[0], call.ret, False)

    def do_dup3(self, pid, args, call):
        self.dup_to(pid, args[0], call.ret, "O_CLOEXEC" in flags_arg(args[2]))

    def do_fcntl(self, pid, args, call):
        command = args[1]
        if command in ("F_DUPFD", "F_DUPFD_CLOEXEC"):
            self.dup_to(pid, args[0], call.ret, command == "F_DUPFD_CLOEXEC")
        elif command == "F_SETFD":
            fd = fd_number(args[0])
            (self.process(pid).cloexec.add if "FD_CLOEXEC" in args[2]
             else self.process(pid).cloexec.discard)(fd)
        elif command == "F_SETFL":
            self.open_file(pid, args[0]).append = "O_APPEND" in flags_arg(args[2])

    do_fcntl64 = do_fcntl

    def do_execve(self, pid, args, call):
        process = self.process(pid)
        for fd in list(process.cloexec):
            process.files.pop(fd, None)
        process.cloexec.clear()

    def do_chdir(self, pid, args, call):
        self.process(pid).cwd = self.absolute(pid, None, path_arg(args[0]))

    def do_fchdir(self, pid, args, call):
        self.process(pid).cwd = self.base_dir(pid, args[0])

    def do_umask(self, pid, args, call):
        self.process(pid).umask = mode_arg(args[0])

    def do_clone(self, pid, args, call):
        flags = " ".join(args)
        if "CLONE_FILES" not in flags or "CLONE_FS" not in flags:
            self.fail("a new process with its own descriptors or directory is not modelled")
        self.processes[call.ret] = self.process(pid)

    do_clone3 = do_clone

    def do_fork(self, pid, args, call):
        self.fail("fork is not modelled")

    do_vfork = do_fork

    def do_io_uring_setup(self, pid, args, call):
        self.fail("io_uring is not modelled")

    do_io_uring_enter = do_io_uring_register = do_io_uring_setup

    def do_mmap(self, pid, args, call):
        if len(args) > 4 and "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2] and \
                not args[4].startswith("-1"):
            if self.open_file(pid, args[4]).ino is not None:
                self.fail("a shared writable mapping of a modelled file")

    do_mmap2 = do_mmap

    def do_msync(self, pid, args, call):
        pass  # only shared writable mappings matter, and those are refused

    def do_ioctl(self, pid, args, call):
        if self.open_file(pid, args[0]).ino is not None:
            self.fail("ioctl on a modelled file")

    def do_setxattr(self, pid, args, call):
        if self.resolve(pid, None, path_arg(args[0])).inside:
            self.fail("extended attributes are not modelled")

    do_lsetxattr = do_removexattr = do_lremovexattr = do_setxattr

    def do_fsetxattr(self, pid, args, call):
        if self.open_file(pid, args[0]).ino is not None:
            self.fail("extended attributes are not modelled")

    do_fremovexattr = do_fsetxattr

    def do_splice(self, pid, args, call):
        for token in (args[0], args[2]):
            if self.open_file(pid, token).ino is not None:
                self.fail("splice on a modelled file is not modelled")

    def do_tee(self, pid, args, call):
        pass  # pipes only

    def do_vmsplice(self, pid, args, call):
        if self.open_file(pid, args[0]).ino is not None:
            self.fail("vmsplice on a modelled file")

    # opening

    def open_common(self, pid, dir_token, path, flags, mode, call):
        look = self.resolve(pid, dir_token, path, follow="O_NOFOLLOW" not in flags)
        writing = bool(flags & {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_TMPFILE"})
        cloexec = "O_CLOEXEC" in flags
        if not look.inside or (look.ino is None and not writing and self.lower_exists(look)):
            if writing:
                self.need_inside(look, "opening for writing")
            self.register(pid, call.ret, OpenFile(host=look.full), cloexec)
            return
        if look.ino is None and look.parent is None:
            self.fail("open of a path the model lacks")
        if "O_TMPFILE" in flags:
            directory = look.ino
            m, uid, gid = self.new_attributes(pid, directory, mode, False)
            ino = self.new_ino()
            self.emit(Op("tmpfile", ino=ino, mode=m, uid=uid, gid=gid),
                      "unnamed file in %s (O_TMPFILE), mode %04o" % (self.path_text(directory), m))
            self.register(pid, call.ret, OpenFile(ino=ino), cloexec)
            return
        if look.ino is None:
            if "O_CREAT" not in flags:
                self.fail("open succeeded on a name the model lacks: " + look.full)
            self.need_inside(look, "creation")
            m, uid, gid = self.new_attributes(pid, look.parent, mode, False)
            ino = self.new_ino()
            self.emit(Op("create", parent=look.parent, name=look.name, ino=ino, mode=m,
                         uid=uid, gid=gid), "create %s, mode %04o" % (look.full, m))
        else:
            ino = look.ino
            inode = self.tree.inodes[ino]
            if "O_TRUNC" in flags and inode.kind == "file" and writing:
                self.emit(Op("truncate", ino=ino, length=0),
                          "truncate %s to 0 bytes (O_TRUNC)" % self.path_text(ino))
        inode = self.tree.inodes[ino]
        self.register(pid, call.ret, OpenFile(ino=ino, append="O_APPEND" in flags,
                                              directory=inode.kind == "dir"), cloexec)

    def do_open(self, pid, args, call):
        mode = mode_arg(args[2]) if len(args) > 2 else 0
        self.open_common(pid, None, path_arg(args[0]), flags_arg(args[1]), mode, call)

    def do_creat(self, pid, args, call):
        self.open_common(pid, None, path_arg(args[0]), {"O_CREAT", "O_WRONLY", "O_TRUNC"},
                         mode_arg(args[1]), call)

    def do_openat(self, pid, args, call):
        mode = mode_arg(args[3]) if len(args) > 3 else 0
        self.open_common(pid, args[0], path_arg(args[1]), flags_arg(args[2]), mode, call)

    def do_openat2(self, pid, args, call):
        how = args[2]
        flags = flags_arg(re.search(r"flags=([A-Z_0-9|]+)", how).group(1))
        m = re.search(r"mode=(0[0-7]*|\d+)", how)
        if re.search(r"resolve=[^}]*RESOLVE_NO_SYMLINKS", how):
            flags.add("O_NOFOLLOW")
        self.open_common(pid, args[0], path_arg(args[1]), flags,
                         int(m.group(1), 8) if m else 0, call)

    # reading and writing

    def modelled(self, pid, token):
        entry = self.open_file(pid, token)
        return entry if entry.ino is not None else None

    def check_read(self, entry, offset, data):
        inode = self.tree.inodes[entry.ino]
        if inode.kind == "file" and inode.data[offset:offset + len(data)] != data:
            self.fail("read of %s returned bytes the model does not hold" %
                      self.path_text(entry.ino))

    def do_read(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is None or entry.directory:
            return
        data = string_arg(args[1])[:call.ret]
        self.check_read(entry, entry.offset, data)
        entry.offset += call.ret

    def do_readv(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            entry.offset += call.ret

    def do_pread64(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None and not entry.directory:
            self.check_read(entry, int_arg(args[3]), string_arg(args[1])[:call.ret])

    def do_preadv(self, pid, args, call):
        pass  # no offset change

    def do_preadv2(self, pid, args, call):
        if int_arg(args[3]) == -1:
            self.do_readv(pid, args, call)

    def do_lseek(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            entry.offset = call.ret

    def do__llseek(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            entry.offset = int_arg(args[3])

    def write_at(self, entry, data, offset):
        """A write of DATA through ENTRY at OFFSET (None: at the descriptor's)."""
        inode = self.tree.inodes[entry.ino]
        if inode.kind != "file":
            self.fail("write to something that is not a file")
        advance = offset is None
        if entry.append:
            offset = len(inode.data)
        elif offset is None:
            offset = entry.offset
        if advance:
            entry.offset = offset + len(data)
        self.emit(Op("write", ino=entry.ino, offset=offset, data=data),
                  "write %d bytes at %d to %s" % (len(data), offset, self.path_text(entry.ino)))

    @staticmethod
    def iov_data(token, count):
        parts = [unescape(m) for m in re.findall(r'iov_base="((?:[^"\\]|\\.)*)"', token)]
        if re.search(r'iov_base="(?:[^"\\]|\\.)*"\.\.\.', token):
            raise ModelError("string cut short by strace (raise -s)")
        return b"".join(parts)[:count]

    def do_write(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None and call.ret > 0:
            self.write_at(entry, string_arg(args[1])[:call.ret], None)

    def do_pwrite64(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None and call.ret > 0:
            self.write_at(entry, string_arg(args[1])[:call.ret], int_arg(args[3]))

    def do_writev(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None and call.ret > 0:
            self.write_at(entry, self.iov_data(args[1], call.ret), None)

    def do_pwritev(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None and call.ret > 0:
            self.write_at(entry, self.iov_data(args[1], call.ret), int_arg(args[3]))

    def do_pwritev2(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is None or call.ret <= 0:
            return
        offset = int_arg(args[3])
        if "RWF_APPEND" in args[4]:
            self.fail("RWF_APPEND is not modelled")
        self.write_at(entry, self.iov_data(args[1], call.ret), None if offset == -1 else offset)

    def copy_source(self, entry, offset, count):
        if entry.ino is not None:
            return self.tree.inodes[entry.ino].data[offset:offset + count]
        if entry.host is None or not os.path.isfile(entry.host):
            self.fail("copy from something that cannot be read again")
        with open(entry.host, "rb") as f:
            f.seek(offset)
            return f.read(count)

    def copy_between(self, pid, in_token, in_offset, out_token, out_offset, count):
        out = self.modelled(pid, out_token)
        source = self.open_file(pid, in_token)
        if out is None:
            if source.ino is not None and in_offset is None:
                source.offset += count
            return
        start = source.offset if in_offset is None else in_offset
        data = self.copy_source(source, start, count)
        if len(data) != count:
            self.fail("copied bytes the model does not hold")
        if in_offset is None:
            source.offset += count
        self.write_at(out, data, out_offset)

    def do_copy_file_range(self, pid, args, call):
        if call.ret > 0:
            in_offset = None if args[1] == "NULL" else int_arg(args[1])
            out_offset = None if args[3] == "NULL" else int_arg(args[3])
            self.copy_between(pid, args[0], in_offset, args[2], out_offset, call.ret)

    def do_sendfile(self, pid, args, call):
        if call.ret > 0:
            in_offset = None if args[2] == "NULL" else int_arg(args[2])
            self.copy_between(pid, args[1], in_offset, args[0], None, call.ret)

    do_sendfile64 = do_sendfile

    # sizes

    def do_ftruncate(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            length = int_arg(args[1])
            self.emit(Op("truncate", ino=entry.ino, length=length),
                      "truncate %s to %d bytes" % (self.path_text(entry.ino), length))

    do_ftruncate64 = do_ftruncate

    def do_truncate(self, pid, args, call):
        look = self.resolve(pid, None, path_arg(args[0]))
        if self.need_inside(look, "truncation"):
            length = int_arg(args[1])
            self.emit(Op("truncate", ino=look.ino, length=length),
                      "truncate %s to %d bytes" % (look.full, length))

    do_truncate64 = do_truncate

    def do_fallocate(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is None:
            return
        flags = flags_arg(args[1])
        offset, length = int_arg(args[2]), int_arg(args[3])
        path = self.path_text(entry.ino)
        keep = "FALLOC_FL_KEEP_SIZE" in flags
        if flags <= {"0"}:
            self.emit(Op("extend", ino=entry.ino, length=offset + length),
                      "fallocate %s to at least %d bytes" % (path, offset + length))
        elif flags <= {"FALLOC_FL_KEEP_SIZE"}:
            pass  # blocks only, no visible change
        elif flags & {"FALLOC_FL_PUNCH_HOLE", "FALLOC_FL_ZERO_RANGE"} and \
                flags <= {"FALLOC_FL_PUNCH_HOLE", "FALLOC_FL_ZERO_RANGE", "FALLOC_FL_KEEP_SIZE"}:
            self.emit(Op("zero", ino=entry.ino, offset=offset, length=length,
                         data=b"keep" if keep else b""),
                      "zero %d bytes at %d of %s" % (length, offset, path))
        else:
            self.fail("fallocate mode %s is not modelled" % args[1])

    # names

    def do_mkdir(self, pid, args, call):
        self.make_directory(pid, None, path_arg(args[0]), mode_arg(args[1]))

    def do_mkdirat(self, pid, args, call):
        self.make_directory(pid, args[0], path_arg(args[1]), mode_arg(args[2]))

    def make_directory(self, pid, dir_token, path, mode):
        look = self.resolve(pid, dir_token, path.rstrip("/") or "/", follow=False)
        if not self.need_inside(look, "mkdir"):
            return
        m, uid, gid = self.new_attributes(pid, look.parent, mode, True)
        ino = self.new_ino()
        self.emit(Op("mkdir", parent=look.parent, name=look.name, ino=ino, mode=m, uid=uid,
                     gid=gid), "mkdir %s, mode %04o" % (look.full, m))

    def do_mknod(self, pid, args, call):
        self.make_node(pid, None, path_arg(args[0]), args[1])

    def do_mknodat(self, pid, args, call):
        self.make_node(pid, args[0], path_arg(args[1]), args[2])

    def make_node(self, pid, dir_token, path, mode_token):
        look = self.resolve(pid, dir_token, path, follow=False)
        if not self.need_inside(look, "mknod"):
            return
        if "S_IFREG" not in mode_token and not re.fullmatch(r"0[0-7]*", mode_token.strip()):
            self.fail("special files are not modelled")
        m, uid, gid = self.new_attributes(pid, look.parent, mode_arg(mode_token), False)
        ino = self.new_ino()
        self.emit(Op("create", parent=look.parent, name=look.name, ino=ino, mode=m, uid=uid,
                     gid=gid), "create %s (mknod), mode %04o" % (look.full, m))

    def do_symlink(self, pid, args, call):
        self.make_symlink(pid, path_arg(args[0]), None, path_arg(args[1]))

    def do_symlinkat(self, pid, args, call):
        self.make_symlink(pid, path_arg(args[0]), args[1], path_arg(args[2]))

    def make_symlink(self, pid, target, dir_token, path):
        look = self.resolve(pid, dir_token, path, follow=False)
        if not self.need_inside(look, "symlink"):
            return
        ino = self.new_ino()
        self.emit(Op("symlink", parent=look.parent, name=look.name, ino=ino, mode=0o777,
                     uid=self.uid, gid=self.gid, target=target),
                  "symlink %s -> %s" % (look.full, target))

    def do_link(self, pid, args, call):
        self.make_link(pid, None, path_arg(args[0]), None, path_arg(args[1]), set())

    def do_linkat(self, pid, args, call):
        self.make_link(pid, args[0], path_arg(args[1]), args[2], path_arg(args[3]),
                       flags_arg(args[4]))

    def make_link(self, pid, old_dir, old, new_dir, new, flags):
        if "AT_EMPTY_PATH" in flags and old == "":
            source = self.open_file(pid, old_dir)
            ino, old_full = source.ino, "descriptor"
        else:
            fd = re.fullmatch(r"/proc/self/fd/(\d+)", old)
            if fd and "AT_SYMLINK_FOLLOW" in flags:
                source = self.process(pid).files.get(int(fd.group(1)))
                ino, old_full = (source.ino if source else None), old
            else:
                look = self.resolve(pid, old_dir, old, follow="AT_SYMLINK_FOLLOW" in flags)
                ino, old_full = (look.ino if look.inside else None), look.full
        target = self.resolve(pid, new_dir, new, follow=False)
        if not target.inside:
            if ino is not None:
                self.fail("link out of the model")
            return
        if ino is None:
            self.fail("link into the model from outside it")
        self.emit(Op("link", parent=target.parent, name=target.name, ino=ino),
                  "link %s -> %s (%s)" % (target.full, self.path_text(ino), old_full))

    def do_unlink(self, pid, args, call):
        self.remove(pid, None, path_arg(args[0]), False)

    def do_rmdir(self, pid, args, call):
        self.remove(pid, None, path_arg(args[0]), True)

    def do_unlinkat(self, pid, args, call):
        self.remove(pid, args[0], path_arg(args[1]), "AT_REMOVEDIR" in flags_arg(args[2]))

    def remove(self, pid, dir_token, path, directory):
        look = self.resolve(pid, dir_token, path.rstrip("/") or "/", follow=False)
        if not self.need_inside(look, "removal"):
            return
        if look.ino is None:
            self.fail("removal of a name the model lacks: " + look.full)
        kind = "rmdir" if directory else "unlink"
        self.emit(Op(kind, parent=look.parent, name=look.name, ino=look.ino),
                  "%s %s" % (kind, look.full))

    def do_rename(self, pid, args, call):
        self.move(pid, None, path_arg(args[0]), None, path_arg(args[1]), set())

    def do_renameat(self, pid, args, call):
        self.move(pid, args[0], path_arg(args[1]), args[2], path_arg(args[3]), set())

    def do_renameat2(self, pid, args, call):
        self.move(pid, args[0], path_arg(args[1]), args[2], path_arg(args[3]),
                  flags_arg(args[4]))

    def move(self, pid, old_dir, old, new_dir, new, flags):
        source = self.resolve(pid, old_dir, old.rstrip("/") or "/", follow=False)
        target = self.resolve(pid, new_dir, new.rstrip("/") or "/", follow=False)
        inside = self.need_inside(source, "rename"), self.need_inside(target, "rename")
        if inside == (False, False):
            return
        if inside != (True, True):
            self.fail("rename across the edge of the model")
        if source.ino is None:
            self.fail("rename of a name the model lacks: " + source.full)
        if "RENAME_WHITEOUT" in flags:
            self.fail("RENAME_WHITEOUT is not modelled")
        if "RENAME_EXCHANGE" in flags:
            self.emit(Op("exchange", parent=source.parent, name=source.name,
                         parent2=target.parent, name2=target.name, ino=source.ino,
                         ino2=target.ino),
                      "exchange %s <-> %s" % (source.full, target.full))
            return
        if target.ino == source.ino:
            return  # two names of one inode: rename does nothing
        note = " (RENAME_NOREPLACE)" if "RENAME_NOREPLACE" in flags else ""
        self.emit(Op("rename", parent=source.parent, name=source.name, parent2=target.parent,
                     name2=target.name, ino=source.ino, replaced=target.ino),
                  "rename %s -> %s%s%s" % (source.full, target.full, note,
                                           ", replacing it" if target.ino is not None else ""))

    # attributes

    def change_mode(self, ino, mode, full):
        self.emit(Op("chmod", ino=ino, mode=mode & 0o7777), "chmod %s %04o" % (full, mode & 0o7777))

    def change_owner(self, ino, uid, gid, full):
        inode = self.tree.inodes[ino]
        uid = inode.uid if uid in (-1, 0xFFFFFFFF) else uid
        gid = inode.gid if gid in (-1, 0xFFFFFFFF) else gid
        self.emit(Op("chown", ino=ino, uid=uid, gid=gid), "chown %s %d:%d" % (full, uid, gid))

    def do_chmod(self, pid, args, call):
        look = self.resolve(pid, None, path_arg(args[0]))
        if self.need_inside(look, "chmod"):
            self.change_mode(look.ino, mode_arg(args[1]), look.full)

    def do_fchmodat(self, pid, args, call):
        flags = flags_arg(args[3]) if len(args) > 3 else set()
        path = path_arg(args[1])
        if path == "" and "AT_EMPTY_PATH" in flags:
            return self.do_fchmod(pid, [args[0], args[2]], call)
        look = self.resolve(pid, args[0], path, follow="AT_SYMLINK_NOFOLLOW" not in flags)
        if self.need_inside(look, "chmod"):
            self.change_mode(look.ino, mode_arg(args[2]), look.full)

    do_fchmodat2 = do_fchmodat

    def do_fchmod(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            self.change_mode(entry.ino, mode_arg(args[1]), self.path_text(entry.ino))

    def do_chown(self, pid, args, call, follow=True):
        look = self.resolve(pid, None, path_arg(args[0]), follow=follow)
        if self.need_inside(look, "chown"):
            self.change_owner(look.ino, int_arg(args[1]), int_arg(args[2]), look.full)

    do_chown32 = do_chown

    def do_lchown(self, pid, args, call):
        self.do_chown(pid, args, call, follow=False)

    do_lchown32 = do_lchown

    def do_fchownat(self, pid, args, call):
        flags = flags_arg(args[4])
        path = path_arg(args[1])
        if path == "" and "AT_EMPTY_PATH" in flags:
            return self.do_fchown(pid, [args[0], args[2], args[3]], call)
        look = self.resolve(pid, args[0], path, follow="AT_SYMLINK_NOFOLLOW" not in flags)
        if self.need_inside(look, "chown"):
            self.change_owner(look.ino, int_arg(args[2]), int_arg(args[3]), look.full)

    def do_fchown(self, pid, args, call):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            self.change_owner(entry.ino, int_arg(args[1]), int_arg(args[2]),
                              self.path_text(entry.ino))

    do_fchown32 = do_fchown

    # barriers

    def do_fsync(self, pid, args, call, kind="fsync"):
        entry = self.modelled(pid, args[0])
        if entry is not None:
            directory = self.tree.inodes[entry.ino].kind == "dir"
            self.emit(Op(kind, ino=entry.ino, directory=directory),
                      "%s %s" % (kind, self.path_text(entry.ino)))

    def do_fdatasync(self, pid, args, call):
        self.do_fsync(pid, args, call, "fdatasync")

    def do_syncfs(self, pid, args, call):
        # Only a descriptor on the tree's file system flushes the tree.
        if self.modelled(pid, args[0]) is not None:
            self.emit(Op("sync"), "syncfs (%s)" % self.path_text(self.open_file(pid, args[0]).ino))

    def do_sync(self, pid, args, call):
        self.emit(Op("sync"), "sync")


def replay_trace(text, tree, cwd, umask, uid, gid):
    """The logical operations of a trace, and the tree after them."""
    replay = Replay(tree, cwd, umask, uid, gid)
    ops = replay.replay(parse_calls(text))
    return ops, replay.tree
