// The library's engine: one background thread that runs every transfer on a
// libcurl multi handle and delivers every outcome to its host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CHttpCurlHost;

namespace valdrin::service_client {

inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
inline constexpr int32_t kDefaultTimeoutMs = 30000;
inline constexpr long kMaxHostConnections = 4;

// Results of SubmitRequest (and so of the MXN_ request functions). Only
// kQueued promises an outcome.
enum SubmitResult : int {
    kQueued = 0,
    kNoHost = -1,             // host is null
    kHostNotRegistered = -2,  // host was detached (or never constructed)
    kShutDown = -3,           // the process is exiting
    kStartFailed = -4,        // libcurl or the thread could not be started
    kInternalError = -5,      // out of memory while building the request
};

void SetBaseAddress(std::string utf8);
// CA file against which later https requests verify the service; empty: the
// system's trust store.
void SetCaFile(std::string utf8Path);
void SetRequestTimeout(int32_t milliseconds);
// POSTs `body` to <base>/api/<name>; the outcome goes to `host` with `code`.
int SubmitRequest(CHttpCurlHost* host, int32_t code, std::string_view name, std::string body);

// Empties the cookie jar before the next request starts.
void ResetSession();

void RegisterHost(CHttpCurlHost* host);
void UnregisterHost(CHttpCurlHost* host);

}  // namespace valdrin::service_client
