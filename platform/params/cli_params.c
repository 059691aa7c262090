#include "cli_params.h"

#include <string.h>

void
cli_resetOptions(cli_options *options)
{
  if (options != NULL)
    memset(options, 0, sizeof *options);
}

/* Value of NAME in one line of the store, or NULL when the line is not NAME's. */
static char *
line_value(const char *line, gsize len, const char *name, gsize name_len)
{
  if (len == 0 || line[0] == '#')
    return NULL;
  const char *eq = memchr(line, '=', len);
  if (eq == NULL || (gsize) (eq - line) != name_len || memcmp(line, name, name_len) != 0)
    return NULL;
  gsize vlen = len - name_len - 1;
  if (vlen > 0 && eq[vlen] == '\r')
    vlen--;
  return g_strndup(eq + 1, vlen);
}

char *
cli_params_lookup(const char *path, const char *name, int *error)
{
  gchar *text = NULL;
  gsize size = 0;
  char *found = NULL;

  if (name == NULL || !g_file_get_contents(path, &text, &size, NULL)) {
    if (error != NULL)
      *error = 1;
    return NULL;
  }
  gsize name_len = strlen(name);
  const char *p = text, *end = text + size;
  while (p < end) {
    const char *nl = memchr(p, '\n', (gsize) (end - p));
    gsize len = (gsize) ((nl != NULL ? nl : end) - p);
    char *value = line_value(p, len, name, name_len);
    if (value != NULL) {
      /* A later line of the same name wins. */
      g_free(found);
      found = value;
    }
    p += len + 1;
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
  return cli_params_lookup(CLI_PARAMS_STORE, name, error);
}
