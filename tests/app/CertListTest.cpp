// Filling the certificate list from the key store and selecting from it.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "AppFixture.h"

namespace {

class CertListTest : public AppFixture {};

struct ListCase {
    const char* name;
    std::vector<std::wstring> caNames;
    std::map<std::wstring, std::wstring> lists;  // what the key store returns per CA
    QStringList items;                           // the combo box, in its order
    std::wstring serial;                         // SelectedSerial after the fill
    std::wstring caName;                         // CurrentCaName after the fill
    std::set<int> listed;                        // ListedCaIndexes
};

TEST_F(CertListTest, FillCases) {
    const ListCase cases[] = {
        {"no CA configured", {}, {}, {}, L"", L"", {}},
        {"key store has no list", {L"RUVA"}, {}, {}, L"", L"", {}},
        {"empty list text", {L"RUVA"}, {{L"RUVA", L""}}, {}, L"", L"", {0}},
        {"one certificate",
         {L"RUVA"},
         {{L"RUVA", L"张三 (RUVA)||0A1B"}},
         {"张三 (RUVA)||0A1B"},
         L"0A1B",
         L"RUVA",
         {0}},
        {"two CAs mixed and sorted",
         {L"RUVA", L"Other"},
         {{L"RUVA", L"delta||04&&&Bravo||02"}, {L"Other", L"charlie||03&&&alpha||01"}},
         {"alpha||01", "Bravo||02", "charlie||03", "delta||04"},
         L"01",
         L"Other",
         {0, 1}},
        {"an empty CA beside a full one",
         {L"Empty", L"RUVA"},
         {{L"Empty", L""}, {L"RUVA", L"x||99"}},
         {"x||99"},
         L"99",
         L"RUVA",
         {0, 1}},
        {"separator at the end adds nothing",
         {L"RUVA"},
         {{L"RUVA", L"b||2&&&a||1&&&"}},
         {"a||1", "b||2"},
         L"1",
         L"RUVA",
         {0}},
        {"separator at the start adds an empty item",
         {L"RUVA"},
         {{L"RUVA", L"&&&a||1"}},
         {"", "a||1"},
         L"",
         L"RUVA",
         {0}},
        {"item without ||", {L"RUVA"}, {{L"RUVA", L"ABC"}}, {"ABC"}, L"BC", L"RUVA", {0}},
        {"|| at the end", {L"RUVA"}, {{L"RUVA", L"name||"}}, {"name||"}, L"", L"RUVA", {0}},
        {"serial after the first ||",
         {L"RUVA"},
         {{L"RUVA", L"a||b||c"}},
         {"a||b||c"},
         L"b||c",
         L"RUVA",
         {0}},
        {"CA listed twice is asked twice",
         {L"RUVA", L"RUVA"},
         {{L"RUVA", L"a||1"}},
         {"a||1", "a||1"},
         L"1",
         L"RUVA",
         {0, 1}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetKeyStore();
        fakes::KeyStore().certLists = c.lists;
        CValdrinDlg& dlg = MakeDialog(Settings(c.caNames));

        EXPECT_EQ(Items(), c.items);
        EXPECT_EQ(dlg.SelectedSerial, c.serial);
        EXPECT_EQ(dlg.CurrentCaName, c.caName);
        EXPECT_EQ(dlg.ListedCaIndexes, c.listed);
        EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), c.caNames.size());
        for (const auto& call : fakes::KeyStoreLog().CallsOf("CSP_GetMyCertList"))
            EXPECT_EQ(call.args[1], "8192");
        const bool filled = !c.items.isEmpty();
        EXPECT_EQ(dlg.RenewButton->isEnabled(), filled);
        // Success leaves exactly its line; failure appends its line.
        EXPECT_EQ(dlg.StatusLog->toPlainText(), (filled ? kListReady : kListFailed) + "\n");
        if (filled) {
            EXPECT_EQ(dlg.CertList->currentIndex(), 0);
            // The selected certificate's CA record is current.
            EXPECT_EQ(dlg.CurrentCaSettings.Keyname, L"Token " + c.caName);
        } else {
            // Defaults until a selection finds a record.
            EXPECT_EQ(dlg.CurrentCaSettings.Keyname, L"EnterSafe ePass3003 CSP v1.0");
            EXPECT_EQ(dlg.CurrentCaSettings.Hash, L"MD5");
            EXPECT_EQ(dlg.CurrentCaSettings.KeyPsw, L"");
        }
    }
}

