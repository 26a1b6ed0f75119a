// One certificate renewal, the tool's against the same work done by hand,
// paired run by run in one process (the order alternates):
//
//  - the tool: the main window (offscreen) with the real service client, key
//    store and USB token libraries, the reference service on 127.0.0.1 in this
//    process and a SoftHSM token the service provisioned. Timed from the click
//    on 延期 until the log's last line reports the new certificate to the
//    server. Key generation and signatures are the time spent inside SoftHSM's
//    C_GenerateKeyPair and C_Sign* (a timing module stands in front of SoftHSM,
//    registered with p11-kit in its place); the round trips are libcurl's own
//    total time of each transfer, read where the service client collects it.
//  - by hand: by_hand.sh (pkcs11-tool, openssl req with the pkcs11 engine,
//    curl) on a second SoftHSM token provisioned by the same service for
//    another account. Key generation is the time of the pkcs11-tool
//    --keypairgen command.
//
// Each renewal continues from the certificate the previous one issued, as a
// holder renewing again would. Goals are printed, never enforced.
//
//   valdrin_renewal_bench [--runs N] [--leg-timeout SECONDS] [--token-dir DIR]
//
// --token-dir: where the SoftHSM tokens live (default TMPDIR, else /tmp).
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KeyStore.h"
#include "LocalService.h"
#include "MessageBox.h"
#include "P11KitConfig.h"
#include "ServiceClient.h"
#include "SoftHsm.h"
#include "TokenTimes.h"
#include "UsbToken.h"
#include "ValdrinDlg.h"
#include "server/Ca.h"
#include "server/HttpServer.h"
#include "server/Provision.h"
#include "server/Service.h"
#include "server/Store.h"
#include "settings/Settings.h"

namespace fs = std::filesystem;
namespace vs = valdrin::server;
using Clock = std::chrono::steady_clock;

