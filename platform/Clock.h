// The clock the operations wait on and read the local date from. Tests
// replace it, so that a retry's waits of several seconds take none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace valdrin {

class Clock {
public:
    virtual ~Clock() = default;
    // Blocks the calling thread for `duration`, or less once Interrupt() has
    // been called.
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
    // The local calendar date and time.
    virtual std::tm LocalTime() const = 0;
    // Ends every running and later Sleep at once: a window going away must
    // not be held up by a retry that waits.
    virtual void Interrupt() = 0;
};

// The real clock: a timed wait and localtime_r.
class SystemClock final : public Clock {
public:
    void Sleep(std::chrono::milliseconds duration) override;
    std::tm LocalTime() const override;
    void Interrupt() override;

private:
    std::mutex mutex_;
    std::condition_variable interrupted_;
    bool interrupt_ = false;
};

}  // namespace valdrin
