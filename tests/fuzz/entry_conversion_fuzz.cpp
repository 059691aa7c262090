// Runs a version 0 key file through a whole entry conversion, as a recipient
// and as an action configuration, with a parameter store that holds every
// mail setting. Besides crashes and sanitizer reports it stops when a
// conversion that succeeded wrote text that does not read back as a key
// file.
#include "actions.h"
#include "conversion_context.h"
#include "recipients.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string mail_settings;

void
convert(const char *kind,
        gboolean (*converter)(const conversion_context &, GKeyFile *, GKeyFile *),
        const conversion_context &context, GKeyFile *input)
{
  g_autoptr(GKeyFile) output = g_key_file_new();
  gboolean converted = converter(context, input, output);
  gsize length = 0;
  g_autofree gchar *text = g_key_file_to_data(output, &length, nullptr);
  g_autoptr(GKeyFile) again = g_key_file_new();
  if (converted && !g_key_file_load_from_data(again, text, length, G_KEY_FILE_NONE, nullptr)) {
    fprintf(stderr, "%s: the converted file does not read back\n", kind);
    abort();
  }
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  // The conversions' messages are of no interest here.
  if (freopen("/dev/null", "w", stdout) == nullptr)
    abort();
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(MAIL_SETTINGS_STORE, &text, &length, nullptr))
    abort();
  mail_settings.assign(text, length);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  g_autoptr(GKeyFile) input = g_key_file_new();
  if (!g_key_file_load_from_data(input, reinterpret_cast<const gchar *>(data), size,
                                 G_KEY_FILE_NONE, nullptr))
    return 0;
  const conversion_context context(mail_settings);
  convert("recipient", convert_recipient, context, input);
  convert("action configuration", convert_action_configuration, context, input);
  fflush(stdout);
  return 0;
}