namespace {

// The CA name the window's settings file is keyed by: main writes it as CertSelect and as the
// suffix of the Hash_, Keyname_, KeyPsw_ and UKeyDLL_ entries.
constexpr char kCa[] = "RUVA";
// The purpose OID handed both to provisioning and to by_hand.sh, so both legs ask the service for
// the same kind of certificate.
constexpr char kOid[] = "1.3.6.1.5.5.7.3.2";
// Both SoftHSM tokens are initialised with these PINs; the user PIN also goes to provisioning, the
// window's settings file, by_hand.sh and every pkcs11-tool login in DropUnusedKeys.
constexpr char kSoPin[] = "so-pin-4711";
constexpr char kUserPin[] = "739258";
// The timed span ends only when the log's last line equals this text exactly; if the window's
// wording changed, no run would count as renewed.
const QString kRenewed = QStringLiteral("用户证书信息更新到服务器中心成功!");
// How long the click may take to enter the BusyState.
constexpr auto kEnterBound = std::chrono::seconds(5);

// Fractional milliseconds from any steady_clock duration, e.g. 1500 µs gives 1.5.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// ---------------------------------------------------------------------------
// Round trips: libcurl's total time of every finished transfer (from the
// transfer's start, connection included, to the answer's last byte).

struct Transfer {
    // The URL's part after "/api/", or the whole URL when it has none, or "?" when libcurl reports
    // no URL.
    std::string request;  // "defer-privilege", ...
    double ms = 0;
};

// Every read and write of g_transfers takes this lock, because the interposed curl_multi_info_read
// appends from whatever thread the service client polls libcurl on.
std::mutex g_transferMutex;
// Only ever grows during the process: a leg keeps the size before and after its renewal and slices
// between the two, so one run's transfers never mix with another's.
std::vector<Transfer> g_transfers;

// Used as a bookmark: the count at the click and the count at the final log line bound one run's
// transfers.
size_t TransferCount() {
    std::lock_guard guard(g_transferMutex);
    return g_transfers.size();
}

// A copy of the entries in [from, to), with `to` clamped to the current size; from 5 and to 3
// gives an empty vector.
std::vector<Transfer> Transfers(size_t from, size_t to) {
    std::lock_guard guard(g_transferMutex);
    to = std::min(to, g_transfers.size());
    if (from >= to) return {};
    return {g_transfers.begin() + static_cast<std::ptrdiff_t>(from),
            g_transfers.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

// The service client collects each finished transfer here; the real function
// is libcurl's, found after this executable.
extern "C" CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    using Fn = CURLMsg* (*)(CURLM*, int*);
    // Resolved once, on the first call; RTLD_NEXT finds the next definition after this executable
    // in lookup order, which is libcurl's own.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "curl_multi_info_read"));
    // Without libcurl's function the caller sees an empty queue rather than a null call.
    if (!real) {
        if (queued) *queued = 0;
        return nullptr;
    }
    // The message goes back unchanged, so the service client behaves as it would without this
    // wrapper; only finished transfers are recorded.
    CURLMsg* message = real(multi, queued);
    if (message && message->msg == CURLMSG_DONE) {
        curl_off_t us = 0;
        char* url = nullptr;
        // CURLINFO_TOTAL_TIME_T is in microseconds; the division by 1000 below gives milliseconds,
        // e.g. 2345 µs is 2.345 ms.
        curl_easy_getinfo(message->easy_handle, CURLINFO_TOTAL_TIME_T, &us);
        curl_easy_getinfo(message->easy_handle, CURLINFO_EFFECTIVE_URL, &url);
        std::string request = url ? url : "?";
        // The 5 skips "/api/" itself, so ".../api/new-cert" is recorded as "new-cert".
        const size_t api = request.find("/api/");
        if (api != std::string::npos) request = request.substr(api + 5);
        std::lock_guard guard(g_transferMutex);
        g_transfers.push_back({request, static_cast<double>(us) / 1000.0});
    }
    return message;
}

namespace {

// ---------------------------------------------------------------------------
// Token time, from the timing module in front of SoftHSM.

ValdrinBenchTokenTimesFn g_tokenTimes = nullptr;

using TokenSnapshot = std::vector<ValdrinBenchTokenCall>;

// Asks the timing module for at most 128 entries; the min keeps the vector at 128 when the module
// reports more than fit, and shrinks it when it reports fewer.
TokenSnapshot TakeTokenSnapshot() {
    TokenSnapshot calls(128);
    calls.resize(std::min(calls.size(), g_tokenTimes(calls.data(), calls.size())));
    return calls;
}

// One run's token time split three ways, from the difference of two snapshots of the timing
// module's running totals.
struct TokenSplit {
    double keygenMs = 0, signMs = 0, otherMs = 0;
    uint64_t keygens = 0, signatures = 0, otherCalls = 0;
    // Every function called, with its calls and time.
    std::map<std::string, std::pair<uint64_t, double>> byFunction;
};

// Entries are paired by index, so both snapshots must list functions in the same order; entries
// past the shorter snapshot are ignored. Because the counters are running totals, after minus
// before is the work in between, e.g. C_Sign calls going from 7 to 9 gives 2.
TokenSplit TokenBetween(const TokenSnapshot& before, const TokenSnapshot& after) {
    TokenSplit split;
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
        const std::string name = after[i].name;
        const uint64_t calls = after[i].calls - before[i].calls;
        const double ms = static_cast<double>(after[i].nanoseconds - before[i].nanoseconds) / 1e6;
        // Only functions called at least once in between get an entry.
        if (calls) split.byFunction[name] = {calls, ms};
        if (name == "C_GenerateKeyPair") {
            split.keygenMs += ms;
            split.keygens += calls;
        } else if (name.rfind("C_Sign", 0) == 0) {
            split.signMs += ms;
            if (name == "C_Sign" || name == "C_SignFinal") split.signatures += calls;
        } else {
            split.otherMs += ms;
            split.otherCalls += calls;
        }
    }
    return split;
}

// ---------------------------------------------------------------------------
// The reference service in this process, on 127.0.0.1.

using servertest::LocalService;

// The log's size before the click, used as an offset so LoggedSince reads only this run's lines; 0
// when the size cannot be read, and then the whole log is read.
std::uintmax_t LogSize(const LocalService& service) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(service.LogFile(), ec);
    return ec ? 0 : size;
}

struct LoggedRequest {
    std::string request;  // "defer-privilege", ...
    std::string outcome;  // "200 code=0"
    double ms = 0;        // the service's time, from routing to the answer
};

// The requests the service logged after `offset` bytes of its log.
std::vector<LoggedRequest> LoggedSince(const fs::path& log, std::uintmax_t offset) {
    // The stream is opened afresh each time and positioned at the offset taken before the click.
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<LoggedRequest> found;
    for (std::string line; std::getline(in, line);) {
        // A request line holds " POST /api/<name> <outcome> session=... <time>us"; 11 is the
        // length of " POST /api/", so the name begins right after it.
        const size_t post = line.find(" POST /api/");
        if (post == std::string::npos) continue;
        const size_t name = post + 11;
        const size_t nameEnd = line.find(' ', name);
        const size_t session = line.find(" session=", nameEnd);
        // The time is the last space-separated field.
        const size_t took = line.rfind(' ');
        // Lines missing either the space after the name or " session=" are skipped, not half
        // parsed.
        if (nameEnd == std::string::npos || session == std::string::npos) continue;
        LoggedRequest r;
        r.request = line.substr(name, nameEnd - name);
        r.outcome = line.substr(nameEnd + 1, session - nameEnd - 1);
        // The time is read only when the line ends in "us"; atof stops at the 'u', e.g. "1234us"
        // gives 1.234 ms.
        if (line.size() > 2 && line.compare(line.size() - 2, 2, "us") == 0)
            r.ms = std::atof(line.c_str() + took + 1) / 1000.0;
        found.push_back(r);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Certificates and tokens.

std::string Hex(const std::vector<unsigned char>& bytes) {
    // Lowercase hex, two digits per byte and high nibble first: {0x0a, 0xff} gives "0aff". main
    // uses it to write a certificate's CKA_ID in the form by_hand.sh is given.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The subject of a DER certificate as openssl req -utf8 -subj takes it.
std::string SubjectArgument(const std::string& der) {
    // d2i_X509 advances p; only the decoded certificate is used, not where p ends.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // The deleter frees the certificate on every exit, the throws included.
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    if (!cert) throw std::runtime_error("the provisioned certificate does not decode");
    const X509_NAME* name = X509_get_subject_name(cert.get());
    std::string out;
    // Entries are emitted in the certificate's order, each as "/SN=value", so a subject CN then O
    // becomes "/CN=.../O=...".
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates the buffer and returns its length; on a negative result
        // nothing was allocated, so the throw below leaks nothing.
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (n < 0) throw std::runtime_error("the subject does not convert to UTF-8");
        out += '/';
        // The short name of the attribute type, e.g. "CN" for commonName.
        out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        out += '=';
        for (int k = 0; k < n; ++k) {
            // A '/' or '\' inside a value is escaped with a backslash, so a CN of "a/b" is written
            // "a\/b" and is not read as a new attribute.
            if (utf8[k] == '/' || utf8[k] == '\\') out += '\\';
            out += static_cast<char>(utf8[k]);
        }
        OPENSSL_free(utf8);
    }
    return out;
}

// Provisions `label` (initialised on the SoftHSM of SOFTHSM2_CONF) through the
// key store; `module` empty: p11-kit's proxy. Returns the signing serial.
std::string Provision(LocalService& service, const std::string& module, const std::string& label,
                      const std::string& holder, const std::string& login) {
    vs::ProvisionOptions o;
    o.module = module;
    o.tokenLabel = label;
    o.userPin = kUserPin;
    o.soPin = kSoPin;
    o.holder = holder;
    o.account = login;
    o.purposeOid = kOid;
    // Throwing on an empty result means every caller gets a serial to look up.
    const std::vector<std::string> serials = vs::Provision(service.store(), service.ca(), o);
    if (serials.empty()) throw std::runtime_error("provisioning " + label + " issued nothing");
    return serials[0];
}

// ---------------------------------------------------------------------------
// The tool's leg.

class EnabledRecorder : public QObject {
public:
    // One entry per EnabledChange on the renew button; the first change is taken as entering the
    // busy state and the second as leaving it, so two entries mean the operation ran to its end.
    std::vector<bool> states;
    std::function<void()> changed;

protected:
    // Returning false lets every event go on to the button; the filter only watches.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            states.push_back(static_cast<QWidget*>(watched)->isEnabled());
            if (changed) changed();
        }
        return false;
    }
};

// Splits on '\n', drops the empty element left by a final newline and strips a trailing '\r':
// "a\r\nb\n" gives ["a", "b"].
QStringList LogLines(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    return lines;
}

// The answerer main installs pushes each box's text here under this lock; TakeBoxes drains it.
std::mutex g_boxMutex;
std::vector<QString> g_boxes;
// A window left open on an operation that never ended.
bool g_windowAbandoned = false;

std::vector<QString> TakeBoxes() {
    std::lock_guard guard(g_boxMutex);
    // Swapping in an empty vector under the lock means no box can arrive between reading and
    // clearing.
    return std::exchange(g_boxes, {});
}

// One tool run's figures; `listed` is the number of certificates in the window's list once it has
// shown.
struct WindowRun {
    bool ok = false;
    std::string failure;  // why the run has no figure
    bool stop = false;    // later runs would fail the same way
    double totalMs = 0;
    TokenSplit token;
    std::vector<Transfer> transfers;
    double roundTripsMs = 0;
    double serviceMs = 0;  // the service's own time of the same requests
    std::vector<QString> boxes;
    int listed = 0;
};

// Selects the listed certificate the service holds as the account's active
// signing certificate; false when none is listed.
bool SelectActiveCertificate(CValdrinDlg& dialog, vs::Store& store) {
    // Each list item ends in "||<serial>"; the text after the last "||" is looked up in the
    // service's store, and the first item that is an active signing certificate is chosen. Items
    // without "||" are skipped.
    for (int i = 0; i < dialog.CertList->count(); ++i) {
        const QString item = dialog.CertList->itemText(i);
        const qsizetype bar = item.lastIndexOf(QStringLiteral("||"));
        if (bar < 0) continue;
        const auto cert = store.FindCert(item.mid(bar + 2).toStdString());
        if (!cert || cert->state != vs::CertState::Active || cert->usage != vs::CertUsage::Signing)
            continue;
        // Reselects only when another item is current, so the window's selection handler runs only
        // on a real change.
        if (dialog.CertList->currentIndex() != i) {
            dialog.CertList->setCurrentIndex(i);
            dialog.SelectCertificate();
        }
        return true;
    }
    return false;
}

WindowRun WindowLeg(LocalService& service, const fs::path& ini, std::chrono::seconds bound) {
    WindowRun run;
    // Called before the window is built, and left-over message boxes from an earlier leg are
    // drained, so nothing from before this run is reported as this run's.
    MXN_ResetSession();
    TakeBoxes();
    auto dialog = std::make_unique<CValdrinDlg>(
        [ini](AppSettings& settings) { return LoadSettingsFrom(ini, settings); });
    dialog->show();
    // One pass of pending events after show, before the list is counted and searched.
    QCoreApplication::processEvents();
    run.listed = dialog->CertList->count();
    if (!SelectActiveCertificate(*dialog, service.store())) {
        run.failure = "the window lists no certificate the service holds as active (" +
                      std::to_string(run.listed) + " listed); log:\n" +
                      LogLines(dialog->StatusLogText()).join('\n').toStdString();
        run.stop = true;
        return run;
    }
    // Failure reports show only the log lines written after this count.
    const int linesBefore = static_cast<int>(LogLines(dialog->StatusLogText()).size());

    EnabledRecorder recorder;
    QEventLoop loop;
    bool renewed = false;
    Clock::time_point end;
    TokenSnapshot tokenAtEnd;
    size_t transfersAtEnd = 0;
    // The moment the line is in the log: the worker that writes it waits
    // until the window has inserted it.
    QObject::connect(dialog->StatusLog, &QPlainTextEdit::textChanged, &loop, [&] {
        // Only the first matching text change records the end; later changes are ignored.
        if (renewed) return;
        const QStringList lines = LogLines(dialog->StatusLog->toPlainText());
        // Earlier lines of the operation also change the text; only the final success line ends
        // the span.
        if (lines.isEmpty() || lines.last() != kRenewed) return;
        // The end time, token snapshot and transfer count are taken together, so token and
        // round-trip figures cover exactly the timed span.
        end = Clock::now();
        tokenAtEnd = TakeTokenSnapshot();
        transfersAtEnd = TransferCount();
        renewed = true;
    });
    // Two enabled changes on the button: disabled by the click, enabled again at the end.
    auto left = [&] { return recorder.states.size() >= 2; };
    recorder.changed = [&] {
        // The loop stops as soon as the button is back, not at the next timer tick.
        if (left()) loop.quit();
    };
    std::string modal;
    QTimer watch;
    // The watch runs every 20 ms, closing modal widgets and enforcing both bounds.
    watch.setInterval(20);
    Clock::time_point start;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        // A dialog nobody answers would hold the run: close it and say so.
        if (QWidget* box = QApplication::activeModalWidget()) {
            // Only the first modal widget's title and class are kept for the report; every one is
            // closed.
            if (modal.empty())
                modal =
                    box->windowTitle().toStdString() + " (" + box->metaObject()->className() + ")";
            box->close();
        }
        const auto spent = Clock::now() - start;
        // With a 60 s bound: a button that never changes stops the loop after 5 s; one that
        // changed once may hold it up to 60 s.
        if ((recorder.states.empty() && spent > kEnterBound) || spent > bound) loop.quit();
    });

    // Installed before the click, so the first change is not missed.
    dialog->RenewButton->installEventFilter(&recorder);
    // The baselines are taken right before the start time, so none of the setup is counted.
    const TokenSnapshot tokenAtStart = TakeTokenSnapshot();
    const size_t transfersAtStart = TransferCount();
    const std::uintmax_t logOffset = LogSize(service);
    start = Clock::now();
    QTest::mouseClick(dialog->RenewButton, Qt::LeftButton);
    // If the click already ran the whole operation inside its own event handling, both changes are
    // recorded and no loop is needed.
    if (!left()) {
        watch.start();
        loop.exec();
        watch.stop();
    }
    // Removed before the recorder goes out of scope with the button still alive.
    dialog->RenewButton->removeEventFilter(&recorder);

    const QStringList lines = LogLines(dialog->StatusLogText()).mid(linesBefore);
    run.boxes = TakeBoxes();
    // The failure is classified by how far the button got: no change means no operation began, one
    // change means it did not end within the bound, two changes without the line mean it ended
    // some other way. Each stops later tool runs.
    if (!renewed) {
        run.stop = true;
        if (recorder.states.empty()) {
            run.failure = "the click on 延期 started no operation within 5 s";
        } else if (!left()) {
            run.failure = "no end within " + std::to_string(bound.count()) + " s";
        } else {
            run.failure = "the renewal ended without \"" + kRenewed.toStdString() + "\"";
        }
        if (!modal.empty()) run.failure += "; a modal dialog appeared and was closed: " + modal;
        run.failure +=
            "; the log's new lines:\n  " + lines.join(QStringLiteral("\n  ")).toStdString();
        // The operation has ended, so the window can be destroyed normally.
        if (left()) {
            dialog.reset();
        } else {
            // Its destructor would wait for the operation that did not end:
            // the window stays, and the process ends without the libraries'
            // clean-up.
            static_cast<void>(dialog.release());
            // main checks this flag to skip clean-up.
            g_windowAbandoned = true;
        }
        return run;
    }
    // From the click to the success line, both taken with the same steady clock.
    run.totalMs = Ms(end - start);
    run.token = TokenBetween(tokenAtStart, tokenAtEnd);
    run.transfers = Transfers(transfersAtStart, transfersAtEnd);
    // The sum of libcurl's total times of this run's transfers.
    for (const Transfer& t : run.transfers) run.roundTripsMs += t.ms;
    std::string chain;
    // The service's requests since the offset, joined as " name outcome;" in order; only answers
    // "200 code=0" add to the service's own time.
    for (const LoggedRequest& r : LoggedSince(service.LogFile(), logOffset)) {
        chain += " " + r.request + " " + r.outcome + ";";
        if (r.outcome == "200 code=0") run.serviceMs += r.ms;
    }
    // The window is destroyed before the checks below, outside the timed span.
    dialog.reset();
    // A good renewal is exactly these three requests in this order; any other chain stops later
    // tool runs.
    if (chain != " defer-privilege 200 code=0; new-cert 200 code=0; update-cert 200 code=0;") {
        run.failure = "the service saw another chain than grant, issue, confirm:" + chain;
        run.stop = true;
        return run;
    }
    if (!modal.empty()) {
        // A modal dialog during an otherwise good renewal fails this run only; stop stays false,
        // so later runs go on.
        run.failure = "a modal dialog appeared during the renewal: " + modal;
        return run;
    }
    run.ok = true;
    return run;
}

