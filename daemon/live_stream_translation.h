// LiveStreamTranslation: whether the streaming service has clients, as the
// event "com.trelvo.LiveStream.Accessed".
#pragma once

#include "translation.h"

G_BEGIN_DECLS

#define TYPE_LIVE_STREAM_TRANSLATION (live_stream_translation_get_type())
#define LIVE_STREAM_TRANSLATION(object) \
  (G_TYPE_CHECK_INSTANCE_CAST((object), TYPE_LIVE_STREAM_TRANSLATION, LiveStreamTranslation))
#define IS_LIVE_STREAM_TRANSLATION(object) \
  (G_TYPE_CHECK_INSTANCE_TYPE((object), TYPE_LIVE_STREAM_TRANSLATION))

typedef struct _LiveStreamTranslation LiveStreamTranslation;
typedef struct _LiveStreamTranslationClass LiveStreamTranslationClass;

struct _LiveStreamTranslation {
  Translation parent_instance;
  // Value location of the key "accessed": 1 while the service has clients.
  int accessed;
};

struct _LiveStreamTranslationClass {
  TranslationClass parent_class;
};

GType live_stream_translation_get_type(void);

LiveStreamTranslation *live_stream_translation_new(void);
void live_stream_translation_client_connected(DBusGProxy *proxy, gboolean connected,
                                              guint64 client, gpointer user_data);
void live_stream_translation_producer_callback(Translation *translation, gpointer argument);

G_END_DECLS
