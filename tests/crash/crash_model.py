"""The model of /etc that the crash-state explorer works on: inodes by
number (files, directories, symbolic links with their bytes, entries, modes
and owners) and the logical operations that change them.

Operations are by inode: a write changes the file it was opened on whatever
its name is by then, a rename moves an inode, a hard link names one twice.
apply() is tolerant of states in which some earlier operation was dropped, as
the explorer builds such states from subsets of a run's operations.
"""

import os
import stat


class ModelError(RuntimeError):
    """The trace holds something the model does not understand."""


class Inode:
    __slots__ = ("kind", "mode", "uid", "gid", "data", "entries", "target")

    def __init__(self, kind, mode, uid, gid, target=None):
        self.kind = kind            # "file", "dir" or "link"
        self.mode = mode            # permission bits (07777)
        self.uid, self.gid = uid, gid
        self.data = b""             # bytes of a file
        self.entries = {} if kind == "dir" else None
        self.target = target        # text of a symbolic link

    def copy(self):
        other = Inode(self.kind, self.mode, self.uid, self.gid, self.target)
        other.data = self.data
        if self.entries is not None:
            other.entries = dict(self.entries)
        return other


FMT = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "link": stat.S_IFLNK}


class Tree:
    """Inodes by number; inode ROOT is /etc."""
    ROOT = 0

    def __init__(self):
        self.inodes = {}

    def copy(self):
        other = Tree()
        other.inodes = {number: inode.copy() for number, inode in self.inodes.items()}
        return other

    @classmethod
    def scan(cls, root):
        """The tree found below ROOT on disk (hard links kept)."""
        tree = cls()
        seen = {}

        def add(path):
            st = os.lstat(path)
            if (st.st_dev, st.st_ino) in seen:
                return seen[(st.st_dev, st.st_ino)]
            number = len(tree.inodes)
            seen[(st.st_dev, st.st_ino)] = number
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                inode = Inode("dir", mode, st.st_uid, st.st_gid)
                tree.inodes[number] = inode
                for name in sorted(os.listdir(path)):
                    inode.entries[name] = add(os.path.join(path, name))
            elif stat.S_ISREG(st.st_mode):
                inode = Inode("file", mode, st.st_uid, st.st_gid)
                with open(path, "rb") as f:
                    inode.data = f.read()
                tree.inodes[number] = inode
            elif stat.S_ISLNK(st.st_mode):
                tree.inodes[number] = Inode("link", mode, st.st_uid, st.st_gid, os.readlink(path))
            else:
                raise ModelError("special file in the tree: %s" % path)
            return number

        add(root)
        return tree

    def walk(self):
        """(relative path, inode number) of everything reachable, parents first."""
        stack = [("", self.ROOT)]
        while stack:
            rel, number = stack.pop()
            inode = self.inodes[number]
            if inode.kind == "dir":
                for name in sorted(inode.entries, reverse=True):
                    child = rel + "/" + name if rel else name
                    yield child, inode.entries[name]
                    stack.append((child, inode.entries[name]))

    def snapshot(self):
        """The form of crash_harness.snapshot_dir."""
        result = {}
        for rel, number in self.walk():
            inode = self.inodes[number]
            content = inode.data if inode.kind == "file" else (
                os.fsencode(inode.target) if inode.kind == "link" else None)
            result[rel] = (FMT[inode.kind], inode.mode, inode.uid, inode.gid, content)
        return result

    def lay_out(self, root):
        """Writes the tree to ROOT, which must not exist."""
        made = {}
        os.mkdir(root)
        entries = [("", self.ROOT)] + list(self.walk())
        for rel, number in entries:
            path = os.path.join(root, rel) if rel else root
            inode = self.inodes[number]
            if number in made:
                os.link(made[number], path)
                continue
            made[number] = path
            if inode.kind == "dir" and rel:
                os.mkdir(path)
            elif inode.kind == "file":
                with open(path, "wb") as f:
                    f.write(inode.data)
            elif inode.kind == "link":
                os.symlink(inode.target, path)
        # Owners and modes last, directories after what they hold.
        for rel, number in reversed(entries):
            path = os.path.join(root, rel) if rel else root
            inode = self.inodes[number]
            os.lchown(path, inode.uid, inode.gid)
            if inode.kind != "link":
                os.chmod(path, inode.mode)

    def path_of(self, number):
        """Relative path of an inode below /etc, or None when it has no name."""
        if number == self.ROOT:
            return ""
        for rel, other in self.walk():
            if other == number:
                return rel
        return None


# ---------------------------------------------------------------------------
# Logical operations.

ENTRY_ADD = {"create", "mkdir", "symlink", "link"}
ENTRY_REMOVE = {"unlink", "rmdir"}
ENTRY_MOVE = {"rename", "exchange"}
CREATING = {"create", "mkdir", "symlink", "tmpfile"}
DATA = {"write", "truncate", "extend", "zero"}
META = {"chmod", "chown"}
BARRIERS = {"fsync", "fdatasync", "sync"}


