// What keeps the daemon small under load: a bound on the messages it has
// received and not yet handled, and memory given back once a burst is over.
#pragma once

#include <dbus/dbus.h>

// Bounds what CONNECTION reads ahead of the main loop and watches its
// traffic for bursts.
void upkeep_start(DBusConnection *connection);
// Hands free memory back to the system once the process has been quiet
// for a moment.
void upkeep_trim_soon(void);
