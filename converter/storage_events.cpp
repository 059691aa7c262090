#include "storage_events.h"

void
upgrade_storage_events(const gchar *)
{
}
