/*
 * Looks a device parameter up through the context, handing it a callback that queries the
 * context's store, and gives the caller a separate copy.
 */
#include "device_parameters.h"

#include "cli_params.h"
#include "conversion_context.h"

#include <cstdio>

gchar *
read_device_parameter(const conversion_context &context, const gchar *name)
{
  const std::optional<std::string> &value = context.parameter(name, [&](const gchar *wanted) {
    std::optional<std::string> found;
    const std::string *store = context.store();
    // Without a store the value stays empty, which ends in the failure message below.
    if (store == nullptr)
      return found;
    cli_options options;
    cli_resetOptions(&options);
    options.store = store->data();  // never NULL, even for an empty store
    options.store_length = store->size();
    int error = 0;
    g_autofree gchar *text = cli_getCustomParam(wanted, &options, &error);
    // A std::string must not be assigned from a null pointer.
    if (error == 0 && text != nullptr)
      found = text;
    return found;
  });
  if (!value) {
    printf("Failed to read parameter '%s'\n", name);
    return nullptr;
  }
  return g_strdup(value->c_str());
}
