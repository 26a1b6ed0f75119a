// A clock for the window tests: every wait is recorded and returns at once,
// and the local date is whatever the test sets.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "Clock.h"

class FakeClock final : public valdrin::Clock {
public:
    FakeClock() { SetDate(2026, 12, 5); }

    void Sleep(std::chrono::milliseconds duration) override {
        std::lock_guard guard(mutex_);
        sleeps_.push_back(duration.count());
    }
    std::tm LocalTime() const override {
        std::lock_guard guard(mutex_);
        return date_;
    }
    // Nothing to cut short: no wait takes any time.
    void Interrupt() override {}

    // month 1..12, day 1..31; noon, so that no time zone moves the day.
    void SetDate(int year, int month, int day) {
        std::lock_guard guard(mutex_);
        date_ = std::tm{};
        date_.tm_year = year - 1900;
        date_.tm_mon = month - 1;
        date_.tm_mday = day;
        date_.tm_hour = 12;
    }
    // The waits asked for so far, in milliseconds.
    std::vector<long long> Sleeps() const {
        std::lock_guard guard(mutex_);
        return sleeps_;
    }
    void ClearSleeps() {
        std::lock_guard guard(mutex_);
        sleeps_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::tm date_{};
    std::vector<long long> sleeps_;
};
