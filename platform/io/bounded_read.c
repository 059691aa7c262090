#include "bounded_read.h"

#include <errno.h>
#include <unistd.h>

/* First read of a file whose size the file system does not tell. */
#define MIN_READ 4096

int
bounded_read_append(int fd, gsize size, gsize limit, GString *text)
{
  gsize want = MAX(size + 1, MIN_READ);
  for (;;) {
    gsize length = text->len;
    if (length > limit)
      return EFBIG;
    want = MIN(want, limit + 1 - length);
    g_string_set_size(text, length + want);
    ssize_t n = read(fd, text->str + length, want);
    int error = n < 0 ? errno : 0;
    g_string_truncate(text, length + (n > 0 ? (gsize) n : 0));
    if (error == EINTR)
      continue;
    if (error != 0)
      return error;
    if ((gsize) n < want)
      return 0;
    want *= 2;
  }
}
