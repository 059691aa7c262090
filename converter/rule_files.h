// The files of a rules directory: how they are named and numbered, which
// kind a name makes a file, and what the group `action_rule` of a rule key
// file holds. Every step that touches rule files goes by these.
#pragma once

#include <glib.h>
#include <string>
#include <string_view>

inline constexpr const char ACTION_RULE_GROUP[] = "action_rule";
inline constexpr const char RULE_PRIMARY_KEY[] = "primary";
inline constexpr const char RULE_ID_KEY[] = "id";
inline constexpr const char RULE_EVENT_KEY[] = "event";
inline constexpr const char RULE_PROPERTIES_KEY[] = "properties";
// Comments and translated keys of a rule key file survive its rewrite.
inline constexpr GKeyFileFlags RULE_KEY_FILE_FLAGS =
    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
// The most a rule key file loaded with its comments may hold. GKeyFile keeps
// every line then, a blank one too, at some hundred bytes each, and the
// storage upgrade loads rules at every boot; a rule is a few hundred bytes.
inline constexpr gsize MAX_COMMENTED_RULE_SIZE = 64 * 1024;

struct tree_dir;

// --- Names and numbers ---
inline constexpr gint NO_FILE_NUMBER = -1;
// The number at the start of a file name, read as strtol reads it. A number
// beyond the range of file numbers names no file, so it counts as none.
gint file_number(const gchar *name);
// "NNNNNNNNNN.conf": an action configuration or a rule key file.
std::string numbered_conf_name(gint number);
// "NNNNNNNNNN_": what the names of a rule's condition files begin with.
std::string condition_prefix(gint number);
// The condition file of rule NUMBER with SUFFIX, the part of a condition
// file's name after its first "_".
std::string condition_name(gint number, const gchar *suffix);
// The rule a condition file NAME belongs to: its name up to the first "_".
std::string rule_prefix_of(const gchar *name);
std::string rule_key_file_name(std::string_view prefix);
// Property condition N of the rule PREFIX.
std::string property_condition_name(std::string_view prefix, gint64 number);

// --- Kinds ---
// How a version 0 rule file is carried into version 1, by its name: a name
// holding "property" is a property state, else one holding "event" a
// subscribe expression; any other file is copied unchanged.
enum class rule_file_kind { property_state, subscribe_expression, other };
rule_file_kind rule_file_kind_of(const gchar *name);
// Which files the storage upgrade reads: a property condition ("_property_"
// in its name), else an event condition ("_event.").
enum class storage_condition_kind { property, event, none };
storage_condition_kind storage_condition_kind_of(const gchar *name);

// --- The group action_rule ---
// Loads rule key file NAME of DIR into RULE with its comments (at most
// MAX_COMMENTED_RULE_SIZE bytes); false when it cannot be read or parsed.
bool rule_load(GKeyFile *rule, tree_dir *dir, const gchar *name);
bool rule_has_event(GKeyFile *rule);
// What became of the replacement of a rule's event condition.
enum class event_replacement {
  done,
  no_event_key,           // the rule has none (or GKeyFile cannot drop it from its text)
  unreadable_properties,  // after get_string_value's message
  no_number,              // no property number is left
};
// Makes RULE hold, in place of its event condition, property condition
// *NUMBER, the next after the last one it lists, and gives RULE's new text in
// *TEXT (g_free) with no line of the event key left. *LISTED tells whether
// the rule already lists the new number.
event_replacement rule_replace_event(GKeyFile *rule, gint64 *number, gboolean *listed,
                                     gchar **text, gsize *length);
