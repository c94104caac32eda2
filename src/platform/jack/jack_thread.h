#pragma once
// The program's code on JACK's own threads.
//
// JACK ends its threads with pthread_cancel, and with asynchronous cancellation on its notification thread:
// a client that closes (the program's own at exit, or a client whose server ended, closed so that a new one
// can start) cancels that thread wherever it stands, also inside one of the program's callbacks while the
// closing makes ports and clients leave. Unwound there, a catch-all of the program's swallows the unwinding
// and glibc ends the whole process ("FATAL: exception not rethrown"); a noexcept frame ends it through
// std::terminate. So every callback JACK calls runs through `onJackThread`: cancellation is held off while
// the program's code runs, and given back as the very last step, where a cancel that came meanwhile acts
// and unwinds nothing but JACK's own frames and this function's, which holds nothing.
//
// For that reason alone these callbacks are not noexcept: nothing of the program's leaves them (every
// exception is caught inside, where no cancellation can come), only JACK's own ending of its thread.
#include <pthread.h>

#include <utility>

namespace orvell {

template <class F>
void onJackThread(F&& body) {
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    try {
        std::forward<F>(body)();
    } catch (...) {  // safe here: with cancellation held off, no unwinding of JACK's can pass this way
    }
    int unused = 0;
    pthread_setcancelstate(old, &unused);  // a cancel that came meanwhile acts here
}

}  // namespace orvell
