// Renewal and change: the certificate request made on the key after the
// service's grant.
#include "OperationHost.h"

void OperationHost::RequestNewCertificate() {
    // The request on the key is not available in this version: the grant is
    // not used, and the user is told so instead of waiting.
    EndWithLine(L"本版本暂不支持生成证书请求,操作已停止!", AlertMode);
}
