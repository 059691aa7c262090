// Carries one rule file into the version 1 rules directory.
#pragma once

#include <glib.h>

void upgrade_rule_document(const gchar *source_path, const gchar *target_path);
