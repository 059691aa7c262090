// Every recipient kind and every action template: a version 0 file and the
// version 1 file it must become, written out by hand. The unit tests run each
// case through its dispatcher; the end-to-end test converts them all at once
// with the real program.
#pragma once

#include <string>

// The device's mail settings that the mail cases are converted under.
inline const char MAIL_SETTINGS[] =
    "# mail settings\n"
    "root.SMTP.FromEmail=camera@example.com\n"
    "root.SMTP.MailServer1=mail.example.com\n"
    "root.SMTP.MailServerPort1=587\n"
    "root.SMTP.Authentication.A1.UsePOP=no\n"
    "root.SMTP.Authentication.A1.POPServer=pop.example.com\n"
    "root.SMTP.Authentication.A1.UserName=cam\n"
    "root.SMTP.Authentication.A1.Password=mail-secret\n"
    "root.Network.QoS.Class3.DSCP=46\n";

// Decides which dispatcher a case goes to. The two kinds also differ in layout: a recipient file
// names its template with template_id under [recipient], an action file with action_template_id
// under [action_configuration], so a case under the wrong kind would reach a dispatcher that looks
// for other groups and keys.
enum class CaseKind { recipient, action };

// One conversion, as input text and expected text. The table fills the members by position, and v0
// and v1 have the same type, so swapping them in an entry still compiles.
struct TemplateCase {
  CaseKind kind;
  // The version 0 template id without its com.trelvo.recipient. or com.trelvo.action. prefix. It
  // does not always match the new id: recording.local_storage becomes fixed.recording.storage.
  // Names may contain dots, which GoogleTest does not accept in parameterized test names, so they
  // need mapping before such use.
  const char *name;
  // A complete key file. [parameters] comes last, so the setting macros appended to it land in
  // that group. Some inputs carry keys that must disappear, such as keepalive=1 for tcp, old=1 for
  // ircutfilter and volume=5 for play.audioclip.
  std::string v0;
  // Key order matters here, because GLib writes groups and new keys in the order they were set:
  // nice_name comes before the template id, and the parameters follow the order in which the
  // converter sets them. Some values change too: io.toggle turns port=2 into port=1, and
  // recording.local_storage extends resolution=640x480 with &camera=1, while the continuous
  // recording keeps camera=2&fps=15 because a camera is already named.
  std::string v1;
};

// Destination settings as a version 0 file holds them, shuffled, and as the
// recipient blocks write them.
#define FTP_V0                                                                          \
  "host=ftp.example.com\nport=21\nlogin=camera\npassword=ftp-secret\n"                  \
  "upload_path=/incoming\npassive=yes\ntemporary=false\nqos=8\n"
// Shared by the ftp recipient and send_images.ftp, so a change to the order or a value alters both
// expectations. The two flags are normalised, passive=yes to 1 and temporary=false to 0; the other
// six values pass through unchanged. The text must end in a newline, since IMAGES_V1 is joined
// directly onto it by literal concatenation.
#define FTP_V1                                                                          \
  "password=ftp-secret\ntemporary=0\npassive=1\nlogin=camera\nupload_path=/incoming\n"  \
  "qos=8\nhost=ftp.example.com\nport=21\n"
// The keys stand in exactly the reverse of the output order, so a converter that merely copied the
// input through would not match HTTP_V1. The https cases put accept_self_signed in front of this
// block rather than inside it, which lets plain http share the text.
#define HTTP_V0                                                                         \
  "qos=0\nproxy_password=proxy-secret\nproxy_login=pl\nproxy_port=3128\n"               \
  "proxy_host=proxy.example.com\npassword=http-secret\nlogin=cam\n"                     \
  "upload_url=http://up.example.com/cgi\n"
// Values are unchanged from HTTP_V0; only the order differs. The https cases append
// validate_server_cert straight after this block, before any images or clip settings. That key is
// the inverse of accept_self_signed: yes and true give 0, no gives 1.
#define HTTP_V1                                                                         \
  "upload_url=http://up.example.com/cgi\nlogin=cam\npassword=http-secret\n"             \
  "proxy_host=proxy.example.com\nproxy_port=3128\nproxy_login=pl\n"                     \
  "proxy_password=proxy-secret\nqos=0\n"
