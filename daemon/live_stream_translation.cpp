/*
 * Turns the streaming service's D-Bus signal about its clients into an event with one boolean key.
 * A constant description, handed to the base class in class_init, names the service, the signal,
 * the key and the callbacks. The code here adds the constructor, which creates and then starts the
 * instance, and the handler, which stores the new value in the instance and sends the event from
 * there.
 */
#include "live_stream_translation.h"

#include "quaylink-marshal.h"

#include <cstddef>

G_DEFINE_TYPE(LiveStreamTranslation, live_stream_translation, TYPE_TRANSLATION)

namespace {

// The signal types, the marshaller and the handler's parameters describe one signature, a boolean
// and a 64-bit number, and have to change together.
const TranslationDescription DESCRIPTION = {
    .service = "com.trelvo.Streamer",
    .interface = "com.trelvo.Streamer",
    .signal_name = "ClientConnected",
    .signal_types = {G_TYPE_BOOLEAN, G_TYPE_UINT64},
    .marshaller = quaylink_marshal_VOID__BOOLEAN_UINT64,
    .signal_handler = G_CALLBACK(live_stream_translation_client_connected),
    .state_property = "CurrentNumClients",
    .state_key = 0,
    .producer_name = "Live stream accessed events",
    .producer_callback = live_stream_translation_producer_callback,
    .declaration = "com.trelvo.LiveStream.Accessed",
    .keys = {{"accessed", offsetof(LiveStreamTranslation, accessed), EVENT_VALUE_BOOL},
             {nullptr, 0, 0}},
    .request_after_return = "SetEmitClientConnected",
    .reader = TRANSLATION_SITE(live_stream_translation_set_initial_state),
    .hook_up = TRANSLATION_SITE(live_stream_translation_setup_dbus_signal),
    .requester = TRANSLATION_SITE(live_stream_translation_toggle_signal),
};

}  // namespace

LiveStreamTranslation *
live_stream_translation_new(void)
{
  Translation *translation =
      translation_new(TYPE_LIVE_STREAM_TRANSLATION, g_strdup("/com/trelvo/Streamer"));
  if (translation != nullptr)
    translation_start(translation);
  // The cast lets nullptr through, so a failed creation reaches the caller as nullptr.
  return LIVE_STREAM_TRANSLATION(translation);
}

void
live_stream_translation_client_connected(DBusGProxy *, gboolean connected, guint64,
                                         gpointer user_data)
{
  LiveStreamTranslation *translation = LIVE_STREAM_TRANSLATION(user_data);
  // Stored first, because the send is given the field's address.
  translation->accessed = connected;
  _translation_send_event(TRANSLATION(translation), "accessed", &translation->accessed);
}

// GetState's answer waits for the count read here.
void
live_stream_translation_producer_callback(Translation *translation, gpointer)
{
  translation_refresh_state(translation);
}

static void
live_stream_translation_init(LiveStreamTranslation *)
{
}

static void
live_stream_translation_class_init(LiveStreamTranslationClass *klass)
{
  translation_class_describe(TRANSLATION_CLASS(klass), &DESCRIPTION);
}