// ---------------------------------------------------------------------------
// The leg by hand.

struct HandToken {
    // conf is passed as SOFTHSM2_CONF so by_hand.sh and pkcs11-tool see this token and not the
    // window's.
    fs::path conf;  // its SoftHSM configuration
    fs::path work;  // by_hand.sh's folder; old.der is the certificate to renew
    // oldId is the hex CKA_ID of the certificate to renew; HandLeg replaces it with the new id
    // after each success.
    std::string label, subject, oldId;
};

struct HandRun {
    bool ok = false;
    std::string failure;
    std::vector<std::pair<std::string, double>> steps;  // ms each
    // Each entry comes from an "rtt" line of the script's output.
    std::vector<Transfer> transfers;                    // curl's time_total
    double totalMs = 0, keygenMs = 0, roundTripsMs = 0;
};

// Runs by_hand.sh with a deadline; its stdout, stderr and exit status (-1:
// killed at the deadline or not started).
int RunScript(const std::vector<std::string>& args, const std::vector<std::string>& env,
              std::chrono::seconds bound, std::string& out, std::string& err) {
    // Both pipes are made before forking; if the second fails, the first is closed so no
    // descriptor is left open.
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return -1;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own process group, so kill(-pid) at the deadline reaches the script
        // and every program it started.
        setpgid(0, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // Each "NAME=value" entry is added to the inherited environment just before exec.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so callers pass full paths such as /bin/bash and
        // /usr/bin/pkcs11-tool.
        execv(argv[0], argv.data());
        // _exit keeps a child whose exec failed from running the parent's exit handlers; 127 is
        // the usual status for that.
        _exit(127);
    }
    // The parent closes the write ends so that reads see end of file once the child and its
    // children exit.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return -1;
    }
    // Setting the group in the parent too means it exists before any kill, whichever process runs
    // first.
    setpgid(pid, pid);
    const auto deadline = Clock::now() + bound;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // Pipes not yet at end of file; reading goes on until both are closed or the deadline passes.
    int open = 2;
    bool killed = false;
    while (open > 0) {
        // The remaining time is recomputed each pass, so poll's timeout shrinks toward the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        // An interrupted poll is retried; any other poll error stops reading and goes straight to
        // waitpid.
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Closed pipes have fd -1; POLLHUP and POLLERR are included so end of file is seen and
            // the pipe is closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // Waiting only after both pipes are drained keeps the child from blocking on a full pipe.
    waitpid(pid, &status, 0);
    // A killed run, or one ended by a signal, reports -1 whatever its status.
    if (killed) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script prints "step <name> <µs>", "rtt <name> <µs>" and "done" lines; the total is the sum
// of the steps, and the step named "keygen" is the key generation time.
HandRun HandLeg(HandToken& token, const std::string& baseUrl, const std::string& newId,
                std::chrono::seconds bound) {
    HandRun run;
    std::string out, err;
    const int rc = RunScript(
        {"/bin/bash", VALDRIN_BENCH_BY_HAND, token.work.string(), baseUrl, token.label, kUserPin,
         (token.work / "old.der").string(), token.oldId, newId, token.subject, kOid},
        {"SOFTHSM2_CONF=" + token.conf.string(),
         "MODULE=" + std::string(testsupport::kSoftHsmModule)},
        bound, out, err);
    std::istringstream lines(out);
    bool done = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, name;
        double us = 0;
        fields >> kind >> name >> us;
        if (kind == "step") {
            run.steps.emplace_back(name, us / 1000.0);
            run.totalMs += us / 1000.0;
            if (name == "keygen") run.keygenMs = us / 1000.0;
        } else if (kind == "rtt") {
            run.transfers.push_back({name, us / 1000.0});
            run.roundTripsMs += us / 1000.0;
        } else if (kind == "done") {
            done = true;
        }
    }
    // A zero exit status without a "done" line still fails the run.
    if (rc != 0 || !done) {
        run.failure = rc == -1
                          ? "by_hand.sh did not end within " + std::to_string(bound.count()) + " s"
                          : "by_hand.sh failed (exit " + std::to_string(rc) + "): " + err;
        return run;
    }
    // The next run renews the certificate this one installed.
    std::error_code ec;
    // The next run renews the certificate this run installed, so sign.der becomes old.der and the
    // new id becomes the old one.
    fs::copy_file(token.work / "sign.der", token.work / "old.der",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        run.failure = "cannot keep the new certificate: " + ec.message();
        return run;
    }
    token.oldId = newId;
    run.ok = true;
    return run;
}

