// Translation: couples one service on the system bus to one event declaration.
// Abstract; LiveStreamTranslation and PTZTranslation derive from it.
#pragma once

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <event_producer.h>
#include <glib-object.h>

#include "quaylink_log.h"
#include "service_call.h"

G_BEGIN_DECLS

#define TYPE_TRANSLATION (translation_get_type())
#define TRANSLATION(object) (G_TYPE_CHECK_INSTANCE_CAST((object), TYPE_TRANSLATION, Translation))
#define TRANSLATION_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), TYPE_TRANSLATION, TranslationClass))
#define IS_TRANSLATION(object) (G_TYPE_CHECK_INSTANCE_TYPE((object), TYPE_TRANSLATION))
#define TRANSLATION_GET_CLASS(object) \
  (G_TYPE_INSTANCE_GET_CLASS((object), TYPE_TRANSLATION, TranslationClass))

typedef struct _Translation Translation;
typedef struct _TranslationClass TranslationClass;

// What _translation_producer_callback forwards to: the translation and the
// event library's argument.
typedef void (*TranslationProducerCallback)(Translation *translation, gpointer argument);

struct _Translation {
  GObject parent_instance;

  EventProducer *producer;
  // 0 before the first registration, positive while registered, -1 after undeclaring.
  int declaration_id;
  TranslationProducerCallback producer_callback;
  DBusGConnection *connection;
  DBusGProxy *bus_proxy;
  DBusGProxy *signal_proxy;
  gchar *service;
  gchar *path;
  gchar *interface;
  gchar *signal_name;
  GType signal_type;

  // Calls to the service after start-up are not waited for. The read of
  // its state in flight, shared by every GetState that waits for it, and
  // whether it declares anew once it succeeds; the request in flight.
  DBusPendingCall *state_read;
  gboolean declare_after_read;
  DBusPendingCall *request;
};

struct _TranslationClass {
  GObjectClass parent_class;

  gboolean (*create_producer)(Translation *translation, const gchar *name,
                              TranslationProducerCallback callback);
  gboolean (*setup_dbus_signal)(Translation *translation, GCallback handler);
  void (*send_event)(Translation *translation, const gchar *key, gpointer location);
  // has_owner: the service now has an owner on the bus.
  void (*toggle_signal)(Translation *translation, gboolean has_owner);

  // What the lifecycle below asks of a subclass; its class_init sets them.
  // The signal: its second argument (G_TYPE_INVALID when it has only one),
  // the marshaller for its two arguments, and the handler.
  GType signal_second_type;
  GClosureMarshal signal_marshaller;
  GCallback signal_handler;
  // The int32 property of `interface` that holds the service's state.
  const gchar *state_property;
  // Stores a state that was read, or reports why none was; TRUE when stored.
  gboolean (*take_state)(Translation *translation, TranslationRead result, int value,
                         const GError *error);
  // Creates the producer and registers the declaration.
  void (*declare)(Translation *translation);
  // A further step once the translation has declared anew; may be NULL.
  void (*declared_anew)(Translation *translation);
};

GType translation_get_type(void);

// For a subclass's class_init: the signal's arguments, FIRST being what
// the instances store in signal_type, and its handler. The marshaller is
// registered with dbus-glib here, once.
void translation_class_set_signal(TranslationClass *klass, GType first, GType second,
                                  GClosureMarshal marshaller, GCallback handler);

// Calls through the instance's class.
gboolean translation_create_producer(Translation *translation, const gchar *name,
                                     TranslationProducerCallback callback);
gboolean translation_setup_dbus_signal(Translation *translation, GCallback handler);
void translation_send_event(Translation *translation, const gchar *key, gpointer location);
void translation_toggle_signal(Translation *translation, gboolean has_owner);

// Withdraws a registered declaration and marks the id -1; for toggle and dispose.
void translation_undeclare(Translation *translation);

// The lifecycle. Each hooks up the service's signal before reading the
// state, so that a change in between is in the value read or comes after
// it as an event.
//
// At construction: hooks up, reads the state and waits for it, declares.
void translation_declare_at_start(Translation *translation);
// The service came onto the bus: hooks up, then reads the state without
// waiting; once read, declares anew and takes the subclass's further step.
void translation_declare_anew(Translation *translation);
// The service left the bus: withdraws the declaration and drops a read in
// flight.
void translation_withdraw(Translation *translation);
// GetState asks for the current state: reads it without waiting, or joins
// the read in flight. Its answer waits for the read's end.
void translation_refresh_state(Translation *translation);
// Reads the state, waiting for the reply, and hands it to take_state.
gboolean translation_read_state(Translation *translation);

// Calls METHOD of the service's signal object with the arguments given as
// for dbus_message_append_args, without waiting. DONE gets the outcome,
// with ERROR set when the call failed.
typedef void (*TranslationRequestDone)(Translation *translation, const GError *error);
void translation_request(Translation *translation, const char *method, TranslationRequestDone done,
                         int first_argument_type, ...);

// Base implementations, for subclasses and tests.
void _translation_setup_dbus(Translation *translation);
void _translation_name_owner_changed(DBusGProxy *proxy, const gchar *name,
                                     const gchar *old_owner, const gchar *new_owner,
                                     gpointer user_data);
void _translation_producer_callback(gpointer argument, gpointer user_data);
gboolean _translation_create_producer(Translation *translation, const gchar *name,
                                      TranslationProducerCallback callback);
gboolean _translation_setup_dbus_signal(Translation *translation, GCallback handler);
void _translation_send_event(Translation *translation, const gchar *key, gpointer location);

// The common steps of every setup_dbus_signal: a fresh signal proxy for the
// service, the signal added to it with the class's arguments, HANDLER
// connected. The caller reports failures in its own name: NO_BUS comes
// with ERROR set.
typedef enum {
  TRANSLATION_HOOK_UP_DONE,
  TRANSLATION_HOOK_UP_NO_BUS,
  TRANSLATION_HOOK_UP_NO_PROXY,
} TranslationHookUp;
TranslationHookUp translation_hook_up_signal(Translation *translation, GCallback handler,
                                             GError **error);

// Reports a failed bus step in the name of FUNCTION: the proxy that could
// not be made, or the bus's error.
#define TRANSLATION_REPORT_BUS_FAILURE_IN(function, no_proxy, error)                            \
  do {                                                                                         \
    if (no_proxy)                                                                              \
      QUAYLINK_LOG_IN(function, G_LOG_LEVEL_WARNING, "dbus_g_proxy_new_for_name() failed");    \
    else if ((error) != nullptr)                                                               \
      QUAYLINK_LOG_IN(function, G_LOG_LEVEL_WARNING, "%s", (error)->message);                 \
  } while (0)
// ... in the caller's own name (its file, line and function make the prefix),
#define TRANSLATION_REPORT_BUS_FAILURE(no_proxy, error) \
  TRANSLATION_REPORT_BUS_FAILURE_IN(__func__, no_proxy, error)
// ... or in the name of the function of the same file that asked for the
// read.
#define TRANSLATION_REPORT_BUS_FAILURE_FOR(function, no_proxy, error)   \
  do {                                                                 \
    static_cast<void>(&function);                                      \
    TRANSLATION_REPORT_BUS_FAILURE_IN(#function, no_proxy, error);     \
  } while (0)

G_END_DECLS
