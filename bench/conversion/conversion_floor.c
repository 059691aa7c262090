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

/* Calls VISIT for every entry of SOURCE whose name does not start with a dot:
 * the listing and its open directory, the entry's name, and CONTEXT. */
static void
for_each_entry(const char *source,
               void (*visit)(DIR *dir, const char *source, const char *name, void *context),
               void *context)
{
  DIR *dir = opendir(source);
  if (dir == NULL)
    return;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL)
    if (entry->d_name[0] != '.')
      visit(dir, source, entry->d_name, context);
  closedir(dir);
}

struct copy_target {
  const char *path;
  const struct stat *owner; /* set for private files under --required-io */
};

static void
copy_file(DIR *dir, const char *source, const char *name, void *context)
{
  (void) dir;
  const struct copy_target *target = context;
  char path[4096];
  if (!join(path, sizeof path, source, name))
    return;
  char *data = NULL;
  size_t size = 0;
  if (read_whole(path, &data, &size) == 0) {
    if (target->owner != NULL && memmem(data, size, "smtp", 4) != NULL)
      for (int i = 0; i < EMAIL_PARAMETER_READS; i++)
        read_parameter_store();
    if (write_replacing(target->path, name, data, size, target->owner) != 0)
      fprintf(stderr, "cannot write %s/%s\n", target->path, name);
  }
  free(data);
}

static void
copy_directory(const char *source, char *target, int private_kind)
{
  if (access(source, F_OK) != 0)
    return;
  make_dirs(target);
  struct stat target_stat;
  struct copy_target context = {
      target, required_io && private_kind && stat(target, &target_stat) == 0 ? &target_stat : NULL};
  for_each_entry(source, copy_file, &context);
}

static void
unlink_file(DIR *dir, const char *source, const char *name, void *context)
{
  (void) dir;
  (void) context;
  char path[4096];
  if (join(path, sizeof path, source, name))
    unlink(path);
}

/* Opens, reads and closes a condition document, as the storage upgrade does
 * with every one on each start. */
static void
read_document(DIR *dir, const char *source, const char *name, void *context)
{
  (void) source;
  (void) context;
  size_t length = strlen(name);
  if (length < 4 || strcmp(name + length - 4, ".xml") != 0)
    return;
  int fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  /* A short read of a listed regular file is its end. */
  char buffer[8192];
  while (read(fd, buffer, sizeof buffer) == (ssize_t) sizeof buffer)
    ;
  close(fd);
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
  /* The device's parameter store sits beside the cueplan directory. */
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
      for_each_entry(source, unlink_file, NULL);
    }
  if (required_io) {
    snprintf(source, sizeof source, "%s/user/1/rules", root);
    for_each_entry(source, read_document, NULL);
    snprintf(source, sizeof source, "%s/system/rules", root);
    for_each_entry(source, read_document, NULL);
  }
  return 0;
}
