#include "relocation.h"

void
move_continuous_recordings(const gchar *, const gchar *, const gchar *, const gchar *,
                           const gchar *)
{
}