// "Holder NNN (2026-12-12 - 2027-12-12)||5A0NNN" items of one key, as the
// key store writes them.
std::wstring ManyCertificates(int count) {
    std::wstring text;
    for (int n = 0; n < count; ++n) {
        wchar_t item[80];
        std::swprintf(item, 80, L"%lsHolder %03d (2026-12-12 - 2027-12-12)||5A0%03d",
                      n ? L"&&&" : L"", n, n);
        text += item;
    }
    return text;
}

TEST_F(CertListTest, AKeyWithThreeHundredCertificatesIsListedWhole) {
    const std::wstring text = ManyCertificates(300);
    ASSERT_GT(text.size(), 8192u) << "must not fit the first buffer";
    fakes::KeyStore().certLists = {{L"RUVA", text}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));

    ASSERT_EQ(dlg.CertList->count(), 300);
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\n");
    EXPECT_TRUE(dlg.RenewButton->isEnabled());
    EXPECT_EQ(dlg.SelectedSerial, L"5A0000");
    // Asked again in a buffer twice as large until the list fitted.
    std::vector<std::string> capacities;
    for (const auto& call : fakes::KeyStoreLog().CallsOf("CSP_GetMyCertList"))
        capacities.push_back(call.args[1]);
    EXPECT_EQ(capacities, (std::vector<std::string>{"8192", "16384"}));

    dlg.CertList->setCurrentIndex(299);
    emit dlg.CertList->activated(299);
    EXPECT_EQ(dlg.CertList->itemText(299), "Holder 299 (2026-12-12 - 2027-12-12)||5A0299");
    EXPECT_EQ(dlg.SelectedSerial, L"5A0299");
}

struct RetryCase {
    const char* name;
    uint32_t error;  // what the key store reports for its 0
    size_t calls;    // list calls made for the one CA
};

// A key store that never writes a list: only "too small" asks again, and
// that ends at the bound.
TEST_F(CertListTest, OnlyATooSmallBufferIsAskedAgainAndThatBounded) {
    const RetryCase cases[] = {
        {"too small every time", CSP_E_BUFFER_TOO_SMALL, 11},
        {"no token", CSP_E_NO_TOKEN, 1},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetKeyStore();
        fakes::KeyStore().lastError = c.error;
        fakes::KeyStore().getMyCertList = [](const wchar_t*, wchar_t*, int) { return 0; };
        CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
        const auto calls = fakes::KeyStoreLog().CallsOf("CSP_GetMyCertList");
        ASSERT_EQ(calls.size(), c.calls);
        EXPECT_EQ(calls.back().args[1], c.calls == 1 ? "8192" : "8388608");
        EXPECT_TRUE(dlg.ListedCaIndexes.empty());
        EXPECT_EQ(dlg.StatusLog->toPlainText(), kListFailed + "\n");
    }
}

TEST_F(CertListTest, ListTextFillingTheWholeBufferIsCutNotOverrun) {
    // A careless library: 8192 characters of "nnnn||nnnn&&&" items written
    // without room for a terminator, and success reported.
    std::wstring text;
    int n = 0;
    while (text.size() < 9000) {
        wchar_t item[32];
        std::swprintf(item, 32, L"%04d||%04d&&&", n, n);
        text += item;
        ++n;
    }
    fakes::KeyStore().getMyCertList = [text](const wchar_t*, wchar_t* list, int capacity) {
        std::wmemcpy(list, text.data(), std::min<size_t>(text.size(), capacity));
        return 1;
    };
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));

    // Only the first 8191 characters are read: whole items of 13 characters,
    // then the piece of the next one that fits.
    const int whole = 8191 / 13;
    const QString piece = QString::fromStdWString(text.substr(whole * 13, 8191 - whole * 13));
    ASSERT_EQ(dlg.CertList->count(), whole + 1);
    EXPECT_GE(dlg.CertList->findText(QStringLiteral("0000||0000")), 0);
    EXPECT_GE(dlg.CertList->findText(QString("%1||%1").arg(whole - 1, 4, 10, QChar('0'))), 0);
    EXPECT_EQ(dlg.CertList->findText(QString("%1||%1").arg(whole, 4, 10, QChar('0'))), -1);
    EXPECT_GE(dlg.CertList->findText(piece), 0);
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\n");
}

