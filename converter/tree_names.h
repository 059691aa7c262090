// The names of the configuration tree: its place on the device, the
// directories below it and the rule key file's group and keys.
#pragma once

// Where the tree is on a running device; --root puts another directory in
// front of it.
inline constexpr const char CUEPLAN_TREE[] = "/etc/cueplan";

// Directories below the tree.
inline constexpr const char USER_CONFIGURATIONS[] = "user/configurations";
inline constexpr const char USER_RULES[] = "user/rules";
inline constexpr const char USER_RECIPIENTS[] = "user/recipients";
inline constexpr const char LEGACY_CONFIGURATIONS[] = "legacy/configurations";
inline constexpr const char LEGACY_RULES[] = "legacy/rules";
inline constexpr const char LEGACY_RECIPIENTS[] = "legacy/recipients";
inline constexpr const char USER_V1_CONFIGURATIONS[] = "user/1/configurations";
inline constexpr const char USER_V1_RULES[] = "user/1/rules";
inline constexpr const char SYSTEM_CONFIGURATIONS[] = "system/configurations";
inline constexpr const char SYSTEM_RULES[] = "system/rules";
// The version 0 directories, which the removal empties once everything
// converted is stored.
inline constexpr const char *OLD_DIRECTORIES[] = {
    USER_CONFIGURATIONS,   USER_RULES,   USER_RECIPIENTS,
    LEGACY_CONFIGURATIONS, LEGACY_RULES, LEGACY_RECIPIENTS,
};
// The upgrade journal, in the tree's own directory.
inline constexpr const char UPGRADE_JOURNAL[] = ".upgrade-journal";

// A tree's version 1 directory is the tree's directory and this.
inline constexpr const char VERSION_1_DIRECTORY[] = "/1";

// Rule key files.
inline constexpr const char ACTION_RULE_GROUP[] = "action_rule";
inline constexpr const char RULE_PRIMARY_KEY[] = "primary";
inline constexpr const char RULE_ID_KEY[] = "id";
inline constexpr const char RULE_EVENT_KEY[] = "event";
inline constexpr const char RULE_PROPERTIES_KEY[] = "properties";