// ---------------------------------------------------------------------------
// Between runs, untimed: each renewal keeps the old key pair (both the tool
// and the pipeline by hand delete only certificates), and every object more
// makes SoftHSM's searches and the key store's reads longer. The pairs no
// certificate uses any more are deleted, so every run starts from a token
// as provisioned: one key pair and its two certificates.
struct Tidy {
    // Empty when the listing and every deletion succeeded.
    std::string failure;
    size_t certificates = 0;  // on the token after the renewal
};

// Lists the token's objects with a login, then deletes each key object whose ID no certificate
// carries. With certificates of ID A and keys A and B, both key objects of B are deleted and two
// certificates are counted.
Tidy DropUnusedKeys(const fs::path& conf, const std::string& label, std::chrono::seconds bound) {
    Tidy tidy;
    const std::vector<std::string> env = {"SOFTHSM2_CONF=" + conf.string()};
    // A full path, since RunScript uses execv.
    const std::vector<std::string> tool = {"/usr/bin/pkcs11-tool",
                                           "--module",
                                           testsupport::kSoftHsmModule,
                                           "--token-label",
                                           label,
                                           "--login",
                                           "--pin",
                                           kUserPin};
    std::string out, err;
    std::vector<std::string> list = tool;
    list.push_back("--list-objects");
    if (RunScript(list, env, bound, out, err) != 0) {
        tidy.failure = "pkcs11-tool --list-objects: " + err;
        return tidy;
    }
    std::vector<std::string> certIds;
    std::vector<std::pair<std::string, std::string>> keys;  // type, id
    std::string type;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The type of the most recent object header applies to the "  ID:" lines that follow; an
        // ID line before any header is ignored.
        if (line.rfind("Private Key Object", 0) == 0)
            type = "privkey";
        else if (line.rfind("Public Key Object", 0) == 0)
            type = "pubkey";
        else if (line.rfind("Certificate Object", 0) == 0)
            type = "cert";
        else if (line.rfind("  ID:", 0) == 0 && !type.empty()) {
            // The first whitespace-separated field after "ID:" is the hex id.
            std::istringstream fields(line.substr(5));
            std::string id;
            fields >> id;
            if (type == "cert")
                certIds.push_back(id);
            else
                keys.emplace_back(type, id);
        }
    }
    for (const auto& [keyType, id] : keys) {
        // A key is kept when any certificate shares its id.
        if (std::find(certIds.begin(), certIds.end(), id) != certIds.end()) continue;
        std::vector<std::string> remove = tool;
        remove.insert(remove.end(), {"--delete-object", "--type", keyType, "--id", id});
        out.clear();
        err.clear();
        if (RunScript(remove, env, bound, out, err) != 0) {
            tidy.failure =
                "pkcs11-tool --delete-object --type " + keyType + " --id " + id + ": " + err;
            return tidy;
        }
    }
    // Every certificate object listed is counted, several for the same id included.
    tidy.certificates = certIds.size();
    return tidy;
}

