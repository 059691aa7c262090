/* Reading a regular file whole, up to a bound: for files that another user
 * may replace or grow, opened without blocking. */
#ifndef BOUNDED_READ_H
#define BOUNDED_READ_H

#include <glib.h>

G_BEGIN_DECLS

/* Appends the rest of FD, a regular file SIZE bytes long when it was seen,
 * to TEXT, which may hold at most LIMIT bytes: 0, or why it could not (an
 * errno; EFBIG past LIMIT). A read shorter than asked is the end, as with
 * any regular file, a read that a signal interrupts is resumed, and no more
 * than one byte past LIMIT is ever asked for, so that a file growing
 * meanwhile costs no more. */
int bounded_read_append(int fd, gsize size, gsize limit, GString *text);

G_END_DECLS

#endif
