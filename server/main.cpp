// valdrin-service: the reference certificate service and its tools.
//   serve       --data DIR [--host 127.0.0.1] --port N [--tls [--tls-cert PEM --tls-key PEM]]
//               [--threads N]
//   provision   --data DIR --module PATH --token-label LABEL --user-pin PIN --so-pin PIN
//               --holder NAME [--account LOGIN] [--days N] [--count N]
//   account-set --data DIR --account LOGIN [--is-alert 0|1] [--success-msg TEXT]
//               [--tip-show 0|1] [--tip-msg TEXT] [--clear-services]
//               [--add-service PRJ|GOOD|START|END]...
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/Ca.h"
#include "server/HttpServer.h"
#include "server/Service.h"
#include "server/Store.h"
#include "server/Tls.h"
#ifdef VALDRIN_HAVE_KEY_STORE
#include "server/Provision.h"
#endif

namespace fs = std::filesystem;
using namespace valdrin::server;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage:\n"
                 "  valdrin-service serve --data DIR [--host 127.0.0.1] --port N\n"
                 "      [--tls [--tls-cert PEM --tls-key PEM]] [--threads N]\n"
                 "  valdrin-service provision --data DIR --module PATH --token-label LABEL\n"
                 "      --user-pin PIN --so-pin PIN --holder NAME [--account LOGIN]\n"
                 "      [--days N] [--count N]\n"
                 "  valdrin-service account-set --data DIR --account LOGIN [--is-alert 0|1]\n"
                 "      [--success-msg TEXT] [--tip-show 0|1] [--tip-msg TEXT]\n"
                 "      [--clear-services] [--add-service PRJ|GOOD|START|END]...\n");
    return 2;
}

// --name value pairs; repeated names keep every value. Flags without a value
// are listed in `flags`.
struct Args {
    std::multimap<std::string, std::string> values;
    bool ok = true;
    std::optional<std::string> Get(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

Args Parse(int argc, char** argv, int first, const std::vector<std::string>& flags) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "unexpected argument: %s\n", arg.c_str());
            a.ok = false;
            continue;
        }
        std::string name = arg.substr(2);
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            a.values.emplace(name, "1");
        } else if (i + 1 < argc) {
            a.values.emplace(name, argv[++i]);
        } else {
            std::fprintf(stderr, "missing value for %s\n", arg.c_str());
            a.ok = false;
        }
    }
    return a;
}

std::optional<int> ToInt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        size_t used = 0;
        int v = std::stoi(*text, &used);
        if (used == text->size()) return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("not a number: " + *text);
}

// Every connection is a descriptor: a service that sits at the usual soft
// limit of 1024 would refuse clients long before its own connection limit.
void RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Serve(const Args& args) {
    auto data = args.Get("data");
    auto port = ToInt(args.Get("port"));
    if (!data || !port || *port < 0 || *port > 65535) return Usage();
    const std::string host = args.Get("host").value_or("127.0.0.1");

    // Signals go to one thread that stops the server; every other thread
    // (created below, so they inherit the mask) never sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();

    auto tlsCert = args.Get("tls-cert"), tlsKey = args.Get("tls-key");
    const bool tls = args.Get("tls").has_value();
    if (tlsCert.has_value() != tlsKey.has_value() || (tlsCert && !tls)) return Usage();

    fs::create_directories(*data);
    // The store first: whether it holds issued certificates decides whether a
    // damaged CA may be made anew.
    Store store(fs::path(*data) / "valdrin.db");
    Ca ca(*data, [&] { return store.AnyCertIssued(); });
    Service service(store, ca);
    std::optional<TlsFiles> tlsFiles;
    if (tlsCert) {
        tlsFiles = TlsFiles{*tlsCert, *tlsKey};
    } else if (tls) {
        // A new certificate at every start: it always matches the CA of this
        // data folder, and clients only need DIR/ca.pem.
        tlsFiles = WriteTlsServerFiles(ca, *data);
        std::fprintf(stderr, "TLS certificate %s for %s; clients verify it with %s\n",
                     tlsFiles->certificate.c_str(), kLoopbackNames,
                     (fs::path(*data) / "ca.pem").c_str());
    }
    HttpLimits limits;
    if (auto threads = ToInt(args.Get("threads"))) {
        if (*threads < 1 || *threads > 64) return Usage();
        limits.threads = static_cast<unsigned>(*threads);
    }
    HttpServer http(service, stderr, tlsFiles, limits);
    const int bound = http.Bind(host, *port);

    std::atomic<bool> finished{false};
    std::thread signals([&] {
        int sig = 0;
        sigwait(&set, &sig);
        if (finished) return;
        std::fprintf(stderr, "signal %d: stopping\n", sig);
        // Run stops accepting, lets answers under way leave (1 s at most),
        // closes every connection and returns; the database closes after it.
        http.Stop();
    });

    std::printf("listening on %s:%d\n", host.c_str(), bound);
    std::fflush(stdout);
    const bool ok = http.Run();
    finished = true;
    // Wake the signal thread if it is still waiting (the server stopped by itself).
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    std::fprintf(stderr, "stopped\n");
    return ok ? 0 : 1;
}

