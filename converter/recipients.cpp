/*
 * Converts the recipient blocks, which say where a transfer or notification goes, and whole
 * recipient files. Most blocks are tables of keys run by convert_key_block; the smtp block instead
 * combines one address from the file with mail settings read from the device. convert_recipient
 * carries the header over first, then picks the block by template id. The action converters use
 * the same blocks directly, so a change to a block affects both recipients and actions.
 */
#include "recipients.h"

#include "device_parameters.h"
#include "key_template.h"
#include "tree/tree.h"
#include "keyfile_layout.h"
#include "value_rules.h"

#include <cstdio>

namespace {

// The https recipient uses this table as well, by way of convert_http_recipient.
const key_block HTTP_RECIPIENT = {
    {"password", "proxy_login", "proxy_port", "login", "upload_url", "qos", "proxy_host",
     "proxy_password"},
    {carry("upload_url"), carry("login"), carry("password"), carry("proxy_host"),
     carry("proxy_port"), carry("proxy_login"), carry("proxy_password"), carry("qos")},
};

// The mail settings come from the device, not from the file.
enum mail_parameter {
  // These values index both MAIL_PARAMETER_NAMES and mail_settings::values, so a new entry must
  // take the same position in the name list.
  FROM_EMAIL,
  MAIL_SERVER,
  MAIL_SERVER_PORT,
  USE_POP,
  POP_SERVER,
  USER_NAME,
  PASSWORD,
  DSCP,
  // Must stay last, as it sizes both arrays and ends the read loop.
  MAIL_PARAMETER_COUNT,
};

// In enum order. A name left out would leave a nullptr at the end of the array without a compile
// error.
constexpr const char *MAIL_PARAMETER_NAMES[MAIL_PARAMETER_COUNT] = {
    "root.SMTP.FromEmail",
    "root.SMTP.MailServer1",
    "root.SMTP.MailServerPort1",
    "root.SMTP.Authentication.A1.UsePOP",
    "root.SMTP.Authentication.A1.POPServer",
    "root.SMTP.Authentication.A1.UserName",
    "root.SMTP.Authentication.A1.Password",
    "root.Network.QoS.Class3.DSCP",
};

// The device list above has no parameter for a POP port, so the standard one is written, as text
// like the other values.
constexpr const char POP3_PORT[] = "110";

// Owns the strings read from the device. Copying is disabled because two objects would free the
// same strings.
struct mail_settings {
  // Starts out as all nullptr, so the destructor can run after a read that stopped halfway; g_free
  // ignores nullptr.
  gchar *values[MAIL_PARAMETER_COUNT] = {};

  mail_settings() = default;
  mail_settings(const mail_settings &) = delete;
  mail_settings &operator=(const mail_settings &) = delete;
  ~mail_settings()
  {
    for (gchar *value : values)
      g_free(value);
  }

  // False at the first parameter that cannot be read; later ones are not read.
  bool read(const conversion_context &context)
  {
    for (int i = 0; i < MAIL_PARAMETER_COUNT; i++) {
      values[i] = read_device_parameter(context, MAIL_PARAMETER_NAMES[i]);
      if (values[i] == nullptr)
        return false;
    }
    return true;
  }
};

// POP before SMTP moves the device's account from the SMTP login to the POP
// login; the keys of the unused side are written empty.
void
write_mail_credentials(GKeyFile *output, const mail_settings &mail)
{
  // With POP on and user "cam", login is empty, pop_login is "cam" and pop_port is "110". With POP
  // off, login is "cam" and the four pop keys are empty.
  bool pop_first = counts_as_true(mail.values[USE_POP]);
  set_parameter(output, "login", pop_first ? "" : mail.values[USER_NAME]);
  set_parameter(output, "password", pop_first ? "" : mail.values[PASSWORD]);
  set_parameter(output, "pop_host", pop_first ? mail.values[POP_SERVER] : "");
  set_parameter(output, "pop_port", pop_first ? POP3_PORT : "");
  set_parameter(output, "pop_login", pop_first ? mail.values[USER_NAME] : "");
  set_parameter(output, "pop_password", pop_first ? mail.values[PASSWORD] : "");
}

// Ties a template id to its block and to the message printed when that block fails.
struct recipient_kind {
  const char *template_id;
  block_converter block;
  const char *failure;
};

constexpr recipient_kind RECIPIENT_KINDS[] = {
    {"com.trelvo.recipient.tcp", convert_tcp_recipient,
     "Failed to convert tcp recipient from version 0 to 1\n"},
    {"com.trelvo.recipient.ftp", convert_ftp_recipient,
     "Failed to convert ftp recipient from version 0 to 1\n"},
    {"com.trelvo.recipient.http", convert_http_recipient,
     "Failed to convert http recipient from version 0 to 1\n"},
    {"com.trelvo.recipient.https", convert_https_recipient,
     "Failed to convert https recipient from version 0 to 1\n"},
    {"com.trelvo.recipient.smtp", convert_smtp_recipient,
     "Failed to convert smtp recipient from version 0 to 1\n"},
    {"com.trelvo.recipient.networkshare", convert_networkshare_recipient,
     "Failed to convert networkshare recipient from version 0 to 1\n"},
};

}  // namespace

