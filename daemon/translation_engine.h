// TranslationEngine: owns the daemon's translations.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define TYPE_TRANSLATION_ENGINE (translation_engine_get_type())
#define TRANSLATION_ENGINE(object) \
  (G_TYPE_CHECK_INSTANCE_CAST((object), TYPE_TRANSLATION_ENGINE, TranslationEngine))

typedef struct _TranslationEngine TranslationEngine;
typedef struct _TranslationEngineClass TranslationEngineClass;

struct _TranslationEngine {
  GObject parent_instance;
  // Owned references: the PTZ translation of channel 1, then the live stream translation.
  GList *translations;
  // Called once every translation has started; NULL once called.
  void (*ready)(void);
};

struct _TranslationEngineClass {
  GObjectClass parent_class;
};

GType translation_engine_get_type(void);

// Creates both translations, each reading its service's state on the bus
// without waiting. The connection's bounds are in force before them.
TranslationEngine *translation_engine_new(void);
// Calls READY once both translations have started (their first reads
// ended, read or not): at once if they have.
void translation_engine_when_ready(TranslationEngine *engine, void (*ready)(void));

G_END_DECLS