// A note when the token does not hold exactly the new pair after a renewal.
void NoteTidy(const Tidy& tidy, const std::string& who, std::vector<std::string>& notes) {
    // A provisioned token holds one key pair and its two certificates, so any other count after
    // tidying is noted.
    if (!tidy.failure.empty())
        notes.push_back(who + ": " + tidy.failure);
    else if (tidy.certificates != 2)
        notes.push_back(who + ": the token holds " + std::to_string(tidy.certificates) +
                        " certificates after the renewal");
}

// ---------------------------------------------------------------------------
// Figures.

// SoftHSM writes every object to a file: on a disk its writes wait for it.
std::string FileSystemOf(const fs::path& dir) {
    // The file system's type number from statfs, matched against the common Linux types below.
    struct statfs info;
    if (statfs(dir.c_str(), &info) != 0) return "?";
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x01021994:
            return "tmpfs";
        case 0xEF53:
            return "ext4";
        case 0x9123683E:
            return "btrfs";
        case 0x58465342:
            return "xfs";
        case 0x794C7630:
            return "overlayfs";
        default:
            // Unknown types are printed in hex, e.g. 0x1234 gives "file system 0x1234".
            return "file system 0x" +
                   QString::number(static_cast<qulonglong>(info.f_type), 16).toStdString();
    }
}

