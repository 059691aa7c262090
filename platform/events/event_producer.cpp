// Event library on libdbus, over the shared system bus connection that
// dbus-glib dispatches from the GLib main loop. GLib's containers, not the
// C++ library's: the daemon then needs no C++ runtime.
#include "event_producer.h"

#include "event_outgoing.h"

#include <cstdarg>
#include <cstring>
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <memory>

namespace {

struct MessageUnref {
  void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

}  // namespace

struct _EventProducer {
  gchar *name;
  EventProducerCallback callback;
  gpointer user_data;
  gboolean held;
  // GetState calls (HeldCall) that wait for event_producer_release_state;
  // NULL while none waits.
  GPtrArray *waiting;
};

namespace {

struct EventKey {
  gchar *name;
  const int *location;
  int type;
};

// A declaration's keys (EventKey), shared with the events prepared from it,
// which may outlive it.
GArray *
new_keys()
{
  GArray *keys = g_array_new(FALSE, FALSE, sizeof(EventKey));
  g_array_set_clear_func(keys, [](gpointer key) { g_free(static_cast<EventKey *>(key)->name); });
  return keys;
}

const EventKey &
key_at(const GArray *keys, guint index)
{
  return g_array_index(keys, EventKey, index);
}

}  // namespace

struct _Event {
  int id;
  GArray *keys;
  // One value per key, in the keys' order.
  int *values;
};

namespace {

struct Declaration {
  int id;
  gchar *name;
  EventProducer *producer;
  GArray *keys;
  // Its Event signal up to the values. libdbus rewrites the message header
  // for each argument appended at the top level; a copy of this costs one
  // rewrite, for the values.
  DBusMessage *event_start;
};

void
declaration_free(gpointer data)
{
  auto *declaration = static_cast<Declaration *>(data);
  g_free(declaration->name);
  g_array_unref(declaration->keys);
  if (declaration->event_start != nullptr)
    dbus_message_unref(declaration->event_start);
  g_free(declaration);
}

// Process-wide state: the bus connection, the exported object and every
// registered declaration (Declaration), in id order. Set up before any
// code runs, and left to the end of the process.
struct Registry {
  DBusGConnection *connection;
  gboolean exported;
  int next_id;
  GPtrArray *declarations;
};

constinit Registry registry = {nullptr, FALSE, 1, nullptr};

Declaration *
declaration_at(guint index)
{
  return static_cast<Declaration *>(g_ptr_array_index(registry.declarations, index));
}

DBusConnection *
bus()
{
  return registry.connection != nullptr ? dbus_g_connection_get_connection(registry.connection)
                                        : nullptr;
}

int
read_value(const EventKey &key)
{
  return key.type == EVENT_VALUE_BOOL ? (*key.location != 0) : *key.location;
}

// VALUES: one for each of KEYS.
void
append_values(DBusMessageIter *iter, const GArray *keys, const int *values)
{
  DBusMessageIter array, entry, variant;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (guint i = 0; i < keys->len; i++) {
    const EventKey &key = key_at(keys, i);
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key.name);
    if (key.type == EVENT_VALUE_BOOL) {
      dbus_bool_t truth = values[i] != 0;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &truth);
    } else {
      dbus_int32_t number = values[i];
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &number);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(iter, &array);
}

// The values at the keys' locations now, one for each key.
int *
current_values(const GArray *keys)
{
  int *values = g_new(int, keys->len);
  for (guint i = 0; i < keys->len; i++)
    values[i] = read_value(key_at(keys, i));
  return values;
}

void
append_current_values(DBusMessageIter *iter, const GArray *keys)
{
  g_autofree int *values = current_values(keys);
  append_values(iter, keys, values);
}

// A signal of the events interface with its first arguments: the id, the
// declaration, and the producer name unless it is null.
MessagePtr
new_signal(const char *member, int id, const char *declaration, const char *producer)
{
  MessagePtr message(dbus_message_new_signal(EVENT_OBJECT_PATH, EVENT_INTERFACE, member));
  if (!message)
    return message;
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  dbus_int32_t number = id;
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &number);
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &declaration);
  if (producer != nullptr)
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &producer);
  return message;
}