// Reversed relative to the output, like the HTTP block. The recipient, send_images and
// send_videoclip cases for network shares all take their destination from here.
#define NETWORKSHARE_V0 "qos=0\nshare_id=share-1\nupload_path=/cam\n"
// The share is carried over by its share_id, with no host or login keys, so this block stays at
// three keys in both versions.
#define NETWORKSHARE_V1 "upload_path=/cam\nshare_id=share-1\nqos=0\n"
// Holds only the destination keys; keepalive in the recipient case and period and message in the
// notification case are added around it.
#define TCP_V0 "qos=4\nport=4000\nhost=10.0.0.5\n"
// For notification.tcp the action's own period and message follow this block, so the closing
// newline is needed to keep qos=4 and period=30 on separate lines.
#define TCP_V1 "host=10.0.0.5\nport=4000\nqos=4\n"
// There is no version 0 twin, because only email_to comes from the file, from its address key. The
// sender, server, port, login and password come from MAIL_SETTINGS, and qos=46 from its
// Class3.DSCP line. The smtp recipient's own host=old.example.com must lose to mail.example.com.
// With UsePOP=no the four pop_ keys are still written but stay empty, even though a POPServer is
// set. Changing MAIL_SETTINGS therefore means changing this text as well.
#define SMTP_V1                                                                         \
  "email_to=desk@example.com\nemail_from=camera@example.com\nhost=mail.example.com\n"   \
  "port=587\nlogin=cam\npassword=mail-secret\npop_host=\npop_port=\npop_login=\n"       \
  "pop_password=\nqos=46\nencryption=none\nvalidate_server_cert=0\n"
// In stream_options=resolution=640x480 the key ends at the first equals sign and the rest is the
// value, so the second one must survive conversion. create_folder is left out because its place
// and fate depend on the action: send_images.smtp drops it, while the other image transfers write
// it after the images block.
#define IMAGES_V0                                                                       \
  "max_images=10\npre_duration=1000\nstream_options=resolution=640x480\n"               \
  "max_sequence_number=99\npost_duration=2000\nfilename=img%y%m%d.jpg\n"
// Values match IMAGES_V0 and only the order changes. Unlike the local storage recording,
// stream_options gains no camera=1 here, so the two kinds of expectation must not be merged.
#define IMAGES_V1                                                                       \
  "stream_options=resolution=640x480\npre_duration=1000\npost_duration=2000\n"          \
  "max_images=10\nfilename=img%y%m%d.jpg\nmax_sequence_number=99\n"
// Here create_folder belongs to the block itself, unlike the images settings, so the clip cases do
// not add it on their own.
#define VIDEOCLIP_V0                                                                    \
  "max_duration=60\nmax_file_size=1000000\npre_duration=5\nstream_options=fps=15\n"     \
  "post_duration=10\nfilename=clip.mkv\ncreate_folder=1\n"
// The limits come out as size before duration, and create_folder precedes filename, whereas the
// input has both pairs the other way round. Any custom_params of the http and https cases follow
// this block.
#define VIDEOCLIP_V1                                                                    \
  "stream_options=fps=15\npre_duration=5\npost_duration=10\nmax_file_size=1000000\n"    \
  "max_duration=60\ncreate_folder=1\nfilename=clip.mkv\n"

