/*
 * Turns the PTZ coordinator's driver state signal into events for one channel per instance. The
 * constructor builds the object path from the channel number, stores the number and only then
 * starts the translation. The handler drops signals for other channels, stores the state and sends
 * it under its key. Both keys are described by their offsets in the instance.
 */
#include "ptz_translation.h"

#include "quaylink-marshal.h"

#include <cstddef>

G_DEFINE_TYPE(PTZTranslation, ptz_translation, TYPE_TRANSLATION)

namespace {

// The state key is the index of "state" in the list of keys, counted from 0, so reordering the
// keys means changing it too.
const TranslationDescription DESCRIPTION = {
    .service = "com.trelvo.PTZ.Coordinator",
    .interface = "com.trelvo.PTZ.Coordinator",
    .signal_name = "DriverState",
    .signal_types = {G_TYPE_INT, G_TYPE_INT},
    .marshaller = quaylink_marshal_VOID__INT_INT,
    .signal_handler = G_CALLBACK(ptz_translation_driver_state_changed),
    .state_property = "DriverState",
    .state_key = 1,
    .producer_name = "PTZ driver state",
    .producer_callback = nullptr,
    .declaration = "com.trelvo.PTZ.DriverState",
    .keys = {{"channel", offsetof(PTZTranslation, channel), EVENT_VALUE_INT},
             {"state", offsetof(PTZTranslation, state), EVENT_VALUE_INT}},
    .request_after_return = nullptr,
    .reader = TRANSLATION_SITE(ptz_translation_set_initial_state),
    .hook_up = TRANSLATION_SITE(ptz_translation_setup_dbus_signal),
    .requester = {},
};

// The coordinator's object of one channel.
constexpr char PATH_PREFIX[] = "/com/trelvo/PTZ/Coordinator";

}  // namespace

PTZTranslation *
ptz_translation_new(int channel)
{
  Translation *translation =
      translation_new(TYPE_PTZ_TRANSLATION, g_strdup_printf("%s/%d", PATH_PREFIX, channel));
  if (translation == nullptr)
    return nullptr;
  // Set before the start, since the handler compares against this field and the "channel" key is
  // located in it.
  PTZ_TRANSLATION(translation)->channel = channel;
  translation_start(translation);
  return PTZ_TRANSLATION(translation);
}

void
ptz_translation_driver_state_changed(DBusGProxy *, int channel, int state, gpointer user_data)
{
  PTZTranslation *translation = PTZ_TRANSLATION(user_data);
  // An instance for channel 2 that receives (1, 5) keeps its state and sends nothing.
  if (channel != translation->channel)
    return;
  translation->state = state;
  _translation_send_event(TRANSLATION(translation), "state", &translation->state);
}

static void
ptz_translation_init(PTZTranslation *)
{
}

static void
ptz_translation_class_init(PTZTranslationClass *klass)
{
  translation_class_describe(TRANSLATION_CLASS(klass), &DESCRIPTION);
}
