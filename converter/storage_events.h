// Rewrites storage status conditions into storage disruption properties.
#pragma once

#include <glib.h>

void upgrade_storage_events(const gchar *rules_dir);

// One condition file NAME of RULES_DIR: a property condition (IS_PROPERTY) is
// rewritten in place; an event condition becomes a new property condition of
// its rule, whose key file is changed to match.
void upgrade_storage_event_file(const gchar *rules_dir, const gchar *name, gboolean is_property);
