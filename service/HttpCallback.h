// The one callback object of the main window: the service client library
// hands every outcome of every request to it, and it hands them on to the
// window's operations.
#pragma once

#include <ServiceClient.h>

class OperationHost;

// Final: the owner deletes it as this type (the base has no virtual destructor).
class CHttpCallback final : public CHttpCurlHost {
public:
    // `owner` may be null: every outcome is then ignored.
    explicit CHttpCallback(OperationHost* owner);
    ~CHttpCallback();

    OperationHost* Owner() const { return owner_; }

    void OnNotify(int32_t value) override;
    void OnProgress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) override;
    void OnTimeout(int32_t value, int32_t operationCode) override;
    void OnNetworkError(int32_t error, const char* text, int32_t operationCode) override;
    void OnResponse(const char* text, int32_t operationCode) override;

private:
    OperationHost* const owner_;
};