// Actions gain fixed or unlimited after com.trelvo.action. in their id. For recordings and
// transfers, as_long_as_active=0 gives fixed, while 1, no and an empty value give unlimited; the
// key itself is dropped. irlight is fixed even with as_long_as_active=1 and gets duration=0
// instead. A notification with period=30 is unlimited, one without a period is fixed. Tours are
// unlimited, and their goto_home shows how spelling counts: Yes is expected as 0, true as 1. An
// empty custom_params is kept as an empty key.
inline const TemplateCase TEMPLATE_CASES[] = {
    // Recipients keep their template id.
    {CaseKind::recipient, "tcp",
     "[recipient]\ntemplate_id=com.trelvo.recipient.tcp\nnice_name=Alarm panel\n\n"
     "[parameters]\nkeepalive=1\n" TCP_V0,
     "[recipient]\nnice_name=Alarm panel\ntemplate_id=com.trelvo.recipient.tcp\n\n"
     "[parameters]\n" TCP_V1},
    {CaseKind::recipient, "ftp",
     "[recipient]\ntemplate_id=com.trelvo.recipient.ftp\nnice_name=Archive\n\n"
     "[parameters]\n" FTP_V0,
     "[recipient]\nnice_name=Archive\ntemplate_id=com.trelvo.recipient.ftp\n\n"
     "[parameters]\n" FTP_V1},
    {CaseKind::recipient, "http",
     "[recipient]\ntemplate_id=com.trelvo.recipient.http\nnice_name=Web hook\n\n"
     "[parameters]\n" HTTP_V0,
     "[recipient]\nnice_name=Web hook\ntemplate_id=com.trelvo.recipient.http\n\n"
     "[parameters]\n" HTTP_V1},
    {CaseKind::recipient, "https",
     "[recipient]\ntemplate_id=com.trelvo.recipient.https\nnice_name=Secure hook\n\n"
     "[parameters]\naccept_self_signed=yes\n" HTTP_V0,
     "[recipient]\nnice_name=Secure hook\ntemplate_id=com.trelvo.recipient.https\n\n"
     "[parameters]\n" HTTP_V1 "validate_server_cert=0\n"},
    {CaseKind::recipient, "smtp",
     "[recipient]\ntemplate_id=com.trelvo.recipient.smtp\nnice_name=Security desk\n\n"
     "[parameters]\nhost=old.example.com\naddress=desk@example.com\n",
     "[recipient]\nnice_name=Security desk\ntemplate_id=com.trelvo.recipient.smtp\n\n"
     "[parameters]\n" SMTP_V1},
    {CaseKind::recipient, "networkshare",
     "[recipient]\ntemplate_id=com.trelvo.recipient.networkshare\nnice_name=NAS\n\n"
     "[parameters]\n" NETWORKSHARE_V0,
     "[recipient]\nnice_name=NAS\ntemplate_id=com.trelvo.recipient.networkshare\n\n"
     "[parameters]\n" NETWORKSHARE_V1},

    // Device-side actions.
    {CaseKind::action, "ircutfilter",
     "[action_configuration]\naction_template_id=com.trelvo.action.ircutfilter\n"
     "nice_name=Night mode\n\n[parameters]\ninactive_state=auto\nactive_state=on\nold=1\n",
     "[action_configuration]\nnice_name=Night mode\n"
     "action_template_id=com.trelvo.action.unlimited.ircutfilter\n\n"
     "[parameters]\nactive_state=on\ninactive_state=auto\n"},
    {CaseKind::action, "irlight",
     "[action_configuration]\naction_template_id=com.trelvo.action.irlight\n"
     "nice_name=IR light\n\n[parameters]\nlightid=1\nas_long_as_active=1\nactivate=on\n"
     "deactivate=off\n",
     "[action_configuration]\nnice_name=IR light\n"
     "action_template_id=com.trelvo.action.fixed.irlight\n\n"
     "[parameters]\nduration=0\nlightid=1\nactivate=on\n"},
    {CaseKind::action, "io.toggle",
     "[action_configuration]\naction_template_id=com.trelvo.action.io.toggle\n"
     "nice_name=Siren\n\n[parameters]\nduration=10\nstate=active\nport=2\n",
     "[action_configuration]\nnice_name=Siren\n"
     "action_template_id=com.trelvo.action.fixed.io.toggle\n\n"
     "[parameters]\nduration=10\nstate=active\nport=1\n"},
    {CaseKind::action, "play.audioclip",
     "[action_configuration]\naction_template_id=com.trelvo.action.play.audioclip\n"
     "nice_name=Bell\n\n[parameters]\nlocation=/sounds/bell.wav\nvolume=5\n",
     "[action_configuration]\nnice_name=Bell\n"
     "action_template_id=com.trelvo.action.fixed.play.audioclip\n\n"
     "[parameters]\nlocation=/sounds/bell.wav\n"},
    {CaseKind::action, "recording.local_storage",
     "[action_configuration]\naction_template_id=com.trelvo.action.recording.local_storage\n"
     "nice_name=Record\n\n[parameters]\nas_long_as_active=0\nstorage_id=SD_DISK\n"
     "pre_duration=3\npost_duration=5\nstream_options=resolution=640x480\n",
     "[action_configuration]\nnice_name=Record\n"
     "action_template_id=com.trelvo.action.fixed.recording.storage\n\n"
     "[parameters]\nstream_options=resolution=640x480&camera=1\npost_duration=5\n"
     "pre_duration=3\nstorage_id=SD_DISK\n"},
    {CaseKind::action, "recording.continuous.local_storage",
     "[action_configuration]\n"
     "action_template_id=com.trelvo.action.recording.continuous.local_storage\n"
     "nice_name=Always\n\n[parameters]\nstream_options=camera=2&fps=15\npost_duration=0\n"
     "pre_duration=0\nstorage_id=NAS\nas_long_as_active=1\n",
     "[action_configuration]\nnice_name=Always\n"
     "action_template_id=com.trelvo.action.unlimited.recording.storage\n\n"
     "[parameters]\nstream_options=camera=2&fps=15\npost_duration=0\npre_duration=0\n"
     "storage_id=NAS\n"},
    {CaseKind::action, "ledcontrol",
     "[action_configuration]\naction_template_id=com.trelvo.action.ledcontrol\n"
     "nice_name=Blink\n\n[parameters]\ncolor=red\nled=status\ninterval=500\nduration=30\n",
     "[action_configuration]\nnice_name=Blink\n"
     "action_template_id=com.trelvo.action.fixed.ledcontrol\n\n"
     "[parameters]\nduration=30\ninterval=500\nled=status\ncolor=red\n"},
    {CaseKind::action, "goto.preset",
     "[action_configuration]\naction_template_id=com.trelvo.action.goto.preset\n"
     "nice_name=Door\n\n[parameters]\npreset_name=Door\nchannel=1\nhome_timeout=-1\n",
     "[action_configuration]\nnice_name=Door\n"
     "action_template_id=com.trelvo.action.fixed.goto.preset\n\n"
     "[parameters]\nhome_timeout=-1\nchannel=1\npreset_name=Door\n"},
    {CaseKind::action, "guardtour",
     "[action_configuration]\naction_template_id=com.trelvo.action.guardtour\n"
     "nice_name=Patrol\n\n[parameters]\ntour_id=3\ngoto_home=Yes\nchannel=1\n",
     "[action_configuration]\nnice_name=Patrol\n"
     "action_template_id=com.trelvo.action.unlimited.guardtour\n\n"
     "[parameters]\nchannel=1\ngoto_home=0\ntour_id=3\n"},
    {CaseKind::action, "recordedtour",
     "[action_configuration]\naction_template_id=com.trelvo.action.recordedtour\n"
     "nice_name=Replay\n\n[parameters]\ngoto_home=true\ntour_id=7\n",
     "[action_configuration]\nnice_name=Replay\n"
     "action_template_id=com.trelvo.action.unlimited.recordedtour\n\n"
     "[parameters]\ntour_id=7\ngoto_home=1\n"},
    {CaseKind::action, "light",
     "[action_configuration]\naction_template_id=com.trelvo.action.light\n"
     "nice_name=Flood\n\n[parameters]\nfrequency=50\nfade_out=2\nfade_in=1\nlevel=80\n"
     "source=ir\nduration=15s\n",
     "[action_configuration]\nnice_name=Flood\n"
     "action_template_id=com.trelvo.action.fixed.light\n\n"
     "[parameters]\nduration=15s\nsource=ir\nlevel=80\nfade_in=1\nfade_out=2\nfrequency=50\n"},
    {CaseKind::action, "motiontracking",
     "[action_configuration]\naction_template_id=com.trelvo.action.motiontracking\n"
     "nice_name=Follow\n\n[parameters]\npreset_name=Home\ngoto_home_timeout=60\nchannel=1\n",
     "[action_configuration]\nnice_name=Follow\n"
     "action_template_id=com.trelvo.action.fixed.motiontracking\n\n"
     "[parameters]\nchannel=1\ngoto_home_timeout=60\npreset_name=Home\n"},

    // Transfers and notifications: destination, then images or clip, then own keys.
    {CaseKind::action, "send_images.ftp",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_images.ftp\n"
     "nice_name=Upload\n\n[parameters]\ncreate_folder=1\nas_long_as_active=0\n" FTP_V0 IMAGES_V0,
     "[action_configuration]\nnice_name=Upload\n"
     "action_template_id=com.trelvo.action.fixed.send_images.ftp\n\n"
     "[parameters]\n" FTP_V1 IMAGES_V1 "create_folder=1\n"},
    {CaseKind::action, "send_images.smtp",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_images.smtp\n"
     "nice_name=Mail images\n\n[parameters]\naddress=desk@example.com\nsubject=Alarm\n"
     "images_per_mail=3\nadditional_info=Motion at the gate\nas_long_as_active=1\n"
     "create_folder=1\n" IMAGES_V0,
     "[action_configuration]\nnice_name=Mail images\n"
     "action_template_id=com.trelvo.action.unlimited.send_images.smtp\n\n"
     "[parameters]\n" SMTP_V1 IMAGES_V1
     "subject=Alarm\nmessage=Motion at the gate\nimages_per_mail=3\n"},
    {CaseKind::action, "send_images.networkshare",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_images.networkshare\n"
     "nice_name=To NAS\n\n[parameters]\nas_long_as_active=0\ncreate_folder=0\n" NETWORKSHARE_V0
         IMAGES_V0,
     "[action_configuration]\nnice_name=To NAS\n"
     "action_template_id=com.trelvo.action.fixed.send_images.networkshare\n\n"
     "[parameters]\n" NETWORKSHARE_V1 IMAGES_V1 "create_folder=0\n"},
    {CaseKind::action, "send_images.http",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_images.http\n"
     "nice_name=Post\n\n[parameters]\ncreate_folder=1\ncustom_params=a=1\nas_long_as_active=no\n"
         HTTP_V0 IMAGES_V0,
     "[action_configuration]\nnice_name=Post\n"
     "action_template_id=com.trelvo.action.unlimited.send_images.http\n\n"
     "[parameters]\n" HTTP_V1 IMAGES_V1 "custom_params=a=1\ncreate_folder=1\n"},
    {CaseKind::action, "send_images.https",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_images.https\n"
     "nice_name=Post safely\n\n[parameters]\naccept_self_signed=no\ncreate_folder=1\n"
     "custom_params=\nas_long_as_active=0\n" HTTP_V0 IMAGES_V0,
     "[action_configuration]\nnice_name=Post safely\n"
     "action_template_id=com.trelvo.action.fixed.send_images.https\n\n"
     "[parameters]\n" HTTP_V1 "validate_server_cert=1\n" IMAGES_V1
     "custom_params=\ncreate_folder=1\n"},
    {CaseKind::action, "send_videoclip.http",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_videoclip.http\n"
     "nice_name=Clip\n\n[parameters]\ncustom_params=x=y\nas_long_as_active=0\n" HTTP_V0
         VIDEOCLIP_V0,
     "[action_configuration]\nnice_name=Clip\n"
     "action_template_id=com.trelvo.action.fixed.send_videoclip.http\n\n"
     "[parameters]\n" HTTP_V1 VIDEOCLIP_V1 "custom_params=x=y\n"},
    {CaseKind::action, "send_videoclip.https",
     "[action_configuration]\naction_template_id=com.trelvo.action.send_videoclip.https\n"
     "nice_name=Clip safely\n\n[parameters]\naccept_self_signed=true\ncustom_params=x=y\n"
     "as_long_as_active=\n" HTTP_V0 VIDEOCLIP_V0,
     "[action_configuration]\nnice_name=Clip safely\n"
     "action_template_id=com.trelvo.action.unlimited.send_videoclip.https\n\n"
     "[parameters]\n" HTTP_V1 "validate_server_cert=0\n" VIDEOCLIP_V1 "custom_params=x=y\n"},
    {CaseKind::action, "send_videoclip.networkshare",
     "[action_configuration]\n"
     "action_template_id=com.trelvo.action.send_videoclip.networkshare\n"
     "nice_name=Clip to NAS\n\n[parameters]\nas_long_as_active=0\n" NETWORKSHARE_V0 VIDEOCLIP_V0,
     "[action_configuration]\nnice_name=Clip to NAS\n"
     "action_template_id=com.trelvo.action.fixed.send_videoclip.networkshare\n\n"
     "[parameters]\n" NETWORKSHARE_V1 VIDEOCLIP_V1},
    {CaseKind::action, "notification.tcp",
     "[action_configuration]\naction_template_id=com.trelvo.action.notification.tcp\n"
     "nice_name=Panel\n\n[parameters]\nperiod=30\nmessage=Alarm\n" TCP_V0,
     "[action_configuration]\nnice_name=Panel\n"
     "action_template_id=com.trelvo.action.unlimited.notification.tcp\n\n"
     "[parameters]\n" TCP_V1 "period=30\nmessage=Alarm\n"},
    {CaseKind::action, "notification.http",
     "[action_configuration]\naction_template_id=com.trelvo.action.notification.http\n"
     "nice_name=Hook\n\n[parameters]\nparameters=a=1&b=2\nmessage=hello\n" HTTP_V0,
     "[action_configuration]\nnice_name=Hook\n"
     "action_template_id=com.trelvo.action.fixed.notification.http\n\n"
     "[parameters]\n" HTTP_V1 "parameters=a=1&b=2\nmessage=hello\n"},
    {CaseKind::action, "notification.smtp",
     "[action_configuration]\naction_template_id=com.trelvo.action.notification.smtp\n"
     "nice_name=Mail\n\n[parameters]\nmessage=Door open\nsubject=Alarm\n"
     "address=desk@example.com\n",
     "[action_configuration]\nnice_name=Mail\n"
     "action_template_id=com.trelvo.action.fixed.notification.smtp\n\n"
     "[parameters]\n" SMTP_V1 "subject=Alarm\nmessage=Door open\n"},
};
