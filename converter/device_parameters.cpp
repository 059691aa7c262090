#include "device_parameters.h"

#include "cli_params.h"

#include <cstdio>

namespace {

device_parameter_scope *innermost = nullptr;

}  // namespace

device_parameter_scope::device_parameter_scope(std::string_view store_text)
    : text_(store_text), outer_(innermost)
{
  innermost = this;
}

device_parameter_scope::~device_parameter_scope()
{
  innermost = outer_;
}

gchar *
read_device_parameter(const gchar *name)
{
  cli_options options;
  cli_resetOptions(&options);
  if (innermost != nullptr) {
    options.store = innermost->text_.data();  // never NULL, even for an empty store
    options.store_length = innermost->text_.size();
  }
  int error = 0;
  gchar *value = cli_getCustomParam(name, &options, &error);
  if (error != 0) {
    g_free(value);
    printf("Failed to read parameter '%s'\n", name);
    return nullptr;
  }
  return value;
}
