/* Device parameter store: one NAME=VALUE a line in /etc/device/parameters.conf. */
#ifndef CLI_PARAMS_H
#define CLI_PARAMS_H

#include <glib.h>

G_BEGIN_DECLS

#define CLI_PARAMS_STORE "/etc/device/parameters.conf"
/* A device store larger than this fails to read. */
#define CLI_PARAMS_MAX_STORE_SIZE (1024 * 1024)

typedef struct {
  guint flags;
  /* The store's text as the caller read it (store_length bytes), or NULL:
   * the device's own store at CLI_PARAMS_STORE, read on each call. */
  const char *store;
  gsize store_length;
} cli_options;

/* Clears OPTIONS: the device's own store, no flags. */
void cli_resetOptions(cli_options *options);

/* Value of NAME as a new string (g_free), or NULL with *error non-zero when
 * the store cannot be read or does not hold NAME. The device's store is read
 * only when it is a regular file of at most CLI_PARAMS_MAX_STORE_SIZE bytes,
 * and never waited on. */
char *cli_getCustomParam(const char *name, cli_options *options, int *error);

G_END_DECLS

#endif
