// The texts of the tree's failures (see tree_internal.h): the errno's own,
// or those of the GLib call that the tree stands in for, which the
// converter's messages have always quoted.
#include "tree_internal.h"

namespace {

// Sets the error under G_FILE_ERROR and returns false, so a caller can fail with a single return
// statement. The text is set literally: a "%" in a path is not read as a format. With a null
// ERROR, GLib sets nothing and only the false remains.
bool
fail_with(GError **error, int code, const std::string &text)
{
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(code), text.c_str());
  return false;
}

// PATH as GLib's messages show a file name.
std::string
shown_as_glib(const std::string &path)
{
  // The result is valid UTF-8 for messages only: bytes that cannot be converted are replaced, so
  // it may no longer name the file.
  g_autofree gchar *shown = g_filename_display_name(path.c_str());
  return shown;
}

}  // namespace

bool
tree_fail(GError **error, int code)
{
  return fail_with(error, code, g_strerror(code));
}

// FORMAT must take exactly two strings, the shown path and then the errno's text, in that order.
bool
tree_fail_on_file(GError **error, int code, const char *format, const std::string &display)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), format,
              shown_as_glib(display).c_str(), g_strerror(code));
  return false;
}

bool
tree_fail_rename(GError **error, int code, const std::string &from, const std::string &to)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code),
              "Failed to rename file “%s” to “%s”: g_rename() failed: %s",
              shown_as_glib(from).c_str(), shown_as_glib(to).c_str(), g_strerror(code));
  return false;
}

void
tree_set_write_error(GError **error, const std::string &display, const GError *unopened)
{
  // The code is copied, not mapped: UNOPENED must be non-null and already carry a GFileError code,
  // not an errno.
  g_set_error(error, G_FILE_ERROR, unopened->code, "Failed to create file “%s”: %s",
              shown_as_glib(display).c_str(), unopened->message);
}

bool
tree_fail_move(GError **error, int code, const std::string &source)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "Error moving file %s: %s",
              source.c_str(), g_strerror(code));
  return false;
}

bool
tree_fail_splice(GError **error, int code)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), "Error splicing file: %s",
              g_strerror(code));
  return false;
}

bool
tree_fail_contents(GError **error, const std::string &display, const tree_read_failure &failure)
{
  const std::string shown = shown_as_glib(display);
  switch (failure.stage) {
    case tree_read_stage::open:
      return fail_with(error, failure.error,
                       "Failed to open file “" + shown + "”: " + g_strerror(failure.error));
    case tree_read_stage::not_regular:
      // A directory is reported as a failed read with EISDIR, whatever errno FAILURE holds; other
      // non-regular files have no errno to quote and get the general code G_FILE_ERROR_FAILED.
      if (failure.directory)
        return fail_with(error, EISDIR,
                         "Error reading file “" + shown + "”: " + g_strerror(EISDIR));
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                  "Failed to open file “%s”: Not a regular file", shown.c_str());
      return false;
    case tree_read_stage::read:
      break;
  }
  // Only the read stage gets here.
  return fail_with(error, failure.error,
                   "Error reading file “" + shown + "”: " + g_strerror(failure.error));
}

bool
tree_fail_read(GError **error, const tree_read_failure &failure)
{
  // A directory also ends as EINVAL here, not as the EISDIR that tree_fail_contents gives.
  return tree_fail(error, failure.stage == tree_read_stage::not_regular ? EINVAL : failure.error);
}

bool
tree_fail_load(GError **error, const tree_read_failure &failure)
{
  if (failure.stage != tree_read_stage::not_regular)
    return tree_fail(error, failure.error);
  // This one case leaves the G_FILE_ERROR domain, so a caller that tests the code must test the
  // domain first.
  g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "Not a regular file");
  return false;
}
