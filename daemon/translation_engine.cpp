#include "translation_engine.h"

#include "live_stream_translation.h"
#include "ptz_translation.h"
#include "upkeep.h"

#include <dbus/dbus-glib-lowlevel.h>

G_DEFINE_TYPE(TranslationEngine, translation_engine, G_TYPE_OBJECT)

TranslationEngine *
translation_engine_new(void)
{
  return static_cast<TranslationEngine *>(g_object_new(TYPE_TRANSLATION_ENGINE, nullptr));
}

static void
translation_engine_init(TranslationEngine *engine)
{
  engine->translations = g_list_insert(engine->translations, ptz_translation_new(1), 0);
  engine->translations = g_list_append(engine->translations, live_stream_translation_new());
  // The translations share the process's bus connection.
  if (auto *first = static_cast<Translation *>(engine->translations->data);
      first != nullptr && first->connection != nullptr)
    upkeep_start(dbus_g_connection_get_connection(first->connection));
}

static void
translation_engine_dispose(GObject *object)
{
  TranslationEngine *engine = TRANSLATION_ENGINE(object);
  g_list_free_full(g_steal_pointer(&engine->translations), [](gpointer translation) {
    if (translation != nullptr)
      g_object_unref(translation);
  });
  G_OBJECT_CLASS(translation_engine_parent_class)->dispose(object);
}

static void
translation_engine_class_init(TranslationEngineClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = translation_engine_dispose;
}