void
emit_declared(const Declaration &declaration)
{
  DBusConnection *connection = bus();
  MessagePtr message = new_signal(EVENT_SIGNAL_DECLARED, declaration.id, declaration.name,
                                  declaration.producer->name);
  if (connection == nullptr || !message)
    return;
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  append_current_values(&iter, declaration.keys);
  event_outgoing_send_signal(connection, message.get());
}

void
emit_undeclared(int id, const char *declaration)
{
  DBusConnection *connection = bus();
  MessagePtr message = new_signal(EVENT_SIGNAL_UNDECLARED, id, declaration, nullptr);
  if (connection != nullptr && message)
    event_outgoing_send_signal(connection, message.get());
}

// The live declaration of that name; the newest one if several producers
// declared it.
const Declaration *
find_declaration(const char *name)
{
  if (registry.declarations == nullptr)
    return nullptr;
  for (guint i = registry.declarations->len; i-- > 0;)
    if (strcmp(declaration_at(i)->name, name) == 0)
      return declaration_at(i);
  return nullptr;
}

// GetState takes one declaration name of at most this many bytes.
constexpr size_t MAX_DECLARATION_NAME = 255;
// GetState calls held for one declaration; later ones are answered at once
// with the values as they are.
constexpr guint MAX_HELD_PER_DECLARATION = 64;

// A GetState call to be answered: all that the answer needs.
struct HeldCall {
  gchar *sender;
  dbus_uint32_t serial;
  gchar *declaration;
};

void
held_call_free(gpointer data)
{
  auto *call = static_cast<HeldCall *>(data);
  g_free(call->sender);
  g_free(call->declaration);
  g_free(call);
}

// A reply or error of TYPE to CALL.
MessagePtr
new_answer(const HeldCall &call, int type)
{
  MessagePtr answer(dbus_message_new(type));
  if (answer && (!dbus_message_set_destination(answer.get(), call.sender) ||
                 !dbus_message_set_reply_serial(answer.get(), call.serial)))
    answer.reset();
  if (answer)
    dbus_message_set_no_reply(answer.get(), TRUE);
  return answer;
}

MessagePtr
new_error(const HeldCall &call, const char *name, const char *text)
{
  MessagePtr error = new_answer(call, DBUS_MESSAGE_TYPE_ERROR);
  if (error && (!dbus_message_set_error_name(error.get(), name) ||
                !dbus_message_append_args(error.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)))
    error.reset();
  return error;
}

// The answer to GetState: the declaration's values as they are now.
MessagePtr
state_reply(const HeldCall &call)
{
  const Declaration *declaration = find_declaration(call.declaration);
  if (declaration == nullptr) {
    g_autofree gchar *text = g_strdup_printf("No declaration '%s'", call.declaration);
    return new_error(call, EVENT_ERROR_UNKNOWN_DECLARATION, text);
  }
  MessagePtr reply = new_answer(call, DBUS_MESSAGE_TYPE_METHOD_RETURN);
  if (reply) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply.get(), &iter);
    append_current_values(&iter, declaration->keys);
  }
  return reply;
}

void
answer_state(DBusConnection *connection, const HeldCall &call)
{
  if (MessagePtr reply = state_reply(call))
    event_outgoing_send_reply(connection, reply.get());
}

guint
held_for(const EventProducer *producer, const char *declaration)
{
  guint count = 0;
  for (guint i = 0; producer->waiting != nullptr && i < producer->waiting->len; i++)
    if (strcmp(static_cast<HeldCall *>(g_ptr_array_index(producer->waiting, i))->declaration,
               declaration) == 0)
      count++;
  return count;
}

// The declaration name of a well-formed GetState call, or null.
const char *
requested_declaration(DBusMessage *call)
{
  const char *name = nullptr;
  if (g_strcmp0(dbus_message_get_signature(call), "s") != 0 ||
      !dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      strlen(name) > MAX_DECLARATION_NAME)
    return nullptr;
  return name;
}

