#include "actions.h"

#include "keyfile_layout.h"

#include <cstdio>

gboolean
convert_action_configuration(GKeyFile *input, GKeyFile *output)
{
  if (!convert_common_header(input, output, HEADER_KIND_ACTION_CONFIGURATION)) {
    printf("common ac validation failed\n");
    return FALSE;
  }
  g_autofree gchar *template_id =
      g_key_file_get_string(input, ACTION_CONFIGURATION_GROUP, ACTION_TEMPLATE_ID_KEY, nullptr);
  if (template_id == nullptr) {
    printf("Failed to find key '%s' in group '%s'\n", ACTION_TEMPLATE_ID_KEY,
           ACTION_CONFIGURATION_GROUP);
    return FALSE;
  }
  printf("No matching template id for '%s'\n", template_id);
  return FALSE;
}
