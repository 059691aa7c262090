// Translation: couples one service on the system bus to one event declaration.
// Abstract; LiveStreamTranslation and PTZTranslation derive from it. A
// subclass is a constant description (TranslationDescription) and the
// handler of its service's signal; the lifecycle is all here.
#pragma once

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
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

// A report in the name of FUNCTION, which the description names at this
// line: "live_stream_translation:42 [FUNCTION]  Text".
#define TRANSLATION_SITE(function) LOG_SITE(#function)

// One key of the declaration: its name, the int field of the instance that
// holds its value, its type code.
typedef struct {
  const char *name;
  size_t offset;
  int type;
} TranslationKey;

typedef struct {
  // The service, the object's interface and its change signal, whose
  // arguments are SIGNAL_TYPES; MARSHALLER calls SIGNAL_HANDLER with them.
  const char *service;
  const char *interface;
  const char *signal_name;
  GType signal_types[2];
  GClosureMarshal marshaller;
  GCallback signal_handler;
  // The int32 property of INTERFACE that holds the state, and the key that
  // keeps it (a truth value key keeps "above zero").
  const char *state_property;
  int state_key;
  // The producer and the declaration; a second key without a name is none.
  const char *producer_name;
  TranslationProducerCallback producer_callback;
  const char *declaration;
  TranslationKey keys[2];
  // Called with the boolean TRUE once declared on the service's return, or
  // NULL.
  const char *request_after_return;
  // What reports name: a read of the state, a signal hook-up, the request.
  LogSite reader;
  LogSite hook_up;
  LogSite requester;
} TranslationDescription;

struct _Translation {
  GObject parent_instance;

  EventProducer *producer;
  // 0 before the first registration, positive while registered, -1 after undeclaring.
  int declaration_id;
  TranslationProducerCallback producer_callback;
  // The process's system bus connection: the one every call goes through.
  DBusGConnection *connection;
  DBusGProxy *bus_proxy;
  DBusGProxy *signal_proxy;
  // The service object's path.
  gchar *path;

  // Calls to the service after start-up are not waited for. The read of
  // its state in flight, shared by every GetState that waits for it, and
  // whether it declares once it succeeds; the request in flight.
  DBusPendingCall *state_read;
  gboolean declare_after_read;
  DBusPendingCall *request;
  // A failed read that would have declared is tried again after
  // RETRY_DELAY_S seconds, by RETRY_SOURCE.
  guint retry_source;
  guint retry_delay_s;
  // The read made at start-up is in flight; it has ended, read or not.
  gboolean starting;
  gboolean started;
  // The start-up declaration waits for the translation before it in the
  // engine to start (START_WAITS): once read, it is held until then, or
  // until HOLD_SOURCE, which runs while it is held, gives up waiting.
  gboolean start_waits;
  guint hold_source;
  // When the last read not made to declare failed (monotonic time), or 0:
  // GetState calls start no read for a while after it.
  gint64 failed_asked_read_at;
  // The state key's value in the last Declared or Event sent, and whether
  // the read in flight sends an event when the value read differs from it.
  int sent_state;
  gboolean resync_after_read;
};

struct _TranslationClass {
  GObjectClass parent_class;
  const TranslationDescription *description;
};

GType translation_get_type(void);

// For a subclass's class_init: its description, whose marshaller is
// registered with dbus-glib here, once.
void translation_class_describe(TranslationClass *klass, const TranslationDescription *description);
const TranslationDescription *translation_description(const Translation *translation);

// Construction of a subclass instance: TYPE's object for the service
// object at PATH (taken), or NULL when no object results. Once the
// subclass has set its own fields, translation_start hooks it up and reads
// the state without waiting; the translation declares once the read comes
// back, and emits "started" when that read has ended, read or not (or the
// service left meanwhile). translation_started tells whether it has.
Translation *translation_new(GType type, gchar *path);
void translation_start(Translation *translation);
gboolean translation_started(const Translation *translation);
// Services that answer at start-up see their declarations in the engine's
// order: TRANSLATION declares after EARLIER has started, or after a short
// while when EARLIER's service does not answer.
void translation_declare_after(Translation *translation, Translation *earlier);

// The reaction to the service coming onto the bus (HAS_OWNER) or leaving it.
void translation_toggle_signal(Translation *translation, gboolean has_owner);
// Withdraws a registered declaration and marks the id -1.
void translation_undeclare(Translation *translation);
// GetState asks for the current state: reads it without waiting, or joins
// the read in flight. Its answer waits for the read's end.
void translation_refresh_state(Translation *translation);
// Signals of the service may have been lost: reads the state again and
// sends an event when it differs from the last one sent.
void translation_resync(Translation *translation);

// The base's operations, for subclasses and tests.
void _translation_setup_dbus(Translation *translation);
void _translation_name_owner_changed(DBusGProxy *proxy, const gchar *name,
                                     const gchar *old_owner, const gchar *new_owner,
                                     gpointer user_data);
void _translation_producer_callback(gpointer argument, gpointer user_data);
gboolean _translation_create_producer(Translation *translation, const gchar *name,
                                      TranslationProducerCallback callback);
// A fresh signal proxy for the service, HANDLER connected to its signal.
gboolean _translation_setup_dbus_signal(Translation *translation, GCallback handler);
void _translation_send_event(Translation *translation, const gchar *key, gpointer location);

G_END_DECLS
