// Device parameters as the conversions read them: from the device's own
// store, or from the text of a store that a run, a test or a fuzzer gives.
#pragma once

#include <glib.h>
#include <string>
#include <string_view>

// The device parameter NAME (g_free), or nullptr after saying it failed.
gchar *read_device_parameter(const gchar *name);

// While a scope lives, read_device_parameter looks names up in its copy of
// STORE_TEXT instead of the device's store; of nested scopes the innermost
// wins. A scope rather than an argument: the converters keep the (input,
// output) signature that the dispatch tables share, and only the mail blocks
// read parameters. The converter is single-threaded, and so are scopes.
class device_parameter_scope {
 public:
  explicit device_parameter_scope(std::string_view store_text);
  ~device_parameter_scope();
  device_parameter_scope(const device_parameter_scope &) = delete;
  device_parameter_scope &operator=(const device_parameter_scope &) = delete;

 private:
  friend gchar *read_device_parameter(const gchar *name);

  std::string text_;
  device_parameter_scope *outer_;
};
