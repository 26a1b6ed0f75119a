/*
 * The real clock: a timed Sleep that Interrupt ends for good, and the local date read through
 * localtime_r.
 */
#include "Clock.h"

namespace valdrin {

void SystemClock::Sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The predicate makes every Sleep return at once after Interrupt, including Sleeps started
    // later, and it absorbs spurious wakeups.
    interrupted_.wait_for(lock, duration, [this] { return interrupt_; });
}

std::tm SystemClock::LocalTime() const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void SystemClock::Interrupt() {
    std::lock_guard guard(mutex_);
    interrupt_ = true;
    interrupted_.notify_all();
}

}  // namespace valdrin
