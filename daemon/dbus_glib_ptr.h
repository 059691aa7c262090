// g_autoptr() support for the dbus-glib types the daemon holds briefly.
#pragma once

#include <dbus/dbus-glib.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC(DBusGConnection, dbus_g_connection_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(DBusGProxy, g_object_unref)
