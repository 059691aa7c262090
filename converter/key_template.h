// Templates as data. Most converters share one shape: read keys of group
// `parameters` in order (every one required), choose a version 1 template
// id, write keys in order. A table row says which keys, which id and which
// value rule; the functions here carry it out.
#pragma once

#include <glib.h>

class conversion_context;

#include <cstddef>

inline constexpr std::size_t MAX_TEMPLATE_KEYS = 9;

enum class value_rule {
  carry,             // the text read, unchanged
  truth,             // "1" or "0" by the truth normalisation
  inverse_truth,     // "0" when the text counts as true, else "1"
  port_shift,        // shift_port
  camera_parameter,  // with_camera_parameter
  constant,          // a fixed text, nothing read
};

// Which of a template's two version 1 forms a written key belongs to.
enum class write_form { both, fixed_only, unlimited_only };

struct key_write {
  const char *key;               // name in version 1
  const char *source = nullptr;  // key read (nullptr: the same name); for a constant, its text
  value_rule rule = value_rule::carry;
  write_form form = write_form::both;
};

constexpr key_write carry(const char *key) { return {key}; }
constexpr key_write renamed(const char *key, const char *source) { return {key, source}; }
constexpr key_write truth(const char *key) { return {key, nullptr, value_rule::truth}; }
constexpr key_write inverse_truth(const char *key, const char *source)
{
  return {key, source, value_rule::inverse_truth};
}
constexpr key_write port_shift(const char *key) { return {key, nullptr, value_rule::port_shift}; }
constexpr key_write camera_parameter(const char *key)
{
  return {key, nullptr, value_rule::camera_parameter};
}
constexpr key_write constant(const char *key, const char *text)
{
  return {key, text, value_rule::constant};
}
constexpr key_write fixed_only(key_write write)
{
  write.form = write_form::fixed_only;
  return write;
}
constexpr key_write unlimited_only(key_write write)
{
  write.form = write_form::unlimited_only;
  return write;
}

// Keys read and written without a template id: recipient and media blocks.
struct key_block {
  const char *reads[MAX_TEMPLATE_KEYS];
  key_write writes[MAX_TEMPLATE_KEYS];
};

// How a template chooses its version 1 id: TEST on the text of TESTED_KEY
// picks one form, failing it the other. Without a tested key the template
// has one id only, and a null id marks the form it never takes.
struct form_choice {
  const char *tested_key;
  bool (*test)(const gchar *value);
  bool test_picks_fixed;
  const char *fixed_id;
  const char *unlimited_id;
};

constexpr form_choice always_fixed(const char *id) { return {nullptr, nullptr, true, id, nullptr}; }
constexpr form_choice always_unlimited(const char *id)
{
  return {nullptr, nullptr, false, nullptr, id};
}
constexpr form_choice fixed_when(const char *key, bool (*test)(const gchar *),
                                 const char *fixed_id, const char *unlimited_id)
{
  return {key, test, true, fixed_id, unlimited_id};
}
constexpr form_choice unlimited_when(const char *key, bool (*test)(const gchar *),
                                     const char *fixed_id, const char *unlimited_id)
{
  return {key, test, false, fixed_id, unlimited_id};
}

struct action_template {
  const char *reads[MAX_TEMPLATE_KEYS];
  form_choice form;
  key_write writes[MAX_TEMPLATE_KEYS];
};

using block_converter = gboolean (*)(const conversion_context &context,
                                  GKeyFile *input, GKeyFile *output);

// A transfer or notification: a recipient block, for image and clip
// transfers a common media block, then the template's own keys.
struct media_template {
  block_converter recipient_block;
  const char *recipient_message;
  block_converter common_block;  // nullptr for notifications
  const char *common_message;
  action_template own;
};

void set_parameter(GKeyFile *output, const gchar *key, const gchar *value);

// Read every key of BLOCK (false at the first missing one, having written
// nothing), then write its keys.
gboolean convert_key_block(GKeyFile *input, GKeyFile *output, const key_block &block);

// Read every key of TEMPLATE (false at the first missing one, without a
// message of its own), then set the chosen version 1 id and the keys.
gboolean convert_action_template(GKeyFile *input, GKeyFile *output,
                                 const action_template &tmpl);

// The recipient block, the common block and the template's own keys, each
// failing block reported with its message.
gboolean convert_media_template(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output,
                                const media_template &tmpl);
