// Rewrites storage status conditions into storage disruption properties.
#pragma once

#include <glib.h>

void upgrade_storage_events(const gchar *rules_dir);
