// Fake service client: MXN_ functions and the CHttpCurlHost base. Requests are
// recorded; each gets its scripted outcome (or is held until the test delivers
// one), and outcomes reach the host on the fake's own delivery thread, one at a
// time, as the real client's background thread delivers them.
#pragma once

#include <ServiceClient.h>

#include <chrono>
#include <string>
#include <vector>

#include "CallLog.h"

namespace fakes {

struct Outcome {
    enum Kind { Response, Timeout, NetworkError };
    Kind kind = Response;
    std::string text;  // answer (UTF-8) or error text
    int error = 0;     // error number of a NetworkError, value of a Timeout

    static Outcome Answer(std::string json) { return {Response, std::move(json), 0}; }
    static Outcome TimedOut() { return {Timeout, {}, 0}; }
    static Outcome Failed(int error, std::string text) {
        return {NetworkError, std::move(text), error};
    }
};

struct Request {
    int code;                       // operation code 1..9
    std::string function;           // e.g. "MXN_GetCertInfo"
    std::vector<std::string> args;  // UTF-8 (wide arguments converted)
    CHttpCurlHost* host;
};

class FakeServiceClient {
public:
    // The next request with operation code `code` gets `outcome`; several
    // queued outcomes are used in order. A request with nothing queued stays
    // pending until Deliver().
    static void Queue(int code, Outcome outcome);
    // Refuses one request with operation code `code`, in its turn among the
    // outcomes queued for that code: the call is recorded and returns
    // `result` (negative, as the real client's refusals), and no outcome
    // follows.
    static void RefuseNext(int code, int result);
    // Answers the oldest pending request with that code; false when none.
    static bool Deliver(int code, Outcome outcome);
    // Hands `outcome` to `host` on the delivery thread as the outcome of a
    // request with code `code`, whether or not one was made (codes outside
    // 1..9 included).
    static void Post(CHttpCurlHost* host, int code, Outcome outcome);
    static std::vector<Request> Requests();
    static size_t PendingCount();
    // Waits until `count` requests with that code have been made.
    static bool WaitForRequests(int code, size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until every scheduled outcome has been delivered and returned.
    static bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    static std::wstring ServerHost();
    static int RequestTimeout();
    static CallLog& Log();
    // Drops queued and pending outcomes and the records.
    static void Reset();
};

}  // namespace fakes
