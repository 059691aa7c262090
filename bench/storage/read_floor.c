/* The floor of the storage upgrade at boot: read every file of the given
 * directories once, in listing order (open, read to the end, close), and
 * nothing else.
 *   read_floor [--short-reads] [--conditions] DIRECTORY...
 * With --short-reads a regular file's read that returns less than asked for
 * is taken as its end, as cueplan-upgrade does, so that one read call
 * suffices for a small file instead of two. With --conditions only the
 * condition files (names holding "_property_" or "_event.") are read: the
 * files the upgrade reads; rule key files are only listed. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int short_reads, conditions_only;
static char buffer[65536];

static unsigned long long
read_directory(const char *path)
{
  DIR *dir = opendir(path);
  if (dir == NULL)
    return 0;
  unsigned long long total = 0;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.')
      continue;
    if (conditions_only && strstr(entry->d_name, "_property_") == NULL &&
        strstr(entry->d_name, "_event.") == NULL)
      continue;
    int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    int regular = short_reads && entry->d_type == DT_REG;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      total += (unsigned long long) n;
      if (regular && (size_t) n < sizeof buffer)
        break;
    }
    close(fd);
  }
  closedir(dir);
  return total;
}

int
main(int argc, char **argv)
{
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; first++) {
    if (strcmp(argv[first], "--short-reads") == 0)
      short_reads = 1;
    else if (strcmp(argv[first], "--conditions") == 0)
      conditions_only = 1;
    else
      break;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: %s [--short-reads] [--conditions] DIRECTORY...\n", argv[0]);
    return 2;
  }
  unsigned long long total = 0;
  for (int i = first; i < argc; i++)
    total += read_directory(argv[i]);
  printf("%llu\n", total);
  return 0;
}
