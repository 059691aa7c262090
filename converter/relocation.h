// Moves the continuous-recording action of the user tree into the system tree.
#pragma once

#include <glib.h>

void move_continuous_recordings(const gchar *scan_dir, const gchar *configuration_dir,
                                const gchar *rules_dir, const gchar *system_configuration_dir,
                                const gchar *system_rules_dir);
