// Listing a token's certificates: the key store (CSP_GetMyCertList) beside
// OpenSC's `pkcs11-tool --list-objects --type cert` on the same SoftHSM token,
// both through p11-kit's proxy module, for 100, 250 and 500 certificates:
//  - warm: the module loaded, the certificates already read once (5 runs,
//    the summary uses the median);
//  - process: a fresh process that lists once (valdrin_key_store_list), as
//    the application does at start-up, against pkcs11-tool's whole process,
//    and against the bare minimum of PKCS#11 calls (valdrin_p11_bare_list:
//    the module's own cost, the floor for any client); the three run in turn
//    so that all see the same machine load, and the summary uses the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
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

// A program run to its end, its output discarded; whether it exited with 0.
bool RunQuietly(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// Wall time of a program run to its end; negative when it failed.
double TimedRun(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    bool ok = RunQuietly(args);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1.0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A fresh process per listing (loading the library and the module,
// initialising it, reading every certificate, exiting), in turn with
// pkcs11-tool and the bare listing. Time: the key store's process; counters:
// the three medians.
void BM_ListProcess(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    Use(n);  // and this process holds no module while the children run
    const std::vector<std::string> keyStore = {VALDRIN_KEY_STORE_LIST, "RUVA", std::to_string(n)};
    const std::vector<std::string> tool = {"pkcs11-tool",
                                           "--module",
                                           testsupport::P11KitProxy(),
                                           "--token-label",
                                           Stores()[n].label,
                                           "--list-objects",
                                           "--type",
                                           "cert"};
    if (!RunQuietly(keyStore)) {
        state.SkipWithError("valdrin_key_store_list did not list every certificate");
        return;
    }
    if (!RunQuietly(tool)) {
        state.SkipWithError("pkcs11-tool failed");
        return;
    }
    const std::vector<std::string> bare = {VALDRIN_P11_BARE_LIST, testsupport::P11KitProxy(),
                                           std::to_string(n)};
    if (!RunQuietly(bare)) {
        state.SkipWithError("valdrin_p11_bare_list did not read every certificate");
        return;
    }
    std::vector<double> keyStoreMs, toolMs, bareMs;
    for (auto _ : state) {
        double k = TimedRun(keyStore), t = TimedRun(tool), b = TimedRun(bare);
        if (k < 0 || t < 0 || b < 0) {
            state.SkipWithError("a listing failed");
            break;
        }
        state.SetIterationTime(k / 1000.0);
        keyStoreMs.push_back(k);
        toolMs.push_back(t);
        bareMs.push_back(b);
    }
    state.counters["certs"] = n;
    state.counters["keystore_ms"] = Median(keyStoreMs);
    state.counters["pkcs11tool_ms"] = Median(toolMs);
    state.counters["bare_ms"] = Median(bareMs);
}

BENCHMARK(BM_KeyStoreList)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListProcess)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(21);

// Keeps, by certificate count, the warm median and the process medians.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string& name = r.run_name.function_name;
            if (name == "BM_KeyStoreList" && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median")
                warm[r.run_name.args] = r.GetAdjustedRealTime();
            if (name == "BM_ListProcess" && r.run_type == Run::RT_Iteration)
                process[r.run_name.args] = {r.counters.at("keystore_ms"),
                                            r.counters.at("pkcs11tool_ms"),
                                            r.counters.at("bare_ms")};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> warm;                                 // ms
    std::map<std::string, std::tuple<double, double, double>> process;  // key store, tool, bare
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
    std::printf("\nmedians in ms; ratio: pkcs11-tool process / key store\n");
    std::printf("%6s %8s %8s %11s %9s %12s %9s %14s %13s\n", "certs", "warm", "us/cert",
                "warm ratio", "process", "pkcs11-tool", "bare", "process ratio", "bare ratio");
    for (int n : kSizes) {
        auto w = reporter.warm.find(std::to_string(n));
        auto p = reporter.process.find(std::to_string(n));
        if (w == reporter.warm.end() || p == reporter.process.end()) continue;
        auto [process, tool, bare] = p->second;
        std::printf("%6d %8.2f %8.1f %10.1fx %9.2f %12.2f %9.2f %13.1fx %12.1fx\n", n, w->second,
                    w->second * 1000.0 / n, tool / w->second, process, tool, bare, tool / process,
                    tool / bare);
    }
    std::printf(
        "bare: the same listing with raw PKCS#11 calls only, the floor for any "
        "client\n");
    CSP_SetModule(nullptr);
    Stores().clear();
    benchmark::Shutdown();
    return 0;
}