#ifdef VALDRIN_HAVE_KEY_STORE
int ProvisionCommand(const Args& args) {
    ProvisionOptions o;
    auto data = args.Get("data");
    auto label = args.Get("token-label"), user = args.Get("user-pin"), so = args.Get("so-pin"),
         holder = args.Get("holder");
    if (!data || !label || !user || !so || !holder) return Usage();
    o.module = args.Get("module").value_or("");
    o.tokenLabel = *label;
    o.userPin = *user;
    o.soPin = *so;
    o.holder = *holder;
    o.account = args.Get("account").value_or("");
    o.days = ToInt(args.Get("days")).value_or(365);
    o.count = ToInt(args.Get("count")).value_or(1);
    fs::create_directories(*data);
    Store store(fs::path(*data) / "valdrin.db");
    Ca ca(*data, [&] { return store.AnyCertIssued(); });
    for (const auto& serial : Provision(store, ca, o)) std::printf("%s\n", serial.c_str());
    return 0;
}
#endif

int AccountSet(const Args& args) {
    auto data = args.Get("data");
    auto login = args.Get("account");
    if (!data || !login) return Usage();
    Store store(fs::path(*data) / "valdrin.db");
    auto account = store.FindAccountByLogin(*login);
    if (!account) {
        std::fprintf(stderr, "no account %s\n", login->c_str());
        return 1;
    }
    store.UpdateAccountExtras(*login, ToInt(args.Get("is-alert")), args.Get("success-msg"),
                              ToInt(args.Get("tip-show")), args.Get("tip-msg"));
    if (args.Get("clear-services")) store.ClearServices(account->id);
    auto range = args.values.equal_range("add-service");
    for (auto it = range.first; it != range.second; ++it) {
        std::vector<std::string> parts;
        size_t pos = 0;
        for (;;) {
            size_t bar = it->second.find('|', pos);
            parts.push_back(it->second.substr(pos, bar - pos));
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
        if (parts.size() != 4) {
            std::fprintf(stderr, "--add-service wants PRJ|GOOD|START|END\n");
            return 2;
        }
        store.AddService(account->id, {parts[0], parts[1], parts[2], parts[3]});
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    // The data folder holds the CA's private key and the tokens' SO PINs:
    // every file the tools create there is the owner's alone.
    ::umask(077);
    const std::string command = argv[1];
    try {
        Args args = Parse(argc, argv, 2, {"clear-services", "tls"});
        if (!args.ok) return Usage();
        if (command == "serve") return Serve(args);
        if (command == "account-set") return AccountSet(args);
#ifdef VALDRIN_HAVE_KEY_STORE
        if (command == "provision") return ProvisionCommand(args);
#else
        if (command == "provision") {
            std::fprintf(stderr, "built without the key store library: no provisioning\n");
            return 1;
        }
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "valdrin-service %s: %s\n", command.c_str(), e.what());
        return 1;
    }
    return Usage();
}
