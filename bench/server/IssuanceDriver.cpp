// Measures the renewal path through HTTP on loopback: grant (defer-privilege),
// request + issue (new-cert), confirm (update-cert), each step timed at the
// client, and whole renewals per second. Each renewal continues from the
// certificate the previous one issued, as a holder renewing again would.
//
//   valdrin_server_bench issue [--renewals N]      in-process service, temp data folder
//   valdrin_server_bench seed --data DIR           account + certificate for the wrk query
#include <httplib.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/Accounts.h"
#include "server/Ca.h"
#include "server/Crypto.h"
#include "server/HttpServer.h"
#include "server/Service.h"
#include "server/SoftHolder.h"
#include "server/Store.h"

namespace vs = valdrin::server;
using Clock = std::chrono::steady_clock;

namespace {

vs::SoftHolder Seed(vs::Store& store, const vs::Ca& ca, const std::string& login, bool rsa) {
    return vs::ProvisionSoftHolder(store, ca, login, "基准测试用户", "bench-token", "so-bench",
                                   rsa);
}

std::string Json1(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

struct Stats {
    std::vector<double> ms;
    void Print(const char* name) {
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
        std::printf("%-40s n=%zu  median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", name,
                    ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
    }
};

// Service time as the service logs it (from routing to the answer being
// ready), per request name: the figure the 5 ms goal is about.
void PrintServiceTimes(const std::filesystem::path& logFile) {
    std::map<std::string, Stats> byPath;
    std::ifstream in(logFile);
    std::string line;
    while (std::getline(in, line)) {
        auto post = line.find(" POST /api/");
        auto us = line.rfind(' ');
        if (post == std::string::npos || us == std::string::npos || line.back() != 's') continue;
        std::string path = line.substr(post + 6, line.find(' ', post + 6) - post - 6);
        byPath[path].ms.push_back(std::atof(line.c_str() + us + 1) / 1000.0);
    }
    for (auto& [path, stats] : byPath) {
        stats.Print(("service time " + path).c_str());
    }
}

int Issue(int renewals, bool rsa) {
    char tmpl[] = "/tmp/valdrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    int rc = 0;
    {
        vs::Ca ca(dir);
        vs::Store store(dir / "valdrin.db");
        vs::Service service(store, ca);
        std::FILE* log = std::fopen((dir / "service.log").c_str(), "w");
        vs::HttpServer http(service, log);
        const int port = http.Bind("127.0.0.1", 0);
        std::thread server([&] { http.Run(); });
        while (!http.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        vs::SoftHolder holder = Seed(store, ca, "bench", rsa);
        vs::NamePtr name = vs::NameFromDer(vs::SubjectDerFor("基准测试用户"));
        // Keys and requests are the client's work: made before the clock runs.
        std::vector<vs::PkeyPtr> keys;
        std::vector<std::string> requests;
        for (int i = 0; i < renewals; ++i) {
            keys.push_back(vs::NewSoftKey(rsa));
            requests.push_back(vs::RequestBase64(keys.back().get(), name.get()));
        }

        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        std::string cookie;
        auto post = [&](const char* path, const std::string& body, double& ms) {
            httplib::Headers h;
            if (!cookie.empty()) h.emplace("Cookie", cookie);
            auto t0 = Clock::now();
            auto r = client.Post(path, h, body, "application/json; charset=utf-8");
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            Json::Value v;
            if (!r || !Json::Reader().parse(r->body, v)) return v;
            std::string set = r->get_header_value("Set-Cookie");
            if (!set.empty()) cookie = set.substr(0, set.find(';'));
            return v;
        };

        Stats grant, issue, confirm, whole;
        std::string certB64 = vs::EncodeBase64(holder.sign.der);
        EVP_PKEY* key = holder.key.get();
        std::string proof = vs::EncodeBase64(vs::SignSha256(key, "0"));
        const auto start = Clock::now();
        for (int i = 0; i < renewals; ++i) {
            double a = 0, b = 0, c = 0;
            Json::Value defer;
            defer["cert"] = certB64;
            defer["signedText"] = "0";
            defer["signature"] = proof;
            defer["reinstallFlag"] = 0;
            Json::Value ga = post("/api/defer-privilege", Json1(defer), a);
            Json::Value req;
            req["request"] = requests[i];
            Json::Value ia = post("/api/new-cert", Json1(req), b);
            const std::string pair = ia["strResult"].asString();
            Json::Value upd;
            upd["cert"] = pair.substr(0, pair.find(','));
            Json::Value ca2 = post("/api/update-cert", Json1(upd), c);
            if (ga["retcode"].asInt() != 0 || ia["retcode"].asInt() != 0 ||
                ca2["retcode"].asInt() != 0) {
                std::fprintf(stderr, "renewal %d failed: %s / %s / %s\n", i,
                             ga.toStyledString().c_str(), ia.toStyledString().c_str(),
                             ca2.toStyledString().c_str());
                rc = 1;
                break;
            }
            grant.ms.push_back(a);
            issue.ms.push_back(b);
            confirm.ms.push_back(c);
            whole.ms.push_back(a + b + c);
            // The next renewal starts from the certificate just issued.
            certB64 = upd["cert"].asString();
            key = keys[i].get();
            proof = vs::EncodeBase64(vs::SignSha256(key, "0"));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc == 0) {
            std::printf("key type: %s, %d renewals over HTTP on 127.0.0.1 (keep-alive)\n",
                        rsa ? "RSA-2048" : "EC P-256", renewals);
            grant.Print("grant (defer-privilege)");
            issue.Print("request+issue (new-cert)");
            confirm.Print("confirm (update-cert)");
            whole.Print("whole renewal");
            std::printf("renewals per second: %.1f (including the client's own signing)\n",
                        renewals / seconds);
        }
        http.Stop();
        server.join();
        std::fclose(log);
        if (rc == 0) PrintServiceTimes(dir / "service.log");
    }
    std::filesystem::remove_all(dir);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "issue";
    try {
        if (cmd == "seed" && argc == 4 && std::string(argv[2]) == "--data") {
            std::filesystem::create_directories(argv[3]);
            vs::Ca ca(argv[3]);
            vs::Store store(std::filesystem::path(argv[3]) / "valdrin.db");
            std::printf("%s\n", Seed(store, ca, "bench-query", false).sign.serial.c_str());
            return 0;
        }
        if (cmd == "issue") {
            int renewals = 300;
            bool rsa = false;
            for (int i = 2; i < argc; ++i) {
                std::string a = argv[i];
                if (a == "--renewals" && i + 1 < argc) renewals = std::max(1, std::atoi(argv[++i]));
                if (a == "--rsa") rsa = true;
            }
            return Issue(renewals, rsa);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s issue [--renewals N] [--rsa] | seed --data DIR\n", argv[0]);
    return 2;
}
