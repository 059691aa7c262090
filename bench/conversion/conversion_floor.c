/* The converter's file I/O and nothing else: every old file of both trees is
 * read, written under the same name into its version 1 directory through a
 * temporary file and a rename, then one file-system sync, then every old file
 * is unlinked. cueplan-upgrade is timed against this.
 *
 * With --required-io it also does the I/O that the converter cannot leave
 * out, still without parsing: eight reads of the device parameter store for
 * each e-mail entry, the existence check and size reservation that GLib's
 * whole-file write makes, the owner change of each private file, and the
 * storage upgrade's reading of every condition document afterwards. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const TREES[] = {"user", "legacy"};
static const char *const KINDS[] = {"recipients", "configurations", "rules"};
/* Recipients and action configurations hold passwords. */
static const int PRIVATE_KIND[] = {1, 1, 0};
static const int EMAIL_PARAMETER_READS = 8;

static int required_io;
static char parameter_store[4096];

/* DIR/NAME into OUT; false when it does not fit. */
static int
join(char *out, size_t size, const char *dir, const char *name)
{
  return snprintf(out, size, "%s/%s", dir, name) < (int) size;
}

static int
make_dirs(char *path)
{
  for (char *p = path + 1; *p != '\0'; p++) {
    if (*p != '/')
      continue;
    *p = '\0';
    int failed = mkdir(path, 0755) != 0 && errno != EEXIST;
    *p = '/';
    if (failed)
      return -1;
  }
  return mkdir(path, 0755) != 0 && errno != EEXIST ? -1 : 0;
}

static int
read_whole(const char *path, char **data, size_t *size)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  *data = malloc((size_t) st.st_size + 1);
  size_t done = 0;
  ssize_t n;
  while ((n = read(fd, *data + done, (size_t) st.st_size - done)) > 0)
    done += (size_t) n;
  close(fd);
  *size = done;
  return 0;
}

/* As the parameter library reads it: the size from fstat, then one read. */
static void
read_parameter_store(void)
{
  int fd = open(parameter_store, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0)
    return;
  if (fstat(fd, &st) == 0) {
    char *data = malloc((size_t) st.st_size + 1);
    if (data != NULL && read(fd, data, (size_t) st.st_size) < 0)
      fprintf(stderr, "cannot read %s\n", parameter_store);
    free(data);
  }
  close(fd);
}

static int
write_replacing(const char *dir, const char *name, const char *data, size_t size,
                const struct stat *owner)
{
  char temporary[4096], target[4096];
  if (snprintf(temporary, sizeof temporary, "%s/.%s.XXXXXX", dir, name) >= (int) sizeof temporary ||
      !join(target, sizeof target, dir, name))
    return -1;
  int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0)
    return -1;
  int failed = 0;
  if (required_io) {
    struct stat st;
    lstat(target, &st);
    failed |= fallocate(fd, 0, 0, (off_t) size) != 0;
  }
  failed |= write(fd, data, size) != (ssize_t) size;
  failed |= close(fd) != 0;
  if (failed || rename(temporary, target) != 0) {
    unlink(temporary);
    return -1;
  }
  if (owner != NULL && chown(target, owner->st_uid, owner->st_gid) != 0)
    return -1;
  return 0;
}

static void
copy_directory(const char *source, char *target, int private_kind)
{
  DIR *dir = opendir(source);
  if (dir == NULL)
    return;
  make_dirs(target);
  struct stat target_stat;
  const struct stat *owner =
      required_io && private_kind && stat(target, &target_stat) == 0 ? &target_stat : NULL;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.')
      continue;
    char path[4096];
    if (!join(path, sizeof path, source, entry->d_name))
      continue;
    char *data = NULL;
    size_t size = 0;
    if (read_whole(path, &data, &size) == 0) {
      if (owner != NULL && memmem(data, size, "smtp", 4) != NULL)
        for (int i = 0; i < EMAIL_PARAMETER_READS; i++)
          read_parameter_store();
      if (write_replacing(target, entry->d_name, data, size, owner) != 0)
        fprintf(stderr, "cannot write %s/%s\n", target, entry->d_name);
    }
    free(data);
  }
  closedir(dir);
}

static void
unlink_files(const char *source)
{
  DIR *dir = opendir(source);
  if (dir == NULL)
    return;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.')
      continue;
    char path[4096];
    if (join(path, sizeof path, source, entry->d_name))
      unlink(path);
  }
  closedir(dir);
}

/* Opens, reads and closes every condition document of DIR. */
static void
read_documents(const char *source)
{
  DIR *dir = opendir(source);
  if (dir == NULL)
    return;
  struct dirent *entry;
  char buffer[8192];
  while ((entry = readdir(dir)) != NULL) {
    size_t length = strlen(entry->d_name);
    if (length < 4 || strcmp(entry->d_name + length - 4, ".xml") != 0)
      continue;
    int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    /* A short read of a listed regular file is its end. */
    while (read(fd, buffer, sizeof buffer) == (ssize_t) sizeof buffer)
      ;
    close(fd);
  }
  closedir(dir);
}

int
main(int argc, char **argv)
{
  if (argc > 1 && strcmp(argv[1], "--required-io") == 0) {
    required_io = 1;
    argc--;
    argv++;
  }
  const char *root = argc > 1 ? argv[1] : "/etc/cueplan";
  const char *slash = strrchr(root, '/');
  snprintf(parameter_store, sizeof parameter_store, "%.*s/device/parameters.conf",
           slash != NULL ? (int) (slash - root) : 1, slash != NULL ? root : ".");
  char source[4096], target[4096];
  for (size_t t = 0; t < 2; t++)
    for (size_t k = 0; k < 3; k++) {
      snprintf(source, sizeof source, "%s/%s/%s", root, TREES[t], KINDS[k]);
      snprintf(target, sizeof target, "%s/%s/1/%s", root, TREES[t], KINDS[k]);
      copy_directory(source, target, PRIVATE_KIND[k]);
    }
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0)
    sync();
  if (fd >= 0)
    close(fd);
  for (size_t t = 0; t < 2; t++)
    for (size_t k = 0; k < 3; k++) {
      snprintf(source, sizeof source, "%s/%s/%s", root, TREES[t], KINDS[k]);
      unlink_files(source);
    }
  if (required_io) {
    snprintf(source, sizeof source, "%s/user/1/rules", root);
    read_documents(source);
    snprintf(source, sizeof source, "%s/system/rules", root);
    read_documents(source);
  }
  return 0;
}
