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
};

struct _TranslationEngineClass {
  GObjectClass parent_class;
};

GType translation_engine_get_type(void);

// Creates both translations, each reading its service's state on the bus.
TranslationEngine *translation_engine_new(void);

G_END_DECLS
