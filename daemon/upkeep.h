// What keeps the daemon small and responsive under load: a bound on the
// messages it has received and not yet handled, messages handled as fast as
// they are read, large ones read without going round the main loop for
// every 4 KiB, and memory given back once a burst is over.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

// Bounds what CONNECTION reads ahead of the main loop, keeps its handling
// up with its reading, and watches its traffic for bursts.
void upkeep_start(DBusConnection *connection);
// Calls FLOOD_ENDED with DATA at the end of each period in which more came
// in within a second than the connection's bound on what it holds: the bus
// may have refused messages to the process meanwhile, and says nothing.
void upkeep_on_flood_end(void (*flood_ended)(gpointer data), gpointer data);
// Hands free memory back to the system once the process has been quiet
// for a moment.
void upkeep_trim_soon(void);
