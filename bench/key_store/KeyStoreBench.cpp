// Listing a token's certificates: the key store (CSP_GetMyCertList) beside
// the module's peer tool on the same token, for 100, 250 and 500 certificates
// on SoftHSM (through p11-kit's proxy, beside OpenSC's `pkcs11-tool
// --list-objects --type cert`) and 100 and 500 on NSS's softoken (the module
// named with its init string, beside `certutil -L`):
//  - warm: the module loaded, the certificates already read once (5 runs,
//    the summary uses the median);
//  - process: a fresh process that lists once (valdrin_key_store_list), as
//    the application does at start-up, against the peer tool's whole process,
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
#include "NssToken.h"
#include "SoftHsm.h"

namespace {

const char* kPin = "739258";
enum Module { kSoftHsm = 0, kNss = 1 };
const char* const kModuleNames[] = {"SoftHSM", "NSS"};
// (module, certificate count) of every store the benchmarks list.
const std::pair<int, int> kCases[] = {
    {kSoftHsm, 100}, {kSoftHsm, 250}, {kSoftHsm, 500}, {kNss, 100}, {kNss, 500}};

struct Store {
    std::unique_ptr<testsupport::SoftHsm> hsm;
    std::unique_ptr<testsupport::NssToken> nss;
    std::string label;
};
std::map<std::pair<int, int>, Store>& Stores() {
    static std::map<std::pair<int, int>, Store> stores;
    return stores;
}

// Adds the certificates to an NSS database with certutil, one at a time.
bool AddToNss(const testsupport::NssToken& nss, const std::vector<X509*>& certs) {
    const std::string pemFile = (nss.Dir() / "add.pem").string();
    for (size_t k = 0; k < certs.size(); ++k) {
        FILE* f = std::fopen(pemFile.c_str(), "w");
        if (!f) return false;
        const std::string pem = testsupport::Pem(certs[k]);
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
        if (testsupport::RunProgram({"certutil", "-A", "-d", "sql:" + (nss.Dir() / "db").string(),
                                     "-n", "holder" + std::to_string(k), "-t", ",,", "-a", "-i",
                                     pemFile}) != 0)
            return false;
    }
    return true;
}

// One private SoftHSM folder or NSS database per case, so a listing sees
// exactly n certificates. Made before the key store loads any module.
bool Prepare() {
    testsupport::TestCa ca("Valdrin RUVA Root CA", "RUVA");
    testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
    for (auto [module, n] : kCases) {
        Store& s = Stores()[{module, n}];
        std::vector<testsupport::X509Ptr> certs;
        std::vector<X509*> raw;
        for (int k = 0; k < n; ++k) {
            certs.push_back(ca.Issue(key.get(), "CN=Holder " + std::to_string(k) + ",O=Holders",
                                     1000 + k, "critical,digitalSignature,nonRepudiation"));
            raw.push_back(certs.back().get());
        }
        if (module == kNss) {
            s.nss = std::make_unique<testsupport::NssToken>(kPin);
            s.label = testsupport::kNssUserToken;
            if (!s.nss->Ok() || !AddToNss(*s.nss, raw)) return false;
            continue;
        }
        s.hsm = std::make_unique<testsupport::SoftHsm>();
        s.label = "bench" + std::to_string(n);
        if (!s.hsm->InitToken(s.label, "so-bench-1", kPin)) return false;
        if (!testsupport::StoreCertificates(testsupport::kSoftHsmModule, s.label, kPin, raw))
            return false;
    }
    return true;
}

std::pair<int, int> CaseOf(const benchmark::State& state) {
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
}

// The module path and init string the key store and the bare listing use.
std::pair<std::string, std::string> Use(std::pair<int, int> c) {
    Store& s = Stores()[c];
    if (c.first == kNss) {
        CSP_SetModuleEx(testsupport::kNssModule, s.nss->InitString().c_str());
        return {testsupport::kNssModule, s.nss->InitString()};
    }
    setenv("SOFTHSM2_CONF", s.hsm->ConfigFile().c_str(), 1);
    CSP_SetModule(nullptr);  // SoftHSM reads the folder at initialisation
    return {testsupport::P11KitProxy(), ""};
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
    const auto c = CaseOf(state);
    const int n = c.second;
    Use(c);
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
    state.SetLabel(kModuleNames[c.first]);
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
// initialising it, reading every certificate, exiting), in turn with the
// peer tool and the bare listing. Time: the key store's process; counters:
// the three medians.
void BM_ListProcess(benchmark::State& state) {
    const auto c = CaseOf(state);
    const int n = c.second;
    const Store& s = Stores()[c];
    auto [module, init] = Use(c);
    CSP_SetModule(nullptr);  // this process holds no module while the children run
    std::vector<std::string> keyStore = {VALDRIN_KEY_STORE_LIST, "RUVA", std::to_string(n)};
    std::vector<std::string> tool;
    if (c.first == kNss) {
        keyStore.insert(keyStore.end(), {module, init});
        tool = {"certutil", "-L", "-d", "sql:" + (s.nss->Dir() / "db").string()};
    } else {
        tool = {"pkcs11-tool", "--module",       module,   "--token-label",
                s.label,       "--list-objects", "--type", "cert"};
    }
    if (!RunQuietly(keyStore)) {
        state.SkipWithError("valdrin_key_store_list did not list every certificate");
        return;
    }
    if (!RunQuietly(tool)) {
        state.SkipWithError("the peer tool failed");
        return;
    }
    const std::vector<std::string> bare = {VALDRIN_P11_BARE_LIST, module, std::to_string(n), init};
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
    state.SetLabel(kModuleNames[c.first]);
    state.counters["keystore_ms"] = Median(keyStoreMs);
    state.counters["pkcs11tool_ms"] = Median(toolMs);
    state.counters["bare_ms"] = Median(bareMs);
}

void Cases(benchmark::internal::Benchmark* b) {
    for (auto [module, n] : kCases) b->Args({module, n});
}

BENCHMARK(BM_KeyStoreList)
    ->Apply(Cases)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListProcess)
    ->Apply(Cases)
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
    std::printf("\nmedians in ms; tool: pkcs11-tool (SoftHSM) or certutil -L (NSS)\n");
    std::printf("%8s %6s %8s %8s %9s %9s %9s %17s\n", "module", "certs", "warm", "us/cert",
                "process", "tool", "bare", "process / bare");
    for (auto [module, n] : kCases) {
        const std::string args = std::to_string(module) + "/" + std::to_string(n);
        auto w = reporter.warm.find(args);
        auto p = reporter.process.find(args);
        if (w == reporter.warm.end() || p == reporter.process.end()) continue;
        auto [process, tool, bare] = p->second;
        std::printf("%8s %6d %8.2f %8.1f %9.2f %9.2f %9.2f %16.2fx\n", kModuleNames[module], n,
                    w->second, w->second * 1000.0 / n, process, tool, bare, process / bare);
    }
    std::printf(
        "bare: the same listing with raw PKCS#11 calls only, the floor for any "
        "client\n");
    CSP_SetModule(nullptr);
    Stores().clear();
    benchmark::Shutdown();
    return 0;
}