// For an even count the two middle values are averaged: {1, 2, 3, 10} gives 2.5; an empty set
// gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Only successful runs count; a median over none is 0.
template <typename Run, typename F>
double MedianOf(const std::vector<Run>& runs, F value) {
    std::vector<double> values;
    for (const Run& r : runs)
        if (r.ok) values.push_back(value(r));
    return Median(values);
}

void PrintRun(int index, const WindowRun* w, const HandRun* h, bool windowFirst) {
    // Each row shows the run number from 1 and which leg went first.
    std::printf("%3d %-6s", index + 1, windowFirst ? "tool" : "hand");
    if (!w)
        std::printf(" %56s", "(skipped)");
    else if (w->ok)
        std::printf(" %8.1f %8.1f %7.1f %6.1f %6.1f %6.1f %6.1f", w->totalMs, w->token.keygenMs,
                    w->totalMs - w->token.keygenMs, w->token.signMs, w->roundTripsMs,
                    w->token.otherMs,
                    w->totalMs / (w->token.keygenMs + w->token.signMs + w->roundTripsMs));
    else
        std::printf(" %56s", "(failed)");
    if (h && h->ok)
        std::printf(" | %8.1f %8.1f %7.1f %6.1f\n", h->totalMs, h->keygenMs,
                    h->totalMs - h->keygenMs, h->roundTripsMs);
    else
        std::printf(" | %s\n", h ? "(failed)" : "(skipped)");
}

int Usage() {
    std::fprintf(stderr,
                 "usage: valdrin_renewal_bench [--runs N] [--leg-timeout SECONDS] "
                 "[--token-dir DIR]\n");
    return 2;
}

}  // namespace

