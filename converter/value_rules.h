// The value rules that recur across recipient and action templates. All of
// them work on text: a version 0 value is never parsed by the key-file layer.
#pragma once

#include <glib.h>

// True when TEXT is exactly "yes", "1" or "true" (case matters).
bool counts_as_true(const gchar *text);

// "1" or "0": the truth normalisation of TEXT.
const gchar *normalise_truth(const gchar *text);

// The decimal integer at the start of TEXT after optional white space and
// one optional sign; 0 when TEXT has no leading digits.
gint64 leading_integer(const gchar *text);

// PORT with a leading integer above 0 counted from 0 instead of 1; any other
// text unchanged. A new string (g_free).
gchar *shift_port(const gchar *port);

// STREAM_OPTIONS naming the first camera unless it names one already. A new
// string (g_free).
gchar *with_camera_parameter(const gchar *stream_options);