TEST_F(CertListTest, EmptyRefreshKeepsSelectionAndOtherButtons) {
    fakes::KeyStore().certLists = {{L"RUVA", L"a||01"}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
    ASSERT_EQ(dlg.SelectedSerial, L"01");

    fakes::ResetKeyStore();  // the key was pulled
    dlg.AppendStatusLine(L"earlier", Append);
    QTest::mouseClick(dlg.RefreshButton, Qt::LeftButton);

    EXPECT_EQ(dlg.CertList->count(), 0);
    EXPECT_TRUE(dlg.ListedCaIndexes.empty());
    EXPECT_EQ(dlg.SelectedSerial, L"01");
    EXPECT_EQ(dlg.CurrentCaName, L"RUVA");
    EXPECT_FALSE(dlg.RenewButton->isEnabled());
    EXPECT_TRUE(dlg.UnlockButton->isEnabled());
    EXPECT_TRUE(dlg.ChangeButton->isEnabled());
    EXPECT_TRUE(dlg.QueryButton->isEnabled());
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\nearlier\n" + kListFailed + "\n");

    // Key back in: the list and the renew button come back, the log is reset.
    fakes::KeyStore().certLists = {{L"RUVA", L"b||02"}};
    QTest::mouseClick(dlg.RefreshButton, Qt::LeftButton);
    EXPECT_TRUE(dlg.RenewButton->isEnabled());
    EXPECT_EQ(dlg.SelectedSerial, L"02");
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\n");
}

const QString kPinLocked =
    QStringLiteral("所选证书所在KEY的用户PIN码已锁定，请点击\"解锁\"按钮解锁.");

QString Tip(int index, CValdrinDlg& dlg) {
    return dlg.CertList->itemData(index, Qt::ToolTipRole).toString();
}

// Each item's tooltip names its token (label and model) and its user PIN's
// state; the item text keeps its format.
TEST_F(CertListTest, ItemsTellTheirTokenAndPinState) {
    struct TipCase {
        const wchar_t* serial;
        std::optional<CSP_TokenInfo> token;  // none: the key store cannot say
        QString tip;
    };
    const TipCase cases[] = {
        {L"01", fakes::TokenInfo(L"Key One", L"ePass3003", L"S1"),
         "令牌: Key One (ePass3003)\n用户PIN码: 正常"},
        {L"02", fakes::TokenInfo(L"Key One", L"ePass3003", L"S1", CSP_PIN_COUNT_LOW),
         "令牌: Key One (ePass3003)\n用户PIN码: 剩余尝试次数不多"},
        {L"03",
         fakes::TokenInfo(L"Key Two", L"SoftHSM v2", L"S2", CSP_PIN_COUNT_LOW | CSP_PIN_FINAL_TRY),
         "令牌: Key Two (SoftHSM v2)\n用户PIN码: 仅剩最后一次尝试机会"},
        {L"04", fakes::TokenInfo(L"Key Two", L"SoftHSM v2", L"S2", CSP_PIN_TO_BE_CHANGED),
         "令牌: Key Two (SoftHSM v2)\n用户PIN码: 正常，需要修改"},
        {L"05", std::nullopt, ""},
    };
    std::wstring list;
    for (const TipCase& c : cases) {
        list +=
            (list.empty() ? L"" : L"&&&") + std::wstring(L"holder ") + c.serial + L"||" + c.serial;
        if (c.token) fakes::KeyStore().tokenInfo[c.serial] = *c.token;
    }
    fakes::KeyStore().certLists = {{L"RUVA", list}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
    ASSERT_EQ(dlg.CertList->count(), 5);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dlg.CertList->itemText(k),
                  QString::fromStdWString(L"holder " + std::wstring(cases[k].serial) + L"||" +
                                          cases[k].serial));
        EXPECT_EQ(Tip(k, dlg), cases[k].tip);
    }
    // Nothing locked: the refresh's line alone.
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\n");
}

