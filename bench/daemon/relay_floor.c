/* The floor for quaylink's latency and throughput: a minimal relay on plain
 * libdbus that receives the streaming service's ClientConnected and emits
 * one Event signal for each. It announces itself with one Declared. */
#include <dbus/dbus.h>
#include <stdio.h>

/* A pointer variable rather than an array, because dbus_message_iter_append_basic takes the
   address of a const char pointer for a string. */
static const char *DECLARATION = "com.trelvo.LiveStream.Accessed";

static void
append_accessed(DBusMessageIter *iter, dbus_bool_t accessed)
{
  /* Builds an a{sv} with a single entry. Containers nest array, entry, variant and must be closed
     in the reverse order; a parent iterator can't be used while its child is open. */
  DBusMessageIter array, entry, variant;
  const char *key = "accessed";
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &array);
  dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &accessed);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(&array, &entry);
  dbus_message_iter_close_container(iter, &array);
}

static void
emit(DBusConnection *bus, const char *member, dbus_bool_t accessed)
{
  DBusMessage *signal = dbus_message_new_signal("/com/trelvo/Events", "com.trelvo.Events", member);
  DBusMessageIter iter;
  dbus_int32_t id = 1;
  const char *producer = "relay";
  dbus_message_iter_init_append(signal, &iter);
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &id);
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &DECLARATION);
  /* The first letter picks the signature: "Declared" gets the extra string and goes out as
     issa{sv}, "Event" as isa{sv}. Another member starting with D would get the string too. */
  if (member[0] == 'D')
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &producer);
  append_accessed(&iter, accessed);
  dbus_connection_send(bus, signal, NULL);
  /* Sending only queues the signal; the flush blocks until it is written, so it leaves before the
     next message is handled. */
  dbus_connection_flush(bus);
  dbus_message_unref(signal);
}

int
main(void)
{
  DBusError error;
  dbus_error_init(&error);
  DBusConnection *bus = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
  if (bus == NULL) {
    fprintf(stderr, "relay: %s\n", error.message);
    return 1;
  }
  /* Passing an error makes this call wait for the bus's reply, so the match is in place before
     Declared goes out. */
  dbus_bus_add_match(bus,
                     "type='signal',sender='com.trelvo.Streamer',interface='com.trelvo.Streamer',"
                     "member='ClientConnected'",
                     &error);
  if (dbus_error_is_set(&error)) {
    fprintf(stderr, "relay: %s\n", error.message);
    return 1;
  }
  emit(bus, "Declared", FALSE);
  while (dbus_connection_read_write(bus, -1)) {
    DBusMessage *message;
    /* One read can queue several messages. Drain them all before blocking again, since the wait
       above has no timeout and a message left here would sit until more traffic came. */
    while ((message = dbus_connection_pop_message(bus)) != NULL) {
      dbus_bool_t connected = FALSE;
      dbus_uint64_t client = 0;
      if (dbus_message_is_signal(message, "com.trelvo.Streamer", "ClientConnected") &&
          dbus_message_get_args(message, NULL, DBUS_TYPE_BOOLEAN, &connected, DBUS_TYPE_UINT64,
                                &client, DBUS_TYPE_INVALID))
        emit(bus, "Event", connected);
      dbus_message_unref(message);
    }
  }
  return 0;
}
