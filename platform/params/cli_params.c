#define _GNU_SOURCE /* memmem */

#include "cli_params.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* First read of a store whose size the file system does not tell. */
#define MIN_READ 4096

void
cli_resetOptions(cli_options *options)
{
  if (options != NULL)
    memset(options, 0, sizeof *options);
}

/* Appends the rest of FD, a regular file SIZE bytes long when it was seen,
 * to TEXT; false when it cannot be read or passes the store's limit. A read
 * shorter than asked is the end, as with any regular file, and no more than
 * one byte past the limit is ever asked for, so a file that grows meanwhile
 * costs no more. */
static gboolean
read_bounded(int fd, gsize size, GString *text)
{
  gsize want = MAX(size + 1, MIN_READ);
  for (;;) {
    gsize length = text->len;
    if (length > CLI_PARAMS_MAX_STORE_SIZE)
      return FALSE;
    want = MIN(want, CLI_PARAMS_MAX_STORE_SIZE + 1 - length);
    g_string_set_size(text, length + want);
    ssize_t n = read(fd, text->str + length, want);
    g_string_truncate(text, length + (n > 0 ? (gsize) n : 0));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FALSE;
    if ((gsize) n < want)
      return TRUE;
    want *= 2;
  }
}

/* The device's store as a new GString, or NULL. Opened without blocking and
 * read only when it is a regular file: a FIFO or a device in its place must
 * neither hold up a boot nor fill the memory. */
static GString *
read_device_store(void)
{
  int fd = open(CLI_PARAMS_STORE, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return NULL;
  GString *text = NULL;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= CLI_PARAMS_MAX_STORE_SIZE) {
    text = g_string_sized_new(MAX((gsize) st.st_size + 1, MIN_READ));
    if (!read_bounded(fd, (gsize) st.st_size, text)) {
      g_string_free(text, TRUE);
      text = NULL;
    }
  }
  close(fd);
  return text;
}

/* Whether a line of the store can ever carry NAME: a line is split at its
 * first '=', holds no line end, and is a comment when it starts with '#'. */
static gboolean
name_can_match(const char *name, gsize name_len)
{
  return memchr(name, '=', name_len) == NULL && memchr(name, '\n', name_len) == NULL &&
         (name_len == 0 || name[0] != '#');
}

/* The value of NAME in the SIZE bytes of TEXT as a new string, or NULL.
 * The store is searched for NAME followed by '=' at the start of a line,
 * rather than split into lines: it is read for every parameter of every
 * e-mail entry during a conversion. A later line of the same name wins. */
static char *
lookup(const char *text, gsize size, const char *name)
{
  gsize name_len = strlen(name);
  if (!name_can_match(name, name_len))
    return NULL;
  const char *last = NULL, *p = text, *end = text + size;
  while (p < end) {
    const char *hit = memmem(p, (gsize) (end - p), name, name_len);
    if (hit == NULL || hit + name_len >= end)
      break;
    if (hit[name_len] == '=' && (hit == text || hit[-1] == '\n'))
      last = hit;
    p = hit + 1;
  }
  if (last == NULL)
    return NULL;
  const char *value = last + name_len + 1;
  const char *nl = memchr(value, '\n', (gsize) (end - value));
  gsize vlen = (gsize) ((nl != NULL ? nl : end) - value);
  if (vlen > 0 && value[vlen - 1] == '\r')
    vlen--;
  return g_strndup(value, vlen);
}

char *
cli_getCustomParam(const char *name, cli_options *options, int *error)
{
  char *found = NULL;
  if (name != NULL && options != NULL && options->store != NULL) {
    found = lookup(options->store, options->store_length, name);
  } else if (name != NULL) {
    GString *text = read_device_store();
    if (text != NULL) {
      found = lookup(text->str, text->len, name);
      g_string_free(text, TRUE);
    }
  }
  if (error != NULL)
    *error = found == NULL ? 1 : 0;
  return found;
}
