/* The floor of the storage upgrade at boot: read every file of the given
 * directories once, in listing order (open, read to the end, close), and
 * nothing else.
 *   read_floor [--short-reads] [--conditions] [--parse] DIRECTORY...
 * With --short-reads a regular file's read that returns less than asked for
 * is taken as its end, as cueplan-upgrade does, so that one read call
 * suffices for a small file instead of two. With --conditions only the
 * condition files (names holding "_property_" or "_event.") are read: the
 * files the upgrade reads; rule key files are only listed. With --parse
 * each file read is parsed as it is read, by an expat parser of its own and
 * no tree, and those that do not parse are counted: the least the upgrade
 * must do to tell which documents it cannot read. */
#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int short_reads, conditions_only, parse;
static char buffer[65536];
static unsigned long long unparsed;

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
    XML_Parser parser = parse ? XML_ParserCreate(NULL) : NULL;
    int parsed = 1;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      total += (unsigned long long) n;
      if (parser != NULL && parsed)
        parsed = XML_Parse(parser, buffer, (int) n, 0) == XML_STATUS_OK;
      if (regular && (size_t) n < sizeof buffer)
        break;
    }
    close(fd);
    if (parser != NULL) {
      if (!parsed || XML_Parse(parser, NULL, 0, 1) != XML_STATUS_OK)
        unparsed++;
      XML_ParserFree(parser);
    }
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
    else if (strcmp(argv[first], "--parse") == 0)
      parse = 1;
    else
      break;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: %s [--short-reads] [--conditions] [--parse] DIRECTORY...\n",
            argv[0]);
    return 2;
  }
  unsigned long long total = 0;
  for (int i = first; i < argc; i++)
    total += read_directory(argv[i]);
  printf("%llu\n", total);
  if (parse)
    printf("%llu not parsed\n", unparsed);
  return 0;
}
