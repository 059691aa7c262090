#define _GNU_SOURCE /* memmem */

#include "cli_params.h"

#include <string.h>

static gchar *store_path = NULL; /* NULL: CLI_PARAMS_STORE */

void
cli_params_set_root(const char *root)
{
  g_clear_pointer(&store_path, g_free);
  if (root != NULL && strcmp(root, "/") != 0)
    store_path = g_strconcat(root, CLI_PARAMS_STORE, NULL);
}

void
cli_resetOptions(cli_options *options)
{
  if (options != NULL)
    memset(options, 0, sizeof *options);
}

/* Whether a line of the store can ever carry NAME: a line is split at its
 * first '=', holds no line end, and is a comment when it starts with '#'. */
static gboolean
name_can_match(const char *name, gsize name_len)
{
  return memchr(name, '=', name_len) == NULL && memchr(name, '\n', name_len) == NULL &&
         (name_len == 0 || name[0] != '#');
}

char *
cli_params_lookup(const char *path, const char *name, int *error)
{
  gchar *text = NULL;
  gsize size = 0;
  const char *last = NULL;

  if (name == NULL || !g_file_get_contents(path, &text, &size, NULL)) {
    if (error != NULL)
      *error = 1;
    return NULL;
  }
  /* The store is searched for NAME followed by '=' at the start of a line,
   * rather than split into lines: it is read for every parameter of every
   * e-mail entry during a conversion. A later line of the same name wins. */
  gsize name_len = strlen(name);
  if (name_can_match(name, name_len)) {
    const char *p = text, *end = text + size;
    while (p < end) {
      const char *hit = memmem(p, (gsize) (end - p), name, name_len);
      if (hit == NULL || hit + name_len >= end)
        break;
      if (hit[name_len] == '=' && (hit == text || hit[-1] == '\n'))
        last = hit;
      p = hit + 1;
    }
  }
  char *found = NULL;
  if (last != NULL) {
    const char *value = last + name_len + 1, *end = text + size;
    const char *nl = memchr(value, '\n', (gsize) (end - value));
    gsize vlen = (gsize) ((nl != NULL ? nl : end) - value);
    if (vlen > 0 && value[vlen - 1] == '\r')
      vlen--;
    found = g_strndup(value, vlen);
  }
  g_free(text);
  if (error != NULL)
    *error = found == NULL ? 1 : 0;
  return found;
}

char *
cli_getCustomParam(const char *name, cli_options *options, int *error)
{
  (void) options;
  return cli_params_lookup(store_path != NULL ? store_path : CLI_PARAMS_STORE, name, error);
}