// A selected certificate whose token reports a locked user PIN gets one line
// pointing to the unlock button, after a refresh's own line, and again at
// every selection of such a certificate; the state is read at the selection.
TEST_F(CertListTest, SelectingACertificateOfALockedTokenPointsToUnlock) {
    fakes::KeyStore().certLists = {{L"RUVA", L"b||02&&&a||01"}};
    fakes::KeyStore().tokenInfo = {
        {L"01", fakes::TokenInfo(L"Locked Key", L"ePass3003", L"S1", CSP_PIN_LOCKED)},
        {L"02", fakes::TokenInfo(L"Good Key", L"ePass3003", L"S2")}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
    ASSERT_EQ(dlg.SelectedSerial, L"01");
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\n" + kPinLocked + "\n");
    EXPECT_EQ(Tip(0, dlg), "令牌: Locked Key (ePass3003)\n用户PIN码: 已锁定");

    dlg.CertList->setCurrentIndex(1);
    emit dlg.CertList->activated(1);
    EXPECT_EQ(dlg.StatusLog->toPlainText(), kListReady + "\n" + kPinLocked + "\n");

    // Locked since the list was filled: the selection reads it, says so and
    // brings the tooltip up to date.
    fakes::KeyStore().tokenInfo[L"02"].pinFlags = CSP_PIN_LOCKED;
    emit dlg.CertList->activated(1);
    EXPECT_EQ(dlg.StatusLog->toPlainText(),
              kListReady + "\n" + kPinLocked + "\n" + kPinLocked + "\n");
    EXPECT_EQ(Tip(1, dlg), "令牌: Good Key (ePass3003)\n用户PIN码: 已锁定");
    EXPECT_EQ(dlg.SelectedSerial, L"02");
}

// "刷新" has the key store read the tokens afresh before listing; the
// start-up listing and a worker's refresh do not ask for it.
TEST_F(CertListTest, TheRefreshButtonRereadsTheTokensFirst) {
    fakes::KeyStore().certLists = {{L"RUVA", L"a||01"}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_Refresh"), 0u);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        dlg.RefreshCertificateList();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_Refresh"), 0u);

    fakes::KeyStoreLog().Clear();
    QTest::mouseClick(dlg.RefreshButton, Qt::LeftButton);
    const auto calls = fakes::KeyStoreLog().Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "CSP_Refresh");
    EXPECT_EQ(calls[1].function, "CSP_GetMyCertList");
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_Refresh"), 1u);
}

TEST_F(CertListTest, UserSelectionTakesSerialAndItsCa) {
    fakes::KeyStore().certLists = {{L"RUVA", L"b||02&&&d||04"}, {L"Other", L"a||01&&&c||03"}};
    AppSettings settings = Settings({L"RUVA", L"Other"});
    CValdrinDlg& dlg = MakeDialog(settings);
    ASSERT_EQ(Items(), QStringList({"a||01", "b||02", "c||03", "d||04"}));
    ASSERT_EQ(dlg.CurrentCaName, L"Other");

    dlg.CertList->setCurrentIndex(3);
    emit dlg.CertList->activated(3);
    EXPECT_EQ(dlg.SelectedSerial, L"04");
    EXPECT_EQ(dlg.CurrentCaName, L"RUVA");
    EXPECT_EQ(dlg.CurrentCaSettings.Keyname, L"Token RUVA");
    EXPECT_EQ(dlg.CurrentCaSettings.KeyPsw, L"pin-RUVA");
    EXPECT_EQ(dlg.GetCurrentKeyname(), L"Token RUVA");
    EXPECT_EQ(dlg.GetSelectedSerial(), L"04");

    // Selecting from the program does not count as the user's choice.
    dlg.CertList->setCurrentIndex(2);
    EXPECT_EQ(dlg.SelectedSerial, L"04");
    dlg.SelectCertificate();
    EXPECT_EQ(dlg.SelectedSerial, L"03");
    EXPECT_EQ(dlg.CurrentCaName, L"Other");
}

TEST_F(CertListTest, CaWithoutRecordKeepsPreviousSettings) {
    fakes::KeyStore().certLists = {{L"Bare", L"a||01"}};
    AppSettings settings = Settings({L"Bare"});
    settings.CaSettingsMap.clear();
    CValdrinDlg& dlg = MakeDialog(settings);
    EXPECT_EQ(dlg.CurrentCaName, L"Bare");
    EXPECT_EQ(dlg.CurrentCaSettings.Keyname, L"EnterSafe ePass3003 CSP v1.0");
}

TEST_F(CertListTest, RefreshFromAWorkerThread) {
    fakes::KeyStore().certLists = {{L"RUVA", L"a||01"}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
    fakes::KeyStore().certLists = {{L"RUVA", L"z||26&&&y||25"}};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        dlg.RefreshCertificateList();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(Items(), QStringList({"y||25", "z||26"}));
    EXPECT_EQ(dlg.SelectedSerial, L"25");
}

TEST_F(CertListTest, WindowGoingAwayWaitsForAWorkersRefresh) {
    fakes::KeyStore().certLists = {{L"RUVA", L"a||01"}, {L"Other", L"b||02"}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA", L"Other"}));
    // The worker's next refresh is held inside the key store until the
    // window is being destroyed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    fakes::KeyStore().getMyCertList = [&](const wchar_t*, wchar_t* list, int) {
        inside = true;
        released.wait();
        list[0] = L'\0';
        return 1;
    };
    std::atomic<bool> done{false};
    std::thread worker([&] {
        dlg.RefreshCertificateList();
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return inside.load(); }, 5000));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release.set_value();
    });
    dialog.reset();
    // The window was freed only after the worker had left it, and a window
    // going away is not refreshed any further.
    EXPECT_TRUE(done);
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), 3u);
    releaser.join();
    worker.join();
}

}  // namespace
