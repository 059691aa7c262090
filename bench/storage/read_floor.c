/* The floor of the storage upgrade at boot: read every file of a directory
 * once, in listing order (open, read to the end, close), and nothing else. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  DIR *dir = opendir(argv[1]);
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
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      total += (unsigned long long) n;
    close(fd);
  }
  closedir(dir);
  printf("%llu\n", total);
  return 0;
}
