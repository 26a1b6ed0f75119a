#include "HttpCallback.h"

#include <string>

#include "OperationHost.h"

CHttpCallback::CHttpCallback(OperationHost* owner) : owner_(owner) {}

CHttpCallback::~CHttpCallback() {
    // No outcome may reach this object (or its owner) once it is going away.
    DetachFromClient();
}

void CHttpCallback::OnNotify(int32_t) {}

void CHttpCallback::OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) {}

void CHttpCallback::OnTimeout(int32_t, int32_t operationCode) {
    if (owner_) owner_->OnServiceTimeout(operationCode);
}

void CHttpCallback::OnNetworkError(int32_t error, const char* text, int32_t operationCode) {
    if (owner_) owner_->OnServiceNetworkError(error, text ? text : "", operationCode);
}

void CHttpCallback::OnResponse(const char* text, int32_t operationCode) {
    // Copied first: the library may release the text once this returns.
    std::string answer = text ? text : "";
    if (owner_) owner_->OnServiceAnswer(answer, operationCode);
}
