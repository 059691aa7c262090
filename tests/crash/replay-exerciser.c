/* Makes, below /etc/cueplan, every kind of file-system call that the crash-state
   explorer's replay models: descriptor-relative opens (openat, openat2 with
   RESOLVE_NO_SYMLINKS, O_NOFOLLOW, O_TMPFILE), writes at the offset, at a given
   offset, gathered and appended, dup'ed descriptors and seeks, truncation and
   fallocate, copy_file_range and sendfile, mkdirat, renameat2 with
   RENAME_NOREPLACE and RENAME_EXCHANGE, linkat (by name and by descriptor),
   symlinkat, unlinkat with and without AT_REMOVEDIR, fchown and fchmod on
   descriptors and by name, and the barriers fsync, fdatasync, syncfs and sync.
   `crash-explorer --record-only` runs it and checks that the replayed model
   ends equal to the real tree. A call that a kernel or file system refuses
   (O_TMPFILE, copy_file_range on an overlay) is simply left out of the model,
   as failed calls are. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

/* Reports a call that failed; the run goes on, as the replay drops failed
   calls anyway. */
static void
ok(long result, const char *what)
{
  if (result < 0)
    perror(what);
}

static void
put(int fd, const char *text)
{
  ok(write(fd, text, strlen(text)), "write");
}

static int
open2(int dir, const char *path, unsigned long long flags, unsigned long long mode)
{
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = flags;
  how.mode = mode;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return (int) syscall(SYS_openat2, dir, path, &how, sizeof how);
}

int
main(void)
{
  ok(mkdir("/etc/cueplan", 0755), "mkdir");
  int root = open("/etc/cueplan", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror("/etc/cueplan");
    return 1;
  }
  ok(mkdirat(root, "d", 0750), "mkdirat");
  int dir = openat(root, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ok(fchown(dir, 147, 147), "fchown");
  ok(fchmod(dir, 02775), "fchmod"); /* set-group-id: new entries take the directory's group */

  int fd = openat(dir, "a.conf.TMP123", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  put(fd, "first line\n");
  ok(pwrite(fd, "FIRST", 5, 0), "pwrite");
  struct iovec parts[2] = {{(void *) "two ", 4}, {(void *) "parts\n", 6}};
  ok(writev(fd, parts, 2), "writev");
  int copy = dup(fd);
  ok(lseek(copy, 100, SEEK_SET), "lseek");
  put(fd, "after a hole\n"); /* the offset is shared with the duplicate */
  ok(ftruncate(fd, 90), "ftruncate");
  ok(fallocate(fd, 0, 0, 120), "fallocate");
  ok(fdatasync(fd), "fdatasync");
  ok(fchown(fd, 147, 0), "fchown");
  ok(fchmod(fd, 0600), "fchmod");
  ok(fsync(fd), "fsync");
  close(copy);
  close(fd);
  ok(syscall(SYS_renameat2, dir, "a.conf.TMP123", dir, "a.conf", RENAME_NOREPLACE), "renameat2");
  if (syscall(SYS_renameat2, dir, "a.conf", dir, "a.conf", RENAME_NOREPLACE) == 0)
    fputs("RENAME_NOREPLACE replaced a file\n", stderr);
  ok(fsync(dir), "fsync");

  fd = open2(dir, "log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  put(fd, "one\n");
  ok(lseek(fd, 0, SEEK_SET), "lseek");
  put(fd, "two\n"); /* appended all the same */
  int flags = fcntl(fd, F_GETFL);
  ok(fcntl(fd, F_SETFL, flags & ~O_APPEND), "fcntl");
  ok(lseek(fd, 0, SEEK_SET), "lseek");
  put(fd, "ONE\n");
  int other = fcntl(fd, F_DUPFD_CLOEXEC, 20);
  put(other, "three\n");
  close(other);
  close(fd);

  ok(linkat(dir, "a.conf", dir, "b.conf", 0), "linkat");
  ok(unlinkat(dir, "b.conf", 0), "unlinkat");
  ok(symlinkat("a.conf", dir, "link"), "symlinkat");
  if (openat(dir, "link", O_WRONLY | O_NOFOLLOW) >= 0)
    fputs("O_NOFOLLOW opened a link\n", stderr);
  fd = openat(dir, "link", O_RDONLY);
  char buffer[64];
  ok(read(fd, buffer, sizeof buffer), "read");
  close(fd);
  ok(mkdirat(dir, "sub", 0700), "mkdirat");
  ok(renameat2(dir, "sub", dir, "link", RENAME_EXCHANGE), "renameat2");
  ok(unlinkat(dir, "sub", 0), "unlinkat");
  ok(unlinkat(dir, "link", AT_REMOVEDIR), "unlinkat");

  fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) {
    put(fd, "no name yet\n");
    fsync(fd);
    ok(linkat(fd, "", dir, "tmpfile.conf", AT_EMPTY_PATH), "linkat");
    close(fd);
  }

  int source = open("/etc/device/parameters.conf", O_RDONLY | O_CLOEXEC);
  int target = openat(dir, "copied", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  loff_t from = 10;
  ok(copy_file_range(source, &from, target, NULL, 40, 0), "copy_file_range");
  ok(lseek(source, 0, SEEK_SET), "lseek");
  ok(sendfile(target, source, NULL, 16), "sendfile");
  off_t at = 5;
  int modelled = openat(dir, "a.conf", O_RDONLY | O_CLOEXEC);
  ok(sendfile(target, modelled, &at, 8), "sendfile");
  close(modelled);
  close(source);
  close(target);

  ok(fchownat(dir, "copied", 0, 147, AT_SYMLINK_NOFOLLOW), "fchownat");
  ok(fchmodat(dir, "copied", 0640, 0), "fchmodat");
  ok(chmod("/etc/cueplan/d/log", 0600), "chmod");
  ok(truncate("/etc/cueplan/d/log", 8), "truncate");
  ok(rename("/etc/cueplan/d/copied", "/etc/cueplan/copied"), "rename");
  fd = creat("/etc/cueplan/d/gone", 0644);
  close(fd);
  ok(unlink("/etc/cueplan/d/gone"), "unlink");
  ok(mkdir("/etc/cueplan/d/empty", 0755), "mkdir");
  ok(rmdir("/etc/cueplan/d/empty"), "rmdir");
  ok(syncfs(root), "syncfs");
  sync();
  close(dir);
  close(root);
  return 0;
}
