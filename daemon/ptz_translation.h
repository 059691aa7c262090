// PTZTranslation: the PTZ driver state of one video channel, as the event
// "com.trelvo.PTZ.DriverState".
#pragma once

#include "translation.h"

G_BEGIN_DECLS

#define TYPE_PTZ_TRANSLATION (ptz_translation_get_type())
#define PTZ_TRANSLATION(object) \
  (G_TYPE_CHECK_INSTANCE_CAST((object), TYPE_PTZ_TRANSLATION, PTZTranslation))
#define IS_PTZ_TRANSLATION(object) (G_TYPE_CHECK_INSTANCE_TYPE((object), TYPE_PTZ_TRANSLATION))

typedef struct _PTZTranslation PTZTranslation;
typedef struct _PTZTranslationClass PTZTranslationClass;

struct _PTZTranslation {
  Translation parent_instance;
  // Value locations of the keys "channel" and "state".
  int channel;
  int state;
};

struct _PTZTranslationClass {
  TranslationClass parent_class;
};

GType ptz_translation_get_type(void);

PTZTranslation *ptz_translation_new(int channel);
void ptz_translation_driver_state_changed(DBusGProxy *proxy, int channel, int state,
                                          gpointer user_data);

G_END_DECLS
