#include "ptz_translation.h"

#include "quaylink-marshal.h"
#include "quaylink_log.h"

namespace {

constexpr char SERVICE[] = "com.trelvo.PTZ.Coordinator";
constexpr char PATH_PREFIX[] = "/com/trelvo/PTZ/Coordinator";
constexpr char INTERFACE[] = "com.trelvo.PTZ.Coordinator";
constexpr char SIGNAL[] = "DriverState";
constexpr char PRODUCER_NAME[] = "PTZ driver state";
constexpr char DECLARATION[] = "com.trelvo.PTZ.DriverState";

}  // namespace

G_DEFINE_TYPE(PTZTranslation, ptz_translation, TYPE_TRANSLATION)

PTZTranslation *
ptz_translation_new(int channel)
{
  auto *translation = static_cast<PTZTranslation *>(g_object_new(TYPE_PTZ_TRANSLATION, nullptr));
  if (translation == nullptr)
    return nullptr;
  Translation *base = TRANSLATION(translation);
  base->service = g_strdup(SERVICE);
  base->path = g_strdup_printf("%s/%d", PATH_PREFIX, channel);
  base->interface = g_strdup(INTERFACE);
  base->signal_name = g_strdup(SIGNAL);
  base->signal_type = G_TYPE_INT;
  translation->channel = channel;
  translation->state = 0;
  translation_declare_at_start(base);
  return translation;
}

gboolean
ptz_translation_set_initial_state(PTZTranslation *translation)
{
  return translation_read_state(TRANSLATION(translation));
}

// Every read of the driver state ends here, the ones after start-up too.
static gboolean
ptz_translation_take_state(Translation *base, TranslationRead result, int state,
                           const GError *error)
{
  if (result == TRANSLATION_READ_DONE) {
    PTZ_TRANSLATION(base)->state = state;
    return TRUE;
  }
  TRANSLATION_REPORT_BUS_FAILURE_FOR(ptz_translation_set_initial_state,
                                     result == TRANSLATION_READ_NO_PROXY, error);
  return FALSE;
}

void
ptz_translation_declare(PTZTranslation *translation)
{
  Translation *base = TRANSLATION(translation);
  translation_create_producer(base, PRODUCER_NAME, nullptr);
  if (base->producer != nullptr)
    base->declaration_id = event_producer_register(base->producer, DECLARATION, "channel",
                                                   &translation->channel, EVENT_VALUE_INT,
                                                   "state", &translation->state, EVENT_VALUE_INT,
                                                   nullptr);
}

static void
ptz_translation_declare_base(Translation *base)
{
  ptz_translation_declare(PTZ_TRANSLATION(base));
}

void
ptz_translation_driver_state_changed(DBusGProxy *, int channel, int state, gpointer user_data)
{
  PTZTranslation *translation = PTZ_TRANSLATION(user_data);
  if (channel != translation->channel)
    return;
  translation->state = state;
  translation_send_event(TRANSLATION(translation), "state", &translation->state);
}

void
ptz_translation_toggle_signal(Translation *base, gboolean has_owner)
{
  if (has_owner)
    translation_declare_anew(base);
  else
    translation_withdraw(base);
}

gboolean
ptz_translation_setup_dbus_signal(Translation *base, GCallback handler)
{
  g_autoptr(GError) error = nullptr;
  TranslationHookUp result = translation_hook_up_signal(base, handler, &error);
  if (result == TRANSLATION_HOOK_UP_DONE)
    return TRUE;
  TRANSLATION_REPORT_BUS_FAILURE(result == TRANSLATION_HOOK_UP_NO_PROXY, error);
  return FALSE;
}

static void
ptz_translation_init(PTZTranslation *)
{
}

static void
ptz_translation_dispose(GObject *object)
{
  translation_undeclare(TRANSLATION(object));
  G_OBJECT_CLASS(ptz_translation_parent_class)->dispose(object);
}

static void
ptz_translation_finalize(GObject *object)
{
  G_OBJECT_CLASS(ptz_translation_parent_class)->finalize(object);
}

static void
ptz_translation_class_init(PTZTranslationClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  TranslationClass *translation_class = TRANSLATION_CLASS(klass);
  object_class->dispose = ptz_translation_dispose;
  object_class->finalize = ptz_translation_finalize;
  translation_class->setup_dbus_signal = ptz_translation_setup_dbus_signal;
  translation_class->toggle_signal = ptz_translation_toggle_signal;
  translation_class_set_signal(translation_class, G_TYPE_INT, G_TYPE_INT,
                               quaylink_marshal_VOID__INT_INT,
                               G_CALLBACK(ptz_translation_driver_state_changed));
  translation_class->state_property = "DriverState";
  translation_class->take_state = ptz_translation_take_state;
  translation_class->declare = ptz_translation_declare_base;
}
