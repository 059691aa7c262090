/* tree_adversary TREE CANARY
 *
 * Plays the service user against cueplan-upgrade: watches every directory of
 * TREE with inotify and, as entries are created, opened or written, keeps
 * swapping them (files and directories alike) for symbolic links into CANARY,
 * hard links to CANARY's files where the kernel allows them, and FIFOs. When
 * nothing happens it swaps a file it has seen before. It strikes at random,
 * about one time in three, so that the converter gets far enough to be hit
 * in every step. Prints "ready" once its watches are set, and runs until it
 * is killed. Run it as the user that owns the tree's directories; it can only
 * do what that user can. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_WATCHES 256
#define MAX_SEEN 512

static char watched[MAX_WATCHES][PATH_MAX];
static char seen[MAX_SEEN][PATH_MAX];
static unsigned seen_count;
static unsigned moves;
static const char *canary;

/* OUT (PATH_MAX bytes) as FIRST "/" SECOND; false when it does not fit. */
static int
join(char *out, const char *first, const char *second)
{
  int n = snprintf(out, PATH_MAX, "%s/%s", first, second);
  return n >= 0 && n < PATH_MAX;
}

static void
watch_tree(int inotify, const char *path)
{
  int wd = inotify_add_watch(inotify, path,
                             IN_CREATE | IN_MOVED_TO | IN_OPEN | IN_CLOSE_WRITE | IN_ONLYDIR);
  if (wd < 0 || wd >= MAX_WATCHES)
    return;
  snprintf(watched[wd], PATH_MAX, "%s", path);
  DIR *dir = opendir(path);
  if (dir == NULL)
    return;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.')
      continue;
    char child[PATH_MAX];
    if (!join(child, path, entry->d_name))
      continue;
    struct stat st;
    if (lstat(child, &st) == 0 && S_ISDIR(st.st_mode))
      watch_tree(inotify, child);
    else if (seen_count < MAX_SEEN)
      snprintf(seen[seen_count++], PATH_MAX, "%s", child);
  }
  closedir(dir);
}

/* Moves PATH aside (an entry of our own, never swapped again) and puts one
 * of the hostile kinds in its place. */
static void
swap(const char *path)
{
  char aside[PATH_MAX + 32];
  char target[PATH_MAX];
  const char *slash = strrchr(path, '/');
  if (slash == NULL || slash[1] == '.')
    return;
  if (snprintf(aside, sizeof aside, "%.*s/.adv-%u", (int) (slash - path), path, moves++) < 0)
    return;
  struct stat st;
  const int was_directory = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  if (rename(path, aside) != 0)
    return;
  switch (moves % 4) {
    case 0:
      if (join(target, canary, was_directory ? "dir" : "secret.conf") && symlink(target, path) == 0)
        return;
      break;
    case 1:
      if (join(target, canary, "owned.conf") && link(target, path) == 0)
        return;
      if (join(target, canary, "secret.conf") && link(target, path) == 0)
        return;
      break;
    case 2:
      if (mkfifo(path, 0666) == 0)
        return;
      break;
    default:
      if (join(target, canary, "dir") && symlink(target, path) == 0)
        return;
      break;
  }
  symlink(canary, path);
}

/* What the converter made or uses: a regular file or a directory, not one
 * of our own links or FIFOs, which would only be swapped round and round. */
static int
is_theirs(const char *path)
{
  struct stat st;
  return lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

static void
handle(int inotify, const struct inotify_event *event)
{
  if (event->len == 0 || event->wd < 0 || event->wd >= MAX_WATCHES || event->name[0] == '.')
    return;
  char path[PATH_MAX];
  if (!join(path, watched[event->wd], event->name))
    return;
  struct stat st;
  if (!is_theirs(path) || lstat(path, &st) != 0)
    return;
  if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && S_ISDIR(st.st_mode))
    watch_tree(inotify, path);
  if (seen_count < MAX_SEEN && !S_ISDIR(st.st_mode))
    snprintf(seen[seen_count++], PATH_MAX, "%s", path);
  if (rand() % 3 == 0)
    swap(path);
}

int
main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: tree_adversary TREE CANARY\n");
    return 2;
  }
  canary = argv[2];
  srand((unsigned) getpid() ^ (unsigned) time(NULL));
  int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) {
    perror("inotify_init1");
    return 1;
  }
  watch_tree(inotify, argv[1]);
  puts("ready");
  fflush(stdout);

  char buffer[64 * 1024] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    struct pollfd pfd = {inotify, POLLIN, 0};
    if (poll(&pfd, 1, 5) <= 0) {
      const char *path = seen_count > 0 ? seen[(unsigned) rand() % seen_count] : NULL;
      if (path != NULL && is_theirs(path) && rand() % 3 == 0)
        swap(path);
      continue;
    }
    ssize_t n = read(inotify, buffer, sizeof buffer);
    for (char *p = buffer; n > 0 && p < buffer + n;) {
      const struct inotify_event *event = (const struct inotify_event *) p;
      handle(inotify, event);
      p += sizeof *event + event->len;
    }
  }
}