gboolean
convert_tcp_recipient(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const key_block tcp = {
      {"host", "port", "qos"},
      {carry("host"), carry("port"), carry("qos")},
  };
  return convert_key_block(input, output, tcp);
}

gboolean
convert_ftp_recipient(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  // The two flags go through truth rather than carry; the other values are copied under their own
  // names.
  static const key_block ftp = {
      {"password", "passive", "temporary", "login", "upload_path", "qos", "host", "port"},
      {carry("password"), truth("temporary"), truth("passive"), carry("login"),
       carry("upload_path"), carry("qos"), carry("host"), carry("port")},
  };
  return convert_key_block(input, output, ftp);
}

gboolean
convert_http_recipient(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  return convert_key_block(input, output, HTTP_RECIPIENT);
}

gboolean
convert_https_recipient(const conversion_context &context, GKeyFile *input, GKeyFile *output)
{
  // The meaning flips along with the name: accepting self-signed certificates becomes not
  // validating the server's, so a true input gives a false output.
  static const key_block server_certificate = {
      {"accept_self_signed"},
      {inverse_truth("validate_server_cert", "accept_self_signed")},
  };
  if (!convert_http_recipient(context, input, output)) {
    printf("Failed to convert http recipient\n");
    return FALSE;
  }
  // Adds its one key to the parameters that the http block has already written.
  return convert_key_block(input, output, server_certificate);
}

gboolean
convert_smtp_recipient(const conversion_context &context, GKeyFile *input, GKeyFile *output)
{
  // Read before the device is asked, so a file without an address fails early.
  g_autofree gchar *address = get_string_value(input, PARAMETERS_GROUP, "address");
  if (address == nullptr)
    return FALSE;
  mail_settings mail;
  if (!mail.read(context))
    return FALSE;

  // Writing starts only after all reads have succeeded, so a failed read adds none of these
  // parameters.
  set_parameter(output, "email_to", address);
  set_parameter(output, "email_from", mail.values[FROM_EMAIL]);
  set_parameter(output, "host", mail.values[MAIL_SERVER]);
  set_parameter(output, "port", mail.values[MAIL_SERVER_PORT]);
  write_mail_credentials(output, mail);
  set_parameter(output, "qos", mail.values[DSCP]);
  set_parameter(output, "encryption", "none");
  set_parameter(output, "validate_server_cert", "0");
  return TRUE;
}

gboolean
convert_networkshare_recipient(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const key_block networkshare = {
      {"upload_path", "share_id", "qos"},
      {carry("upload_path"), carry("share_id"), carry("qos")},
  };
  return convert_key_block(input, output, networkshare);
}

gboolean
convert_recipient(const conversion_context &context, GKeyFile *input, GKeyFile *output)
{
  if (!convert_common_header(input, output, HEADER_KIND_RECIPIENT)) {
    printf("common rc validation failed\n");
    return FALSE;
  }
  // Cannot be nullptr here: convert_common_header has already read the same key successfully.
  g_autofree gchar *template_id =
      read_key_file_string(input, RECIPIENT_GROUP, TEMPLATE_ID_KEY, nullptr);
  // Ids are compared whole, and the first match settles the result, whether its block succeeds or
  // fails.
  for (const recipient_kind &kind : RECIPIENT_KINDS) {
    if (!g_str_equal(template_id, kind.template_id))
      continue;
    if (kind.block(context, input, output))
      return TRUE;
    fputs(kind.failure, stdout);
    return FALSE;
  }
  // Reached only when no id matched. The id is text from the file, so it goes through
  // shown_from_file before it is printed.
  printf("No matching template id for '%s'\n", shown_from_file(template_id).c_str());
  return FALSE;
}
