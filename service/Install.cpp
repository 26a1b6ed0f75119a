// Installing issued certificates: the install worker, started for an answer
// that carries them, and the end of the chain once the service confirmed.
#include <exception>

#include "OperationHost.h"
#include "foundation/TextConversion.h"

void OperationHost::SetInstallWorker(InstallWorker worker) {
    std::lock_guard guard(installWorkerMutex_);
    installWorker_ = std::move(worker);
}

void OperationHost::StartInstallThread(std::wstring text) {
    InstallData = text;
    InstallWorker worker;
    {
        std::lock_guard guard(installWorkerMutex_);
        worker = installWorker_;
    }
    if (!worker) {
        // Without a worker the operation would stay busy for good.
        EndWithLine(L"本版本暂不支持安装证书,操作已停止!", AlertMode);
        return;
    }
    auto run = [this, worker = std::move(worker), data = std::move(text)] {
        // No exception may end the thread: it is reported and the BusyState ends.
        try {
            worker(*this, data);
        } catch (const std::exception& error) {
            EndWithLine(L"证书安装失败:" + Utf8ToWideString(error.what()), AlertMode);
        } catch (...) {
            EndWithLine(L"证书安装失败!", AlertMode);
        }
    };
    switch (StartWorker(std::move(run))) {
        case WorkerStart::Started:
        case WorkerStart::ShuttingDown:  // a window going away starts no more work
            return;
        case WorkerStart::Failed:
            EndWithLine(L"启动证书安装线程失败!", AlertMode);
            return;
    }
}

void OperationHost::FinishUpdate() {
    // Confirmation of an installed certificate: nothing of this version
    // installs one, so none is expected.
    EndWithLine(L"本版本暂不支持证书更新确认,操作已停止!", AlertMode);
}
