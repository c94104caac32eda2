#pragma once
// A stream of one byte range of an open file, for answers that the web engine reads piece by piece on the
// main thread. The disk is read on worker threads in blocks of 1 MiB, one block ahead of the reader.
#include <gio/gio.h>

namespace orvell {

// Takes `fd` (closed when the stream goes away). Reads end early, without an error, where the file ends.
GInputStream* newRangeStream(int fd, guint64 offset, guint64 length);

}  // namespace orvell
