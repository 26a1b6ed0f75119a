#include "HttpCallback.h"

CHttpCallback::CHttpCallback(CValdrinDlg* owner) : owner_(owner) {}

CHttpCallback::~CHttpCallback() {
    // No outcome may reach this object (or its owner) once it is going away.
    DetachFromClient();
}

void CHttpCallback::OnNotify(int32_t) {}

void CHttpCallback::OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) {}

// Routing of time-outs, transport errors and answers to the operations is
// added together with the operations themselves; until then every outcome is
// dropped, as it is for an object without owner.
void CHttpCallback::OnTimeout(int32_t, int32_t) {
    if (!owner_) return;
}

void CHttpCallback::OnNetworkError(int32_t, const char*, int32_t) {
    if (!owner_) return;
}

void CHttpCallback::OnResponse(const char*, int32_t) {
    if (!owner_) return;
}
