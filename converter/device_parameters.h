// Device parameters as the conversions read them, from the store of the
// run's context.
#pragma once

#include <glib.h>

class conversion_context;

// The device parameter NAME (g_free), or nullptr after saying it failed.
gchar *read_device_parameter(const conversion_context &context, const gchar *name);
