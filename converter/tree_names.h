// The names of the configuration tree: the directories below it, and the
// user they are kept for.
#pragma once

#include "tree/tree.h"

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
inline constexpr const char USER_V1_RECIPIENTS[] = "user/1/recipients";
inline constexpr const char LEGACY_V1_CONFIGURATIONS[] = "legacy/1/configurations";
inline constexpr const char LEGACY_V1_RULES[] = "legacy/1/rules";
inline constexpr const char LEGACY_V1_RECIPIENTS[] = "legacy/1/recipients";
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

// What the converter tells the tree: the service's directories, old and
// version 1, and the system tree's are never reached through a link; what
// the service's hold is read only where the service could read it itself,
// so that nothing root's is carried where the service can read it.
inline constexpr unsigned SERVICE_DIRECTORY = TREE_NO_LINKS | TREE_READ_AS_READER;
inline constexpr tree_directory_rule CONVERTER_DIRECTORIES[] = {
    {USER_CONFIGURATIONS, SERVICE_DIRECTORY},
    {USER_RULES, SERVICE_DIRECTORY},
    {USER_RECIPIENTS, SERVICE_DIRECTORY},
    {LEGACY_CONFIGURATIONS, SERVICE_DIRECTORY},
    {LEGACY_RULES, SERVICE_DIRECTORY},
    {LEGACY_RECIPIENTS, SERVICE_DIRECTORY},
    {USER_V1_CONFIGURATIONS, SERVICE_DIRECTORY},
    {USER_V1_RULES, SERVICE_DIRECTORY},
    {USER_V1_RECIPIENTS, SERVICE_DIRECTORY},
    {LEGACY_V1_CONFIGURATIONS, SERVICE_DIRECTORY},
    {LEGACY_V1_RULES, SERVICE_DIRECTORY},
    {LEGACY_V1_RECIPIENTS, SERVICE_DIRECTORY},
    {SYSTEM_CONFIGURATIONS, TREE_NO_LINKS},
    {SYSTEM_RULES, TREE_NO_LINKS},
};
inline constexpr tree_policy CONVERTER_TREE_POLICY = {CONVERTER_DIRECTORIES, SERVICE_UID,
                                                      SERVICE_GID};
