/*
 * Builds the two translations on a connection whose bounds are already set, chains them so that
 * they declare in list order, and reports once when all have started. Each "started" signal leads
 * to check_ready, which looks at the whole list. The end of a flood takes another path, through
 * resync_all, to every translation.
 */
#include "translation_engine.h"

#include "live_stream_translation.h"
#include "ptz_translation.h"
#include "upkeep.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <utility>

G_DEFINE_TYPE(TranslationEngine, translation_engine, G_TYPE_OBJECT)

namespace {

gboolean
all_started(const TranslationEngine *engine)
{
  // An entry whose construction gave NULL counts as started, so it can't hold up the ready call.
  for (const GList *item = engine->translations; item != nullptr; item = item->next)
    if (item->data != nullptr && !translation_started(TRANSLATION(item->data)))
      return FALSE;
  return TRUE;
}

void
check_ready(TranslationEngine *engine)
{
  // The pointer is cleared before the call, so a later "started" finds NULL and READY runs once.
  if (engine->ready != nullptr && all_started(engine))
    std::exchange(engine->ready, nullptr)();
}

// A flood may have cost service signals: each translation reads its state again.
void
resync_all(gpointer data)
{
  for (GList *item = TRANSLATION_ENGINE(data)->translations; item != nullptr; item = item->next)
    if (item->data != nullptr)
      translation_resync(TRANSLATION(item->data));
}

// The connection's bounds and checks, in force from its first message on.
void
bound_connection(TranslationEngine *engine)
{
  g_autoptr(GError) error = nullptr;
  DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, &error);
  if (bus == nullptr)
    return;  // the translations report it
  upkeep_start(dbus_g_connection_get_connection(bus));
  upkeep_on_flood_end(resync_all, engine);
  // Drops only the reference taken here; upkeep_start holds its own on the underlying connection.
  dbus_g_connection_unref(bus);
}

}  // namespace

TranslationEngine *
translation_engine_new(void)
{
  return static_cast<TranslationEngine *>(g_object_new(TYPE_TRANSLATION_ENGINE, nullptr));
}

void
translation_engine_when_ready(TranslationEngine *engine, void (*ready)(void))
{
  engine->ready = ready;
  // Translations may have started while no callback was set, and no further signal would come for
  // them.
  check_ready(engine);
}

static void
translation_engine_init(TranslationEngine *engine)
{
  bound_connection(engine);
  engine->translations = g_list_insert(engine->translations, ptz_translation_new(1), 0);
  engine->translations = g_list_append(engine->translations, live_stream_translation_new());
  Translation *earlier = nullptr;
  for (GList *item = engine->translations; item != nullptr; item = item->next) {
    if (item->data == nullptr)
      continue;
    g_signal_connect_swapped(item->data, "started", G_CALLBACK(check_ready), engine);
    translation_declare_after(TRANSLATION(item->data), earlier);
    // A NULL entry is skipped, so EARLIER is the last translation that exists, or NULL for the
    // first.
    earlier = TRANSLATION(item->data);
  }
}

static void
translation_engine_dispose(GObject *object)
{
  TranslationEngine *engine = TRANSLATION_ENGINE(object);
  // Upkeep keeps a plain pointer to the engine, which must not outlive it.
  upkeep_on_flood_end(nullptr, nullptr);
  for (GList *item = engine->translations; item != nullptr; item = item->next)
    if (item->data != nullptr)
      g_signal_handlers_disconnect_by_data(item->data, engine);
  // Stealing the list leaves NULL behind, so a repeated dispose releases nothing twice.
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
