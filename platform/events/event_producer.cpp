// Event library on libdbus, over the shared system bus connection that
// dbus-glib dispatches from the GLib main loop.
#include "event_producer.h"

#include <cstdarg>
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct MessageUnref {
  void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

}  // namespace

struct _EventProducer {
  std::string name;
  EventProducerCallback callback = nullptr;
  gpointer user_data = nullptr;
  // GetState calls that wait for event_producer_release_state.
  bool held = false;
  std::vector<MessagePtr> waiting;
};

struct EventKey {
  std::string name;
  const int *location;
  int type;
};

struct EventValue {
  std::string key;
  int type;
  int value;
};

struct _Event {
  int id;
  std::vector<EventValue> values;
};

namespace {

struct Declaration {
  std::string name;
  EventProducer *producer;
  std::vector<EventKey> keys;
  // Its Event signal up to the values. libdbus rewrites the message header
  // for each argument appended at the top level; a copy of this costs one
  // rewrite, for the values.
  MessagePtr event_start;
};

struct ConnectionUnref {
  void operator()(DBusGConnection *connection) const { dbus_g_connection_unref(connection); }
};

// Process-wide state: the bus connection, the exported object and every
// registered declaration, in id order.
struct Registry {
  std::unique_ptr<DBusGConnection, ConnectionUnref> connection;
  bool exported = false;
  int next_id = 1;
  std::map<int, Declaration> declarations;
};

Registry &
registry()
{
  static Registry instance;
  return instance;
}

DBusConnection *
bus()
{
  DBusGConnection *connection = registry().connection.get();
  return connection != nullptr ? dbus_g_connection_get_connection(connection) : nullptr;
}

int
read_value(const EventKey &key)
{
  return key.type == EVENT_VALUE_BOOL ? (*key.location != 0) : *key.location;
}

void
append_values(DBusMessageIter *iter, const std::vector<EventValue> &values)
{
  DBusMessageIter array, entry, variant;
  dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &array);
  for (const auto &value : values) {
    const char *key = value.key.c_str();
    dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    if (value.type == EVENT_VALUE_BOOL) {
      dbus_bool_t truth = value.value != 0;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &truth);
    } else {
      dbus_int32_t number = value.value;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &number);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(iter, &array);
}

std::vector<EventValue>
current_values(const Declaration &declaration)
{
  std::vector<EventValue> values;
  for (const auto &key : declaration.keys)
    values.push_back({key.name, key.type, read_value(key)});
  return values;
}

// A signal of the events interface with its first arguments: the id, the
// declaration, and the producer name unless it is null.
MessagePtr
new_signal(const char *member, int id, const std::string &declaration, const char *producer)
{
  MessagePtr message(dbus_message_new_signal(EVENT_OBJECT_PATH, EVENT_INTERFACE, member));
  if (!message)
    return message;
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  dbus_int32_t number = id;
  const char *name = declaration.c_str();
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &number);
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &name);
  if (producer != nullptr)
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &producer);
  return message;
}

// Completes MESSAGE with the values, if any, and sends it.
void
send_signal(MessagePtr message, const std::vector<EventValue> *values)
{
  DBusConnection *connection = bus();
  if (connection == nullptr || !message)
    return;
  if (values != nullptr) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message.get(), &iter);
    append_values(&iter, *values);
  }
  // Consumers must see the signal before the call that caused it returns.
  dbus_connection_send(connection, message.get(), nullptr);
  dbus_connection_flush(connection);
}

void
emit(const char *member, int id, const std::string &declaration, const char *producer,
     const std::vector<EventValue> *values)
{
  send_signal(new_signal(member, id, declaration, producer), values);
}

// The live declaration of that name; the newest one if several producers
// declared it.
const Declaration *
find_declaration(const char *name)
{
  const auto &declarations = registry().declarations;
  for (auto it = declarations.rbegin(); it != declarations.rend(); ++it)
    if (it->second.name == name)
      return &it->second;
  return nullptr;
}

// The answer to GetState of NAME: the declaration's values as they are now.
MessagePtr
state_reply(DBusMessage *call, const char *name)
{
  const Declaration *declaration = find_declaration(name);
  if (declaration == nullptr)
    return MessagePtr(dbus_message_new_error_printf(call, EVENT_ERROR_UNKNOWN_DECLARATION,
                                                    "No declaration '%s'", name));
  MessagePtr reply(dbus_message_new_method_return(call));
  if (reply) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply.get(), &iter);
    append_values(&iter, current_values(*declaration));
  }
  return reply;
}

void
answer_state(DBusConnection *connection, DBusMessage *call)
{
  const char *name = nullptr;
  MessagePtr reply;
  if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
    reply.reset(dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS,
                                       "GetState takes one string, the declaration name"));
  else
    reply = state_reply(call, name);
  if (reply)
    dbus_connection_send(connection, reply.get(), nullptr);
}