DBusHandlerResult
reply_state(DBusConnection *connection, DBusMessage *message)
{
  // Nothing to answer: nothing to read or hold.
  if (dbus_message_get_no_reply(message))
    return DBUS_HANDLER_RESULT_HANDLED;
  const char *name = requested_declaration(message);
  HeldCall call = {const_cast<gchar *>(dbus_message_get_sender(message)),
                   dbus_message_get_serial(message), const_cast<gchar *>(name)};
  if (call.sender == nullptr)
    return DBUS_HANDLER_RESULT_HANDLED;
  if (name == nullptr) {
    if (MessagePtr error = new_error(call, DBUS_ERROR_INVALID_ARGS,
                                     "GetState takes one string, a declaration name of at "
                                     "most 255 bytes"))
      event_outgoing_send_reply(connection, error.get());
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (const Declaration *declaration = find_declaration(name)) {
    EventProducer *producer = declaration->producer;
    if (producer->callback != nullptr)
      producer->callback(nullptr, producer->user_data);
  }
  // The callback may have withdrawn the declaration, even freed its
  // producer, or held the answer: look again.
  const Declaration *declaration = find_declaration(name);
  EventProducer *producer = declaration != nullptr ? declaration->producer : nullptr;
  if (producer == nullptr || !producer->held ||
      held_for(producer, name) >= MAX_HELD_PER_DECLARATION) {
    answer_state(connection, call);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (producer->waiting == nullptr)
    producer->waiting = g_ptr_array_new_with_free_func(held_call_free);
  HeldCall *held = g_new(HeldCall, 1);
  *held = {g_strdup(call.sender), call.serial, g_strdup(name)};
  g_ptr_array_add(producer->waiting, held);
  return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult
handle_message(DBusConnection *connection, DBusMessage *message, void *) noexcept
{
  if (dbus_message_is_method_call(message, EVENT_INTERFACE, EVENT_METHOD_GET_STATE))
    return reply_state(connection, message);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

const DBusObjectPathVTable EVENTS_VTABLE = {nullptr, handle_message, nullptr, nullptr,
                                            nullptr, nullptr};

gboolean
ensure_connected()
{
  if (registry.connection == nullptr) {
    GError *error = nullptr;
    registry.connection = dbus_g_bus_get(DBUS_BUS_SYSTEM, &error);
    if (error != nullptr)
      g_error_free(error);
    if (registry.connection == nullptr)
      return FALSE;
  }
  if (!registry.exported)
    registry.exported = dbus_connection_try_register_object_path(bus(), EVENT_OBJECT_PATH,
                                                                 &EVENTS_VTABLE, nullptr, nullptr);
  return TRUE;
}

gboolean
valid_text(const char *text)
{
  return text != nullptr && g_utf8_validate(text, -1, nullptr);
}

gboolean
known_key(const GArray *keys, const char *name)
{
  for (guint i = 0; i < keys->len; i++)
    if (strcmp(key_at(keys, i).name, name) == 0)
      return TRUE;
  return FALSE;
}

gboolean
collect_keys(va_list args, GArray *keys)
{
  while (const char *key = va_arg(args, const char *)) {
    const int *location = va_arg(args, const int *);
    int type = va_arg(args, int);
    if (!valid_text(key) || location == nullptr ||
        (type != EVENT_VALUE_INT && type != EVENT_VALUE_BOOL) || known_key(keys, key))
      return FALSE;
    EventKey added = {g_strdup(key), location, type};
    g_array_append_val(keys, added);
  }
  return TRUE;
}

// Where the declaration of ID is in the registry, if PRODUCER made it.
gboolean
find_owned(const EventProducer *producer, int id, guint *index)
{
  if (producer == nullptr || registry.declarations == nullptr)
    return FALSE;
  // Few declarations, and ids in ascending order.
  for (guint i = 0; i < registry.declarations->len; i++) {
    const Declaration *declaration = declaration_at(i);
    if (declaration->id == id) {
      *index = i;
      return declaration->producer == producer;
    }
  }
  return FALSE;
}

Declaration *
owned_declaration(const EventProducer *producer, int id)
{
  guint index = 0;
  return find_owned(producer, id, &index) ? declaration_at(index) : nullptr;
}

// Removes the declaration at INDEX, keeping the id order of the rest, and
// tells the consumers.
void
withdraw(guint index)
{
  int id = declaration_at(index)->id;
  g_autofree gchar *name = g_steal_pointer(&declaration_at(index)->name);
  g_ptr_array_remove_index(registry.declarations, index);
  emit_undeclared(id, name);
}

// The Event signal of EVENT, whose declaration is DECLARATION.
MessagePtr
event_message(const Declaration &declaration, const Event &event)
{
  MessagePtr message(dbus_message_copy(declaration.event_start));
  if (message) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message.get(), &iter);
    append_values(&iter, event.keys, event.values);
  }
  return message;
}

}  // namespace

extern "C" {

EventProducer *
event_producer_new(const char *name)
{
  return event_producer_new_full(name, nullptr, nullptr);
}

EventProducer *
event_producer_new_full(const char *name, EventProducerCallback callback, gpointer user_data)
{
  if (!valid_text(name) || !ensure_connected())
    return nullptr;
  EventProducer *producer = g_new0(EventProducer, 1);
  producer->name = g_strdup(name);
  producer->callback = callback;
  producer->user_data = user_data;
  return producer;
}

int
event_producer_register(EventProducer *producer, const char *declaration, ...)
{
  if (producer == nullptr || !valid_text(declaration))
    return 0;
  g_autoptr(GArray) keys = new_keys();
  va_list args;
  va_start(args, declaration);
  gboolean well_formed = collect_keys(args, keys);
  va_end(args);
  if (!well_formed)
    return 0;

  int id = registry.next_id++;
  Declaration *added = g_new(Declaration, 1);
  *added = {id, g_strdup(declaration), producer, static_cast<GArray *>(g_steal_pointer(&keys)),
            new_signal(EVENT_SIGNAL_EVENT, id, declaration, nullptr).release()};
  if (registry.declarations == nullptr)
    registry.declarations = g_ptr_array_new_with_free_func(declaration_free);
  g_ptr_array_add(registry.declarations, added);
  emit_declared(*added);
  return id;
}

gboolean
event_producer_undeclare(EventProducer *producer, int id)
{
  guint index = 0;
  if (!find_owned(producer, id, &index))
    return FALSE;
  withdraw(index);
  return TRUE;
}

Event *
event_producer_prepare_event(EventProducer *producer, int id)
{
  Declaration *declaration = owned_declaration(producer, id);
  if (declaration == nullptr)
    return nullptr;
  Event *event = g_new(Event, 1);
  *event = {id, g_array_ref(declaration->keys), current_values(declaration->keys)};
  return event;
}

gboolean
event_set_value(Event *event, const char *key, const int *location)
{
  if (event == nullptr || key == nullptr || location == nullptr)
    return FALSE;
  for (guint i = 0; i < event->keys->len; i++) {
    const EventKey &known = key_at(event->keys, i);
    if (strcmp(known.name, key) == 0) {
      event->values[i] = known.type == EVENT_VALUE_BOOL ? (*location != 0) : *location;
      return TRUE;
    }
  }
  return FALSE;
}

gboolean
event_producer_send_event(EventProducer *producer, Event *event, GError **)
{
  const Declaration *declaration =
      event != nullptr ? owned_declaration(producer, event->id) : nullptr;
  if (declaration == nullptr)
    return FALSE;
  DBusConnection *connection = bus();
  if (connection == nullptr || declaration->event_start == nullptr ||
      event_outgoing_repeats_held(event->id, event->values, event->keys->len))
    return TRUE;
  if (MessagePtr message = event_message(*declaration, *event))
    event_outgoing_send_event(connection, event->id, event->values, event->keys->len,
                              message.get());
  return TRUE;
}

void
event_free(Event *event)
{
  if (event == nullptr)
    return;
  g_array_unref(event->keys);
  g_free(event->values);
  g_free(event);
}

void
event_producer_hold_state(EventProducer *producer)
{
  if (producer != nullptr)
    producer->held = TRUE;
}

void
event_producer_release_state(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  producer->held = FALSE;
  g_autoptr(GPtrArray) waiting = static_cast<GPtrArray *>(g_steal_pointer(&producer->waiting));
  DBusConnection *connection = bus();
  if (waiting == nullptr || connection == nullptr)
    return;
  for (guint i = 0; i < waiting->len; i++)
    answer_state(connection, *static_cast<HeldCall *>(g_ptr_array_index(waiting, i)));
}

void
event_producer_free(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  event_producer_release_state(producer);
  // In id order, as they were declared.
  for (guint i = 0; registry.declarations != nullptr && i < registry.declarations->len;) {
    if (declaration_at(i)->producer == producer)
      withdraw(i);
    else
      i++;
  }
  g_free(producer->name);
  g_free(producer);
}

}  // extern "C"