class Op:
    """One logical operation. Fields by kind:
    create/mkdir/symlink  parent, name, ino, mode, uid, gid (symlink: target)
    tmpfile               ino, mode, uid, gid (an inode without a name)
    link                  parent, name, ino
    unlink/rmdir          parent, name, ino
    rename                parent, name -> parent2, name2; ino moves, replaced goes
    exchange              parent, name <-> parent2, name2 (ino, ino2)
    write                 ino, offset, data
    truncate              ino, length
    extend                ino, length (fallocate: the size grows to length)
    zero                  ino, offset, length (hole punched or range zeroed)
    chmod                 ino, mode
    chown                 ino, uid, gid
    fsync/fdatasync       ino (a file or a directory)
    sync                  everything (sync, syncfs)
    """

    def __init__(self, kind, **fields):
        self.kind = kind
        self.index = None
        self.desc = ""
        self.call = ""          # the system call it came from, abridged
        self.parent = self.parent2 = self.name = self.name2 = None
        self.ino = self.ino2 = self.replaced = None
        self.mode = self.uid = self.gid = None
        self.offset = self.length = 0
        self.data = b""
        self.target = None
        self.directory = False      # a barrier on a directory
        for key, value in fields.items():
            setattr(self, key, value)

    def parents(self):
        """Directories whose entries this operation changes."""
        if self.kind in ENTRY_ADD or self.kind in ENTRY_REMOVE:
            return (self.parent,)
        if self.kind in ENTRY_MOVE:
            return (self.parent, self.parent2)
        return ()

    def inodes(self):
        """Inodes the operation needs to exist."""
        return tuple(n for n in (self.ino, self.ino2) if n is not None)

    def names_removed(self):
        if self.kind in ENTRY_REMOVE or self.kind == "rename":
            return [(self.parent, self.name)]
        if self.kind == "exchange":
            return [(self.parent, self.name), (self.parent2, self.name2)]
        return []

    def names_added(self):
        if self.kind in ENTRY_ADD:
            return [(self.parent, self.name)]
        if self.kind == "rename":
            return [(self.parent2, self.name2)]
        if self.kind == "exchange":
            return [(self.parent, self.name), (self.parent2, self.name2)]
        return []


def allocate(tree, op):
    """Brings the inode of a creating operation into being, without a name."""
    if op.ino in tree.inodes:
        return
    kind = {"create": "file", "tmpfile": "file", "mkdir": "dir", "symlink": "link"}[op.kind]
    tree.inodes[op.ino] = Inode(kind, op.mode, op.uid, op.gid, op.target)


def apply(tree, op):
    """Applies OP to TREE. Tolerant of a state in which some earlier operation
    was dropped: an entry is removed only when it still names the inode, and
    an operation on a directory or inode that does not exist changes nothing
    visible."""
    k = op.kind
    if k in CREATING:
        allocate(tree, op)
    if k in BARRIERS or k == "tmpfile":
        return
    inodes = tree.inodes
    if op.ino not in inodes or (op.ino2 is not None and op.ino2 not in inodes):
        return
    if k in ENTRY_ADD:
        parent = tree.inodes.get(op.parent)
        if parent is not None:
            parent.entries[op.name] = op.ino
    elif k in ENTRY_REMOVE:
        parent = tree.inodes.get(op.parent)
        if parent is not None and parent.entries.get(op.name) == op.ino:
            del parent.entries[op.name]
    elif k == "rename":
        source = tree.inodes.get(op.parent)
        if source is not None and source.entries.get(op.name) == op.ino:
            del source.entries[op.name]
        destination = tree.inodes.get(op.parent2)
        if destination is not None:
            destination.entries[op.name2] = op.ino
    elif k == "exchange":
        a, b = tree.inodes.get(op.parent), tree.inodes.get(op.parent2)
        if a is not None and b is not None:
            a.entries[op.name], b.entries[op.name2] = op.ino2, op.ino
    else:
        inode = tree.inodes[op.ino]
        if k == "write":
            data = inode.data
            if len(data) < op.offset:
                data += b"\0" * (op.offset - len(data))
            inode.data = data[:op.offset] + op.data + data[op.offset + len(op.data):]
        elif k == "truncate":
            inode.data = inode.data[:op.length] + b"\0" * max(0, op.length - len(inode.data))
        elif k == "extend":
            inode.data += b"\0" * max(0, op.length - len(inode.data))
        elif k == "zero":
            end = op.offset + op.length
            size = len(inode.data) if op.data == b"keep" else max(len(inode.data), end)
            data = inode.data + b"\0" * max(0, size - len(inode.data))
            inode.data = (data[:op.offset] + b"\0" * (min(end, size) - op.offset) + data[end:])[:size]
        elif k == "chmod":
            inode.mode = op.mode
        elif k == "chown":
            inode.uid, inode.gid = op.uid, op.gid
            # chown clears set-user-id, and set-group-id on group-executable files.
            if inode.kind == "file":
                inode.mode &= ~stat.S_ISUID
                if inode.mode & stat.S_IXGRP:
                    inode.mode &= ~stat.S_ISGID
        else:
            raise ModelError("unknown operation " + k)
