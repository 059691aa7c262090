// The names of the configuration tree: the directories below it, and the
// user they are kept for.
#pragma once

#include <sys/types.h>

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

// The service user, who owns the leaf directories a conversion creates and
// the private files in them.
inline constexpr uid_t SERVICE_UID = 147;
inline constexpr gid_t SERVICE_GID = 147;