DBusHandlerResult
reply_state(DBusConnection *connection, DBusMessage *call)
{
  const char *name = nullptr;
  if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    answer_state(connection, call);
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
  if (declaration != nullptr && declaration->producer->held)
    declaration->producer->waiting.emplace_back(dbus_message_ref(call));
  else
    answer_state(connection, call);
  return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult
handle_message(DBusConnection *connection, DBusMessage *message, void *) noexcept
{
  if (dbus_message_is_method_call(message, EVENT_INTERFACE, "GetState"))
    return reply_state(connection, message);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

const DBusObjectPathVTable EVENTS_VTABLE = {nullptr, handle_message, nullptr, nullptr,
                                            nullptr, nullptr};

gboolean
ensure_connected()
{
  Registry &state = registry();
  if (!state.connection) {
    GError *error = nullptr;
    state.connection.reset(dbus_g_bus_get(DBUS_BUS_SYSTEM, &error));
    if (error != nullptr)
      g_error_free(error);
    if (!state.connection)
      return FALSE;
  }
  if (!state.exported)
    state.exported = dbus_connection_try_register_object_path(bus(), EVENT_OBJECT_PATH,
                                                              &EVENTS_VTABLE, nullptr, nullptr);
  return TRUE;
}

gboolean
valid_text(const char *text)
{
  return text != nullptr && g_utf8_validate(text, -1, nullptr);
}

gboolean
collect_keys(va_list args, std::vector<EventKey> &keys)
{
  while (const char *key = va_arg(args, const char *)) {
    const int *location = va_arg(args, const int *);
    int type = va_arg(args, int);
    if (!valid_text(key) || location == nullptr ||
        (type != EVENT_VALUE_INT && type != EVENT_VALUE_BOOL))
      return FALSE;
    for (const auto &known : keys)
      if (known.name == key)
        return FALSE;
    keys.push_back({key, location, type});
  }
  return TRUE;
}

Declaration *
owned_declaration(EventProducer *producer, int id)
{
  auto &declarations = registry().declarations;
  auto found = declarations.find(id);
  if (found == declarations.end() || found->second.producer != producer)
    return nullptr;
  return &found->second;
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
  return new EventProducer{name, callback, user_data, false, {}};
}

int
event_producer_register(EventProducer *producer, const char *declaration, ...)
{
  if (producer == nullptr || !valid_text(declaration))
    return 0;
  std::vector<EventKey> keys;
  va_list args;
  va_start(args, declaration);
  gboolean well_formed = collect_keys(args, keys);
  va_end(args);
  if (!well_formed)
    return 0;

  Registry &state = registry();
  int id = state.next_id++;
  MessagePtr event_start = new_signal("Event", id, declaration, nullptr);
  const Declaration &added =
      state.declarations
          .emplace(id, Declaration{declaration, producer, std::move(keys), std::move(event_start)})
          .first->second;
  std::vector<EventValue> values = current_values(added);
  emit("Declared", id, added.name, producer->name.c_str(), &values);
  return id;
}

gboolean
event_producer_undeclare(EventProducer *producer, int id)
{
  Declaration *declaration = owned_declaration(producer, id);
  if (declaration == nullptr)
    return FALSE;
  std::string name = std::move(declaration->name);
  registry().declarations.erase(id);
  emit("Undeclared", id, name, nullptr, nullptr);
  return TRUE;
}

Event *
event_producer_prepare_event(EventProducer *producer, int id)
{
  Declaration *declaration = owned_declaration(producer, id);
  if (declaration == nullptr)
    return nullptr;
  return new Event{id, current_values(*declaration)};
}

gboolean
event_set_value(Event *event, const char *key, const int *location)
{
  if (event == nullptr || key == nullptr || location == nullptr)
    return FALSE;
  for (auto &value : event->values)
    if (value.key == key) {
      value.value = value.type == EVENT_VALUE_BOOL ? (*location != 0) : *location;
      return TRUE;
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
  MessagePtr message;
  if (declaration->event_start)
    message.reset(dbus_message_copy(declaration->event_start.get()));
  send_signal(std::move(message), &event->values);
  return TRUE;
}

void
event_free(Event *event)
{
  delete event;
}

void
event_producer_hold_state(EventProducer *producer)
{
  if (producer != nullptr)
    producer->held = true;
}

void
event_producer_release_state(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  producer->held = false;
  std::vector<MessagePtr> waiting = std::move(producer->waiting);
  producer->waiting.clear();
  DBusConnection *connection = bus();
  if (connection == nullptr)
    return;
  for (const auto &call : waiting)
    answer_state(connection, call.get());
}

void
event_producer_free(EventProducer *producer)
{
  if (producer == nullptr)
    return;
  event_producer_release_state(producer);
  std::vector<int> left;
  for (const auto &[id, declaration] : registry().declarations)
    if (declaration.producer == producer)
      left.push_back(id);
  for (int id : left)
    event_producer_undeclare(producer, id);
  delete producer;
}

}  // extern "C"
