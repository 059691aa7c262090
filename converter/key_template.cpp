/*
 * Carries out the conversion tables: template_values loads the listed keys, chosen_form settles
 * which id applies, and write_keys puts each row's value through its rule. Within one table
 * reading ends before writing starts, so a missing key leaves output as it was.
 * convert_media_template chains several blocks and stops at the first failure, by when earlier
 * blocks may have written.
 */
#include "key_template.h"

#include "keyfile_layout.h"
#include "value_rules.h"

#include <cstdio>

namespace {

// The values a template has read, in reading order; freed with it.
class template_values {
 public:
  template_values() = default;
  // A copy would free the same strings a second time.
  template_values(const template_values &) = delete;
  template_values &operator=(const template_values &) = delete;
  ~template_values()
  {
    // Slots not reached by read are null, which g_free accepts, so a read that stopped early is
    // released correctly.
    for (gchar *value : values_)
      g_free(value);
  }

  // False at the first key that cannot be read; later keys are not read.
  bool read(GKeyFile *input, const char *const (&keys)[MAX_TEMPLATE_KEYS])
  {
    // Only the pointer is kept, so the table must outlive this object.
    keys_ = keys;
    // The bound covers a table that fills all nine slots and so has no null at its end.
    for (std::size_t i = 0; i < MAX_TEMPLATE_KEYS && keys[i] != nullptr; i++) {
      values_[i] = get_string_value(input, PARAMETERS_GROUP, keys[i]);
      if (values_[i] == nullptr)
        return false;
    }
    return true;
  }

  const gchar *operator[](const char *key) const
  {
    for (std::size_t i = 0; i < MAX_TEMPLATE_KEYS && keys_[i] != nullptr; i++)
      if (g_str_equal(keys_[i], key))
        return values_[i];
    // g_error aborts the process, so no value is returned from here.
    g_error("template writes '%s' without reading it", key);
  }

 private:
  const char *const *keys_ = nullptr;
  gchar *values_[MAX_TEMPLATE_KEYS] = {};
};

void
write_key(GKeyFile *output, const key_write &write, const template_values &values)
{
  // A constant's source is its text, not a key; looking it up below would abort.
  if (write.rule == value_rule::constant) {
    set_parameter(output, write.key, write.source);
    return;
  }
  const gchar *read = values[write.source != nullptr ? write.source : write.key];
  // Owns the string made by shift_port or with_camera_parameter until set_parameter has stored it;
  // read only points to it.
  g_autofree gchar *derived = nullptr;
  switch (write.rule) {
    case value_rule::truth:
      read = normalise_truth(read);
      break;
    case value_rule::inverse_truth:
      read = counts_as_true(read) ? "0" : "1";
      break;
    case value_rule::port_shift:
      read = derived = shift_port(read);
      break;
    case value_rule::camera_parameter:
      read = derived = with_camera_parameter(read);
      break;
    case value_rule::carry:
    case value_rule::constant:
      break;
  }
  set_parameter(output, write.key, read);
}

void
write_keys(GKeyFile *output, const key_write (&writes)[MAX_TEMPLATE_KEYS],
           const template_values &values, write_form form)
{
  for (const key_write &write : writes) {
    if (write.key == nullptr)
      break;
    // With form both, as convert_key_block passes, only rows marked both are written.
    if (write.form == write_form::both || write.form == form)
      write_key(output, write, values);
  }
}

write_form
chosen_form(const form_choice &choice, const template_values &values)
{
  if (choice.tested_key == nullptr)
    return choice.fixed_id != nullptr ? write_form::fixed_only : write_form::unlimited_only;
  bool passed = choice.test(values[choice.tested_key]);
  // For an unlimited_when choice on "-1", the text "-1" passes, true differs from false, and the
  // form is unlimited; "5" fails, false equals false, and the form is fixed.
  return passed == choice.test_picks_fixed ? write_form::fixed_only : write_form::unlimited_only;
}

}  // namespace

void
set_parameter(GKeyFile *output, const gchar *key, const gchar *value)
{
  g_key_file_set_string(output, PARAMETERS_GROUP, key, value);
}

gboolean
convert_key_block(GKeyFile *input, GKeyFile *output, const key_block &block)
{
  template_values values;
  if (!values.read(input, block.reads))
    return FALSE;
  write_keys(output, block.writes, values, write_form::both);
  return TRUE;
}

gboolean
convert_action_template(GKeyFile *input, GKeyFile *output, const action_template &tmpl)
{
  template_values values;
  if (!values.read(input, tmpl.reads))
    return FALSE;
  write_form form = chosen_form(tmpl.form, values);
  // A template with a single id gets the form that id belongs to, so the null one is not picked.
  const char *id = form == write_form::fixed_only ? tmpl.form.fixed_id : tmpl.form.unlimited_id;
  g_key_file_set_string(output, ACTION_CONFIGURATION_GROUP, ACTION_TEMPLATE_ID_KEY, id);
  write_keys(output, tmpl.writes, values, form);
  return TRUE;
}

gboolean
convert_media_template(const conversion_context &context, GKeyFile *input, GKeyFile *output,
                                const media_template &tmpl)
{
  if (!tmpl.recipient_block(context, input, output)) {
    fputs(tmpl.recipient_message, stdout);
    return FALSE;
  }
  if (tmpl.common_block != nullptr && !tmpl.common_block(context, input, output)) {
    fputs(tmpl.common_message, stdout);
    return FALSE;
  }
  return convert_action_template(input, output, tmpl.own);
}
