// The program's code on a thread that its owner ends with pthread_cancel, as JACK ends its own: the code
// runs to its end, and the thread ends afterwards, never with the process.
#include "platform/jack/jack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

struct CancelledRun {
    int type = PTHREAD_CANCEL_ASYNCHRONOUS;
    int pipe[2] = {-1, -1};  // the deferred case's body waits in read() on it: a cancellation point
    std::atomic<bool> started{false}, release{false}, done{false}, after{false};
};

void* thread(void* data) {
    auto* run = static_cast<CancelledRun*>(data);
    pthread_setcanceltype(run->type, nullptr);
    orvell::onJackThread([run] {
        run->started = true;
        if (run->type == PTHREAD_CANCEL_ASYNCHRONOUS) {
            while (!run->release) {
            }
        } else {
            char c;
            while (::read(run->pipe[0], &c, 1) < 0) {
            }
        }
        run->done = true;
        throw std::runtime_error("a throw stays inside");
    });
    pthread_testcancel();
    run->after = true;  // not reached: the cancel acts once the body is over
    return nullptr;
}

TEST(JackThread, ACancelThatComesWhileTheProgramsCodeRunsActsOnlyAfterIt) {
    for (int type : {PTHREAD_CANCEL_ASYNCHRONOUS, PTHREAD_CANCEL_DEFERRED}) {
        SCOPED_TRACE(type == PTHREAD_CANCEL_ASYNCHRONOUS ? "asynchronous" : "deferred");
        CancelledRun run;
        run.type = type;
        ASSERT_EQ(::pipe(run.pipe), 0);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, thread, &run), 0);
        while (!run.started) std::this_thread::yield();
        ASSERT_EQ(pthread_cancel(t), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(run.done);
        run.release = true;
        ASSERT_EQ(::write(run.pipe[1], "x", 1), 1);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(t, &result), 0);
        EXPECT_TRUE(run.done);
        // The thread ended by its cancel, right after the body (glibc gives an asynchronous cancel that
        // acts as cancellation is given back no PTHREAD_CANCELED result, so the mark is what tells).
        EXPECT_FALSE(run.after);
        if (type == PTHREAD_CANCEL_DEFERRED) {
            EXPECT_EQ(result, PTHREAD_CANCELED);
        }
        ::close(run.pipe[0]);
        ::close(run.pipe[1]);
    }
}

}  // namespace
