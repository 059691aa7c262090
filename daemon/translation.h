// Translation: couples one service on the system bus to one event declaration.
// Abstract; LiveStreamTranslation and PTZTranslation derive from it.
#pragma once

#include <dbus/dbus-glib.h>
#include <event_producer.h>
#include <glib-object.h>

#include "quaylink_log.h"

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
};

struct _TranslationClass {
  GObjectClass parent_class;

  gboolean (*create_producer)(Translation *translation, const gchar *name,
                              TranslationProducerCallback callback);
  gboolean (*setup_dbus_signal)(Translation *translation, GCallback handler);
  void (*send_event)(Translation *translation, const gchar *key, gpointer location);
  // has_owner: the service now has an owner on the bus.
  void (*toggle_signal)(Translation *translation, gboolean has_owner);
};

GType translation_get_type(void);

// Calls through the instance's class.
gboolean translation_create_producer(Translation *translation, const gchar *name,
                                     TranslationProducerCallback callback);
gboolean translation_setup_dbus_signal(Translation *translation, GCallback handler);
void translation_send_event(Translation *translation, const gchar *key, gpointer location);
void translation_toggle_signal(Translation *translation, gboolean has_owner);

// Withdraws a registered declaration and marks the id -1; for toggle and dispose.
void translation_undeclare(Translation *translation);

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
// service, DECLARE_SIGNAL adding the signal to it, HANDLER connected. The
// caller reports failures in its own name: NO_BUS comes with ERROR set.
typedef enum {
  TRANSLATION_HOOK_UP_DONE,
  TRANSLATION_HOOK_UP_NO_BUS,
  TRANSLATION_HOOK_UP_NO_PROXY,
} TranslationHookUp;
typedef void (*TranslationDeclareSignal)(Translation *translation);
TranslationHookUp translation_hook_up_signal(Translation *translation, GCallback handler,
                                             TranslationDeclareSignal declare_signal,
                                             GError **error);

// Reads an int32 property with "Get" of org.freedesktop.DBus.Properties at
// the target of a temporary proxy, waiting the library's default time-out.
// FAILED comes with ERROR set when the bus or the service said why; a reply
// of another type is a failure too.
typedef enum {
  TRANSLATION_READ_DONE,
  TRANSLATION_READ_NO_PROXY,
  TRANSLATION_READ_FAILED,
} TranslationRead;
TranslationRead translation_read_int_property(const char *service, const char *path,
                                              const char *interface, const char *property,
                                              int *value, GError **error);

// Reports a failed bus step in the caller's own name (its file, line and
// function make the log prefix): the proxy that could not be made, or the
// bus's error.
#define TRANSLATION_REPORT_BUS_FAILURE(no_proxy, error)            \
  do {                                                             \
    if (no_proxy)                                                  \
      QUAYLINK_WARNING("dbus_g_proxy_new_for_name() failed");     \
    else if ((error) != nullptr)                                   \
      QUAYLINK_WARNING("%s", (error)->message);                   \
  } while (0)

G_END_DECLS