// Parses options, isolates p11-kit, provisions one token per leg through the in-process service,
// runs the legs in alternating order and prints per-run rows, notes, medians and goals.
int main(int argc, char** argv) {
    int runs = 15;
    int legTimeout = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so an option given as the last argument is a usage error.
        if (i + 1 >= argc) return Usage();
        if (arg == "--runs" || arg == "--leg-timeout") {
            // atoi gives 0 for text that is not a number, which value < 1 rejects.
            const int value = std::atoi(argv[++i]);
            if (value < 1) return Usage();
            (arg == "--runs" ? runs : legTimeout) = value;
        } else if (arg == "--token-dir") {
            // The SoftHSM folders are made under TMPDIR.
            setenv("TMPDIR", argv[++i], 1);
        } else {
            return Usage();
        }
    }
    // Before any thread: p11-kit's configuration is the benchmark's own.
    if (!testsupport::IsolateP11Kit()) {
        std::fprintf(stderr, "cannot make p11-kit's configuration private\n");
        return 1;
    }
    // The offscreen platform is used unless the environment already names one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    // The copy p11-kit will load, for its running totals.
    void* timed = dlopen(VALDRIN_BENCH_TIMED_TOKEN, RTLD_NOW | RTLD_LOCAL);
    // Without the totals function no token figure can be taken, so the benchmark ends with status
    // 1.
    g_tokenTimes =
        timed ? reinterpret_cast<ValdrinBenchTokenTimesFn>(dlsym(timed, "ValdrinBenchTokenTimes"))
              : nullptr;
    if (!g_tokenTimes) {
        std::fprintf(stderr, "cannot load %s\n", VALDRIN_BENCH_TIMED_TOKEN);
        return 1;
    }
    testsupport::P11KitConfig p11kit;
    // Registers the timing module with p11-kit, so the proxy reaches the window's SoftHSM through
    // it.
    p11kit.Register("timed-softhsm", VALDRIN_BENCH_TIMED_TOKEN);

    int rc = 0;
    try {
        // Lives inside the try block, so it has stopped by the time the abandoned-window check
        // after it runs.
        LocalService service;

        // The hand token first, on SoftHSM directly; its module is dropped
        // again so that the window's SoftHSM reads its own configuration.
        testsupport::SoftHsm handHsm;
        HandToken hand;
        hand.label = "valdrin-hand";
        hand.conf = handHsm.ConfigFile();
        hand.work = handHsm.Dir() / "work";
        fs::create_directories(hand.work);
        if (!handHsm.InitToken(hand.label, kSoPin, kUserPin))
            throw std::runtime_error("softhsm2-util could not initialise the hand token");
        // The hand token is provisioned through SoftHSM's module directly, not through the proxy.
        const std::string handSerial =
            Provision(service, testsupport::kSoftHsmModule, hand.label, "李四", "lisi");
        CSP_SetModule(nullptr);
        const auto handCert = service.store().FindCert(handSerial);
        if (!handCert) throw std::runtime_error("the service does not know " + handSerial);
        // by_hand.sh reads the certificate to renew from old.der.
        std::ofstream(hand.work / "old.der", std::ios::binary) << handCert->der;
        hand.subject = SubjectArgument(handCert->der);
        const testsupport::TokenObjects handObjects =
            testsupport::ReadToken(testsupport::kSoftHsmModule, hand.label, kUserPin);
        // The certificate with the provisioned serial gives the key's CKA_ID, hex-encoded as the
        // script takes it.
        for (const auto& c : handObjects.certs)
            if (c.serial == handSerial) hand.oldId = Hex(c.id);
        if (hand.oldId.empty()) throw std::runtime_error("the hand token's key id is unknown");

        // The window's token, through p11-kit's proxy and the timing module.
        testsupport::SoftHsm windowHsm;
        const std::string windowLabel = "valdrin-bench";
        if (!windowHsm.InitToken(windowLabel, kSoPin, kUserPin))
            throw std::runtime_error("softhsm2-util could not initialise the window's token");
        // An empty module means the proxy, so the timing module registered above sees this token's
        // calls.
        Provision(service, "", windowLabel, "张三", "zhangsan");
        const fs::path ini = windowHsm.Dir() / "valdrin.ini";
        // UKeyDLL_ points the window at the timing module itself, so its token library calls are
        // timed too.
        std::ofstream(ini) << "[ValdrinData]\nServerIp=127.0.0.1\nServerPort=" << service.port()
                           << "\nCertSelect=" << kCa << "\nHash_" << kCa << "=SHA256\nKeyname_"
                           << kCa << "=" << windowLabel << "\nKeyPsw_" << kCa << "=" << kUserPin
                           << "\nUKeyDLL_" << kCa << "=" << VALDRIN_BENCH_TIMED_TOKEN << "\n";

        // A box nobody closes would hold the run: answered, and reported.
        valdrin::MessageBox::SetAnswerer([](const valdrin::MessageBox::Request& request) {
            std::lock_guard guard(g_boxMutex);
            // Each box is recorded for the notes and answered at once: Ok for an information box,
            // Yes for any other kind.
            g_boxes.push_back(request.text);
            return request.kind == valdrin::MessageBox::InformationBox ? valdrin::MessageBox::Ok
                                                                       : valdrin::MessageBox::Yes;
        });
        MXN_SetRequestTimeout(10000);

        std::printf(
            "renewal benchmark: %d runs, tool and by hand in turns, service on %s, "
            "SoftHSM tokens in %s (%s)\n",
            runs, service.BaseUrl().c_str(), windowHsm.Dir().parent_path().c_str(),
            FileSystemOf(windowHsm.Dir()).c_str());
        std::printf("%3s %-6s %8s %8s %7s %6s %6s %6s %6s | %8s %8s %7s %6s\n", "run", "first",
                    "tool ms", "keygen", "else", "sign", "rtt", "token", "ratio", "hand ms",
                    "keygen", "else", "rtt");
        std::vector<WindowRun> tool;
        std::vector<HandRun> byHand;
        std::string windowStopped, handStopped;
        std::vector<std::string> notes;
        const std::chrono::seconds bound(legTimeout);
        for (int i = 0; i < runs; ++i) {
            // Even runs, from index 0 (printed as run 1), time the tool first; odd runs start by
            // hand.
            const bool windowFirst = i % 2 == 0;
            char newId[40];
            // A fixed hex prefix and the run number as eight hex digits, e.g. index 0 ends in
            // "00000001"; 40 bytes leave room for the terminator.
            std::snprintf(newId, sizeof newId, "76616c6472696e2d68616e64%08x", i + 1);
            const WindowRun* w = nullptr;
            const HandRun* h = nullptr;
            for (int leg = 0; leg < 2; ++leg) {
                // Leg 0 is the tool when windowFirst is true, otherwise leg 1 is.
                if ((leg == 0) == windowFirst) {
                    // A stopped leg is skipped, w stays null, and PrintRun shows "(skipped)".
                    if (!windowStopped.empty()) continue;
                    tool.push_back(WindowLeg(service, ini, bound));
                    // A pointer to the new back element; it is used only in this iteration, before
                    // the next push_back may move the vector.
                    w = &tool.back();
                    if (!w->failure.empty())
                        notes.push_back("run " + std::to_string(i + 1) + ", tool: " + w->failure);
                    for (const QString& box : w->boxes)
                        notes.push_back("run " + std::to_string(i + 1) +
                                        ", tool: message box: " + box.toStdString());
                    if (w->listed > 1)
                        notes.push_back("run " + std::to_string(i + 1) +
                                        ", tool: the window listed " + std::to_string(w->listed) +
                                        " certificates");
                    if (w->stop) windowStopped = w->failure;
                    if (w->ok) {
                        // Tidying only follows a successful tool run, untimed.
                        NoteTidy(DropUnusedKeys(windowHsm.ConfigFile(), windowLabel, bound),
                                 "run " + std::to_string(i + 1) + ", tool", notes);
                    }
                } else {
                    // A failed pipeline may have left the token half renewed.
                    if (!handStopped.empty()) continue;
                    byHand.push_back(HandLeg(hand, service.BaseUrl(), newId, bound));
                    h = &byHand.back();
                    // Any failure by hand stops that leg for the rest of the benchmark.
                    if (!h->ok) {
                        handStopped = h->failure;
                        notes.push_back("run " + std::to_string(i + 1) +
                                        ", by hand: " + h->failure);
                    } else {
                        NoteTidy(DropUnusedKeys(hand.conf, hand.label, bound),
                                 "run " + std::to_string(i + 1) + ", by hand", notes);
                    }
                }
            }
            PrintRun(i, w, h, windowFirst);
            std::fflush(stdout);
            // Ends early once both legs have stopped.
            if (!windowStopped.empty() && !handStopped.empty()) break;
        }

        std::printf(
            "(ms; else = all but key generation; token = token calls other than key generation "
            "and signing; ratio = tool / (keygen + sign + rtt))\n\n");
        for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());

        const auto okCount = [](const auto& legs) {
            return std::count_if(legs.begin(), legs.end(), [](const auto& r) { return r.ok; });
        };
        std::printf("\n== medians\n");
        const long toolRuns = okCount(tool);
        if (toolRuns > 0) {
            const double total = MedianOf(tool, [](const WindowRun& r) { return r.totalMs; });
            const double keygen =
                MedianOf(tool, [](const WindowRun& r) { return r.token.keygenMs; });
            const double rest =
                MedianOf(tool, [](const WindowRun& r) { return r.totalMs - r.token.keygenMs; });
            std::printf(
                "tool (window), %ld runs: %.1f ms = key generation %.1f ms + everything "
                "else %.1f ms\n",
                toolRuns, total, keygen, rest);
            std::printf(
                "  of everything else: token signatures %.2f ms, round trips %.2f ms "
                "(the service's own time %.2f ms), other token calls %.2f ms\n",
                MedianOf(tool, [](const WindowRun& r) { return r.token.signMs; }),
                MedianOf(tool, [](const WindowRun& r) { return r.roundTripsMs; }),
                MedianOf(tool, [](const WindowRun& r) { return r.serviceMs; }),
                MedianOf(tool, [](const WindowRun& r) { return r.token.otherMs; }));
            std::printf(
                "  the tool's own time (everything else less signatures, round trips and "
                "other token calls): %.2f ms\n",
                MedianOf(tool, [](const WindowRun& r) {
                    return r.totalMs - r.token.keygenMs - r.token.signMs - r.roundTripsMs -
                           r.token.otherMs;
                }));
            const WindowRun& last =
                *std::find_if(tool.rbegin(), tool.rend(), [](const WindowRun& r) { return r.ok; });
            std::printf(
                "  per renewal: %llu key pair(s), %llu signature(s), %llu other token "
                "calls, %zu transfer(s):",
                static_cast<unsigned long long>(last.token.keygens),
                static_cast<unsigned long long>(last.token.signatures),
                static_cast<unsigned long long>(last.token.otherCalls), last.transfers.size());
            for (const Transfer& t : last.transfers) std::printf(" %s", t.request.c_str());
            std::printf("\n");
            // Where the other token calls go, the largest first.
            std::vector<std::pair<double, std::string>> functions;
            // Function names come from the last successful run; their medians are taken over every
            // successful run, counting 0 where a run did not call them.
            for (const auto& [name, callsAndMs] : last.token.byFunction) {
                if (name == "C_GenerateKeyPair" || name.rfind("C_Sign", 0) == 0) continue;
                functions.emplace_back(
                    MedianOf(tool,
                             [&name](const WindowRun& r) {
                                 auto f = r.token.byFunction.find(name);
                                 return f == r.token.byFunction.end() ? 0.0 : f->second.second;
                             }),
                    name + " x" + std::to_string(callsAndMs.first));
            }
            // Sorting in reverse orders by median time, largest first, with ties by name.
            std::sort(functions.rbegin(), functions.rend());
            std::printf("  other token calls, the largest (median ms, calls in the last run):");
            // At most eight functions are printed.
            for (size_t k = 0; k < functions.size() && k < 8; ++k)
                std::printf("%s %s %.2f", k ? "," : "", functions[k].second.c_str(),
                            functions[k].first);
            std::printf("\n");
        } else {
            std::printf("tool (window): not measured: %s\n",
                        windowStopped.empty() ? "no run succeeded" : windowStopped.c_str());
        }
        const long handRuns = okCount(byHand);
        if (handRuns > 0) {
            std::printf(
                "by hand, %ld runs: %.1f ms = key generation %.1f ms + everything else "
                "%.1f ms\n",
                handRuns, MedianOf(byHand, [](const HandRun& r) { return r.totalMs; }),
                MedianOf(byHand, [](const HandRun& r) { return r.keygenMs; }),
                MedianOf(byHand, [](const HandRun& r) { return r.totalMs - r.keygenMs; }));
            std::printf("  steps:");
            const HandRun& first =
                *std::find_if(byHand.begin(), byHand.end(), [](const HandRun& r) { return r.ok; });
            for (size_t s = 0; s < first.steps.size(); ++s) {
                const std::string name = first.steps[s].first;
                std::printf(" %s %.1f", name.c_str(), MedianOf(byHand, [s](const HandRun& r) {
                                return s < r.steps.size() ? r.steps[s].second : 0.0;
                            }));
            }
            std::printf(" (ms); round trips (curl) %.2f ms\n",
                        MedianOf(byHand, [](const HandRun& r) { return r.roundTripsMs; }));
        } else {
            std::printf("by hand: not measured\n");
        }

        std::printf("\n== goals (medians over the runs; not enforced)\n");
        if (toolRuns > 0) {
            const double rest =
                MedianOf(tool, [](const WindowRun& r) { return r.totalMs - r.token.keygenMs; });
            std::printf("[%s] the tool's everything-but-key-generation under 40 ms: %.1f ms\n",
                        rest < 40 ? "PASS" : "FAIL", rest);
            // The ratio is judged only when every successful run captured exactly three transfers,
            // one per request of the expected chain.
            const bool captured = std::all_of(tool.begin(), tool.end(), [](const WindowRun& r) {
                return !r.ok || r.transfers.size() == 3;
            });
            if (!captured) {
                std::printf(
                    "[----] whole renewal within 1.1 x (key generation + token signatures "
                    "+ round trips): the round trips were not all captured\n");
            } else {
                const double ratio = MedianOf(tool, [](const WindowRun& r) {
                    return r.totalMs / (r.token.keygenMs + r.token.signMs + r.roundTripsMs);
                });
                std::printf(
                    "[%s] whole renewal within 1.1 x (key generation + token signatures "
                    "+ round trips), per run: median ratio %.3f\n",
                    ratio <= 1.1 ? "PASS" : "FAIL", ratio);
            }
        } else {
            std::printf(
                "[----] the tool's everything-but-key-generation under 40 ms: not measured\n");
            std::printf(
                "[----] whole renewal within 1.1 x (key generation + token signatures + "
                "round trips): not measured\n");
        }
        // Status 1 when either leg has no successful run.
        if (toolRuns == 0 || handRuns == 0) rc = 1;

        // An abandoned window may still be using these libraries, so their clean-up runs only when
        // no window was left.
        if (!g_windowAbandoned) {
            valdrin::MessageBox::SetAnswerer({});
            UsbSetDllNameEx("");
            CSP_SetModule(nullptr);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "valdrin_renewal_bench: %s\n", error.what());
        rc = 1;
    }
    // The service has stopped and the token folders are gone by now.
    if (g_windowAbandoned) {
        std::fflush(nullptr);
        // _Exit skips static destructors and exit handlers, so stdio is flushed just before it.
        std::_Exit(rc);
    }
    // Also reached when the try block threw, so the answerer and the key store's module are
    // released on that path as well.
    valdrin::MessageBox::SetAnswerer({});
    CSP_SetModule(nullptr);
    return rc;
}
