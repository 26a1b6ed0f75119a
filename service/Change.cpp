// The certificate change: the service's permission for the selected
// certificate; the rest runs on the renewal's request and install steps,
// switched by ChangeMode.
#include <ServiceClient.h>

#include "HttpCallback.h"
#include "OperationHost.h"

void OperationHost::StartChange() {
    if (SelectedSerial.empty()) {
        AppendStatusLine(L"请选择签名证书!", Append);
        return;
    }
    ChangeMode = 1;
    SetControlsEnabled(false);
    AppendStatusLine(L"正在获取证书变更权限,请稍候...", Append);
    RequestSent(MXN_GetChangePermition(SelectedSerial.c_str(), Callback));
}
