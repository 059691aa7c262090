/* The floor of the storage upgrade at boot: read every file of a directory
 * once, in listing order (open, read to the end, close), and nothing else.
 *   read_floor [--short-reads] DIRECTORY
 * With --short-reads a regular file's read that returns less than asked for
 * is taken as its end, as cueplan-upgrade does, so that one read call
 * suffices for a small file instead of two. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
  int short_reads = argc == 3 && strcmp(argv[1], "--short-reads") == 0;
  if (argc != 2 + short_reads) {
    fprintf(stderr, "usage: %s [--short-reads] DIRECTORY\n", argv[0]);
    return 2;
  }
  DIR *dir = opendir(argv[argc - 1]);
  if (dir == NULL)
    return 1;
  char buffer[65536];
  unsigned long long total = 0;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.')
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
  printf("%llu\n", total);
  return 0;
}
