#include "UiThread.h"

#include <QMetaObject>
#include <QThread>

namespace valdrin {

UiThreadInvoker::UiThreadInvoker(QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {}

UiThreadInvoker::~UiThreadInvoker() {
    Shutdown();
}

bool UiThreadInvoker::Run(const std::function<void()>& change) {
    if (QThread::currentThread() == thread()) {
        if (IsShutDown()) return false;
        change();
        return true;
    }

    // A plain queued call plus our own wait instead of a blocking queued
    // connection: the wait can be cut short by Shutdown(), so a worker that
    // reports while the window closes cannot hang the process.
    struct Call {
        bool done = false;
        bool ran = false;
    };
    auto call = std::make_shared<Call>();
    auto state = state_;
    std::unique_lock lock(state->mutex);
    if (state->shutDown) return false;
    QMetaObject::invokeMethod(
        this,
        [state, call, change] {
            {
                std::lock_guard guard(state->mutex);
                if (state->shutDown) {
                    call->done = true;
                    state->cv.notify_all();
                    return;
                }
            }
            // Runs without the lock: the change may open a modal box whose
            // event loop serves further calls from other threads.
            change();
            std::lock_guard guard(state->mutex);
            call->ran = true;
            call->done = true;
            state->cv.notify_all();
        },
        Qt::QueuedConnection);
    state->cv.wait(lock, [&] { return call->done || state->shutDown; });
    return call->ran;
}

void UiThreadInvoker::Shutdown() {
    std::lock_guard guard(state_->mutex);
    state_->shutDown = true;
    state_->cv.notify_all();
}

bool UiThreadInvoker::IsShutDown() const {
    std::lock_guard guard(state_->mutex);
    return state_->shutDown;
}

}  // namespace valdrin
