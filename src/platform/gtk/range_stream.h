#pragma once
// A stream of one byte range of an open file, for answers that the web engine reads piece by piece on the
// main thread. The disk is read on worker threads in blocks of 1 MiB, one block ahead of the reader, and
// the reader gets no more than kRangeInFlight bytes beyond what it has confirmed as taken: the engine reads
// a stream as fast as it is answered and forwards every piece to the page process at once, so without the
// confirmations the program would hold whatever the page process has not taken yet.
#include <gio/gio.h>

#include <functional>

namespace orvell {

// At most this much of the file is read ahead of the engine (the block handed out and the one after it)...
inline constexpr gsize kRangeReadAhead = 2u << 20;
// ...and at most this much handed to the engine before the reader confirmed it: together the window a
// request holds in the program.
inline constexpr gsize kRangeInFlight = 2u << 20;
// A confirmation is asked for after this much was handed out.
inline constexpr gsize kRangeConfirmEvery = 256u << 10;

// Asks whether everything handed out so far has been taken; calls `taken(true)` once it has, or
// `taken(false)` when it never will be (the reader is gone). Called on the main thread; the answer comes
// there too, later.
using RangeConfirm = std::function<void(std::function<void(bool taken)> taken)>;

// Takes `fd` (closed when the stream goes away). Reads end early, without an error, where the file ends.
// Without `confirm` the reader is taken to have everything at once (no pacing). A read the engine
// cancels ends at once, with G_IO_ERROR_CANCELLED, and the stream lets go of what it had read.
GInputStream* newRangeStream(int fd, guint64 offset, guint64 length, RangeConfirm confirm = {});

}  // namespace orvell
