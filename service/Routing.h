// Where an answer of the certificate service goes next, by operation code and
// result: the routing table of the four request chains, as data.
#pragma once

#include <optional>

enum class Route {
    RequestNewCertificate,  // a grant: have the key make the certificate request
    StartInstall,           // issued certificates: hand the message to the install worker
    FinishUpdate,           // the service confirmed the installed certificate
    ShowCertInfo,           // the query's answer
    Unlock,                 // unlock data: decipher and unlock the key
    AppendMessage,          // any other accepted answer: show its message, end the BusyState
    Failure,                // not accepted: show the message (a failed unlock report is retried)
};

struct RouteRow {
    int code;
    int result;
    Route route;
};

// Rows are looked up in order; an accepted answer that no row names (result 0
// of codes 7, 9 and of codes outside 1 to 9) takes AppendMessage.
inline constexpr RouteRow kRoutes[] = {
    {1, 0, Route::RequestNewCertificate}, {5, 0, Route::RequestNewCertificate},
    {1, 1010, Route::StartInstall},  // already issued: the answer carries the certificates
    {5, 1010, Route::StartInstall},       {2, 0, Route::StartInstall},
    {6, 0, Route::StartInstall},          {3, 0, Route::FinishUpdate},
    {4, 0, Route::ShowCertInfo},          {8, 0, Route::Unlock},
};

constexpr Route RouteOf(int operationCode, std::optional<int> result) {
    if (!result) return Route::Failure;
    for (const RouteRow& row : kRoutes)
        if (row.code == operationCode && row.result == *result) return row.route;
    return *result == 0 ? Route::AppendMessage : Route::Failure;
}
