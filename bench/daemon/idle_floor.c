/* The floor for quaylink's idle memory: a minimal dbus-glib program that
 * connects to the system bus and runs the GLib main loop. */
#include <dbus/dbus-glib.h>
#include <stdio.h>

int
main(void)
{
  GError *error = NULL;
  DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, &error);
  if (bus == NULL) {
    fprintf(stderr, "idle floor: %s\n", error->message);
    return 1;
  }
  puts("ready");
  fflush(stdout);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
