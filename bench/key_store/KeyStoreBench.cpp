// Listing a token's certificates: the key store (CSP_GetMyCertList) beside
// OpenSC's `pkcs11-tool --list-objects --type cert` on the same SoftHSM token,
// both through p11-kit's proxy module, for 100, 250 and 500 certificates.
// Prints the ratio and the cost per certificate at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KeyStore.h"
#include "SoftHsm.h"

namespace {

const char* kPin = "739258";
const int kSizes[] = {100, 250, 500};

struct Store {
    std::unique_ptr<testsupport::SoftHsm> hsm;
    std::string label;
};
std::map<int, Store>& Stores() {
    static std::map<int, Store> stores;
    return stores;
}

// One private SoftHSM folder per size, so a listing sees exactly n
// certificates. Made before the key store loads any module.
bool Prepare() {
    testsupport::TestCa ca("Valdrin RUVA Root CA", "RUVA");
    testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
    for (int n : kSizes) {
        Store& s = Stores()[n];
        s.hsm = std::make_unique<testsupport::SoftHsm>();
        s.label = "bench" + std::to_string(n);
        if (!s.hsm->InitToken(s.label, "so-bench-1", kPin)) return false;
        std::vector<testsupport::X509Ptr> certs;
        std::vector<X509*> raw;
        for (int k = 0; k < n; ++k) {
            certs.push_back(ca.Issue(key.get(), "CN=Holder " + std::to_string(k) + ",O=Holders",
                                     1000 + k, "critical,digitalSignature,nonRepudiation"));
            raw.push_back(certs.back().get());
        }
        if (!testsupport::StoreCertificates(testsupport::kSoftHsmModule, s.label, kPin, raw))
            return false;
    }
    return true;
}

void Use(int n) {
    setenv("SOFTHSM2_CONF", Stores()[n].hsm->ConfigFile().c_str(), 1);
    CSP_SetModule(nullptr);  // SoftHSM reads the folder at initialisation
}

int CountItems(const wchar_t* list) {
    if (!*list) return 0;
    int items = 1;
    for (const wchar_t* p = list; (p = wcsstr(p, L"&&&")); p += 3) ++items;
    return items;
}

void BM_KeyStoreList(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Use(n);
    std::vector<wchar_t> buf(1 << 20);
    if (CSP_GetMyCertList(L"RUVA", buf.data(), static_cast<int>(buf.size())) == 0 ||
        CountItems(buf.data()) != n) {
        state.SkipWithError("key store did not list every certificate");
        return;
    }
    for (auto _ : state) {
        int r = CSP_GetMyCertList(L"RUVA", buf.data(), static_cast<int>(buf.size()));
        benchmark::DoNotOptimize(r);
    }
    state.counters["certs"] = n;
}

// Every listing from a cold start: module loaded and initialised, every
// certificate value read, as in the first listing of a process.
void BM_KeyStoreListCold(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Use(n);
    std::vector<wchar_t> buf(1 << 20);
    for (auto _ : state) {
        CSP_SetModule(nullptr);
        int r = CSP_GetMyCertList(L"RUVA", buf.data(), static_cast<int>(buf.size()));
        if (r != n) {
            state.SkipWithError("key store did not list every certificate");
            return;
        }
    }
    state.counters["certs"] = n;
}

void BM_Pkcs11ToolList(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Use(n);
    CSP_SetModule(nullptr);
    const std::string label = Stores()[n].label;
    auto run = [&]() {
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("pkcs11-tool", "pkcs11-tool", "--module", testsupport::P11KitProxy(),
                   "--token-label", label.c_str(), "--list-objects", "--type", "cert",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (!run()) {
        state.SkipWithError("pkcs11-tool failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(run());
    state.counters["certs"] = n;
}

BENCHMARK(BM_KeyStoreList)->Arg(100)->Arg(250)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyStoreListCold)->Arg(100)->Arg(250)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pkcs11ToolList)->Arg(100)->Arg(250)->Arg(500)->Unit(benchmark::kMillisecond);

// Keeps the mean real time of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;  // in the unit of the run (ms)
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!Prepare()) {
        std::fprintf(stderr, "could not prepare the SoftHSM tokens\n");
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%6s %14s %16s %8s %18s %14s %11s\n", "certs", "key store ms", "pkcs11-tool ms",
                "ratio", "key store us/cert", "cold start ms", "cold ratio");
    for (int n : kSizes) {
        std::string arg = "/" + std::to_string(n);
        auto ks = reporter.times.find("BM_KeyStoreList" + arg);
        auto tool = reporter.times.find("BM_Pkcs11ToolList" + arg);
        auto cold = reporter.times.find("BM_KeyStoreListCold" + arg);
        if (ks == reporter.times.end() || tool == reporter.times.end() ||
            cold == reporter.times.end())
            continue;
        std::printf("%6d %14.2f %16.2f %7.1fx %18.1f %14.2f %10.1fx\n", n, ks->second, tool->second,
                    tool->second / ks->second, ks->second * 1000.0 / n, cold->second,
                    tool->second / cold->second);
    }
    CSP_SetModule(nullptr);
    Stores().clear();
    benchmark::Shutdown();
    return 0;
}
