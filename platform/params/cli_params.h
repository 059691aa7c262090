/* Device parameter store: one NAME=VALUE a line in /etc/device/parameters.conf. */
#ifndef CLI_PARAMS_H
#define CLI_PARAMS_H

#include <glib.h>

G_BEGIN_DECLS

#define CLI_PARAMS_STORE "/etc/device/parameters.conf"

typedef struct {
  guint flags;
} cli_options;

void cli_resetOptions(cli_options *options);

/* Value of NAME as a new string (g_free), or NULL with *error non-zero when
 * the store cannot be read or does not hold NAME. */
char *cli_getCustomParam(const char *name, cli_options *options, int *error);

/* Reads the store below ROOT (a root file system image, for instance)
 * instead of the running system's; NULL or "/" returns to the system's. */
void cli_params_set_root(const char *root);

/* The same lookup on a store at PATH. */
char *cli_params_lookup(const char *path, const char *name, int *error);

G_END_DECLS

#endif
