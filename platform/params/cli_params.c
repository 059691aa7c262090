#define _GNU_SOURCE /* memmem */

#include "cli_params.h"

#include "bounded_read.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void
cli_resetOptions(cli_options *options)
{
  if (options != NULL)
    memset(options, 0, sizeof *options);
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
    text = g_string_new(NULL); /* sized by the read */
    if (bounded_read_append(fd, (gsize) st.st_size, CLI_PARAMS_MAX_STORE_SIZE, text) != 0) {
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
 * rather than split into lines, so that a lookup costs no more than a scan
 * of the store. A later line of the same name wins. */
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
