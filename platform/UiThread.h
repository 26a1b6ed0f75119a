// Runs a change on the thread that owns a window and waits for it, the way a
// window message sent from a worker thread is carried out by the window's
// thread while the sender waits.
#pragma once

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace valdrin {

class UiThreadInvoker : public QObject {
    Q_OBJECT
public:
    // Lives on the thread that creates it; that thread must run an event loop
    // for calls from other threads to be carried out.
    explicit UiThreadInvoker(QObject* parent = nullptr);
    ~UiThreadInvoker() override;

    // On the owning thread runs `change` at once. From any other thread queues
    // it to the owning thread and blocks until it has run. Returns false, without
    // running it, once Shutdown() has been called; a caller blocked at that
    // moment is released with false as well, so a worker never hangs on a window
    // that is going away.
    bool Run(const std::function<void()>& change);

    // Called by the owning thread when the window closes for good.
    void Shutdown();
    bool IsShutDown() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool shutDown = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace valdrin
