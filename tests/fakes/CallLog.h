// Record of the calls made into a fake library, safe to read from the test
// while other threads call in.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

struct Call {
    std::string function;           // e.g. "CSP_GetMyCertList"
    std::vector<std::string> args;  // every argument as UTF-8 text (numbers in decimal)
};

class CallLog {
public:
    void Record(Call call) {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
        cv_.notify_all();
    }
    std::vector<Call> Calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<Call> CallsOf(const std::string& function) const {
        std::lock_guard guard(mutex_);
        std::vector<Call> out;
        for (const Call& c : calls_)
            if (c.function == function) out.push_back(c);
        return out;
    }
    size_t Count(const std::string& function) const { return CallsOf(function).size(); }
    // Waits until `function` has been called at least `count` times.
    bool WaitFor(const std::string& function, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count_if(
                       calls_.begin(), calls_.end(),
                       [&](const Call& c) { return c.function == function; })) >= count;
        });
    }
    void Clear() {
        std::lock_guard guard(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
};

}  // namespace fakes
