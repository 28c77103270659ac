// The "Address for others" window against the running console: the
// address someone elsewhere uses in each of its three cases (only the local
// address, with the reason; the owner's public address; the router's
// external address, and a router behind the provider's carrier-grade NAT),
// its Copy button, and its QR code read back by a real decoder (zbarimg).
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <string>

#include "config/account_store.h"
#include "config/conf_file.h"
#include "config/conf_keys.h"
#include "engine/ftp_server.h"
#include "engine/port_mapper.h"
#include "gui/address_for_others.h"
#include "tests/gui/console_fixture.h"
#include "ui_address_for_others.h"
#include "ui_twgui_main.h"

using namespace console_fixture;

namespace {

// A router that forwards every port and names `external` as its address.
class ForwardingRouter : public PortMapRouter {
public:
    // Takes the external address by value and moves it in, so each router that RouterNaming's
    // factory builds keeps its own copy.
    explicit ForwardingRouter(std::string external) : external_(std::move(external)) {}
    // Open, Map and Unmap report success without touching any network, so nothing in the mapping
    // can fail, and the tests then wait for the Forwarded state.
    bool Open(std::string&) override { return true; }
    // The method name ends the window's source text, as "(UPnP)" in theRoutersExternalAddress.
    const char* Method() const override { return "UPnP"; }
    std::string Address() const override { return "198.18.0.1"; }
    // Returned as given, so one class covers both the public external address and the
    // carrier-grade NAT case.
    std::string External() override { return external_; }
    bool Map(uint16_t, std::string&) override { return true; }
    bool Unmap(uint16_t, Clock::time_point) override { return true; }

private:
    std::string external_;
};

// Builds a setup with a single router entry. Its factory lambda captures `external` by value, so
// the string outlives this call.
PortMapperSetup RouterNaming(const std::string& external) {
    PortMapperSetup setup;
    setup.routers.push_back(
        {"UPnP IGD", [external] { return std::make_unique<ForwardingRouter>(external); }});
    return setup;
}

}  // namespace

class AddressForOthersTest : public QObject, protected ConsoleFixture {
    Q_OBJECT

    AddressForOthers* Window() {
        // Triggering the Tools entry opens or shows the window again, and findChild finds it under
        // the main window. A second trigger gives back the same object, as
        // aToolsEntryOpensATopLevelWindow checks.
        window_->Form().AddressForOthersItem->trigger();
        return window_->findChild<AddressForOthers*>();
    }

    // Stops, takes tarnhold.conf's `conf` and the routers of `setup`, and
    // starts again.
    void Restart(const std::string& conf, PortMapperSetup setup = PortMapperSetup()) {
        // The new settings and routers are stored between Stop and Start, so the next Start takes
        // them.
        window_->Form().StopItem->trigger();
        // Binary mode writes the text's newlines to disk unchanged.
        std::ofstream(Files().confPath, std::ios::binary) << conf;
        {
            // The block scope releases the store lock before the routers are swapped and Start is
            // triggered. conf and confValues are replaced together under that lock.
            ConfFile file;
            std::string error;
            // QVERIFY returns from Restart on failure, so a file that does not load leaves the
            // console stopped and fails the test here.
            QVERIFY(file.Load(Files().confPath, error));
            AccountStore::Lock lock(server_->store);
            server_->store.conf = file;
            server_->store.confValues = ParseConf(file, nullptr);
        }
        server_->UsePortMapperSetup(std::move(setup));
        window_->Form().StartItem->trigger();
    }

    void WaitForRouter() {
        // The mapping's outcome is not ready at Start, so this polls for up to 30 seconds before
        // the window is opened and reads it.
        QTRY_VERIFY_WITH_TIMEOUT(server_->PortMappingState().state ==
                                     PortMappingOutcome::State::Forwarded,
                                 30000);
    }

    // What zbarimg reads in the window's QR code.
    static QString Decoded(AddressForOthers* window) {
        // The temporary folder and the PNG inside it are removed when Decoded returns. The texts
        // in parentheses make a compare against a URL fail with a readable reason.
        QTemporaryDir folder;
        const QString image = folder.filePath(QStringLiteral("qr.png"));
        if (!window->Form().QrLabel->pixmap().save(image)) return QStringLiteral("(not saved)");
        QProcess zbar;
        // --raw prints only the payload and -q drops the summary line, so the trimmed output
        // equals the encoded URL.
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), image});
        if (!zbar.waitForFinished(60000)) return QStringLiteral("(zbarimg did not end)");
        return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    }

    QString Url(const QString& host) const {
        return QStringLiteral("ftp://%1:%2/").arg(host).arg(port_);
    }

private slots:
    // Each test gets a fresh server and window, so a Restart in one test never carries over into
    // the next.
    void init() { StartConsole(); }
    void cleanup() { StopConsole(); }

    void aToolsEntryOpensATopLevelWindow() {
        QCOMPARE(window_->Form().AddressForOthersItem->text(),
                 QStringLiteral("&Address for others..."));
        QVERIFY(window_->Form().ToolsMenu->actions().contains(window_->Form().AddressForOthersItem));
        AddressForOthers* window = Window();
        QVERIFY(window != nullptr && window->isVisible() && window->isWindow());
        QCOMPARE(window->windowTitle(), QStringLiteral("Address for others"));
        QCOMPARE(window->Form().AddressLabel->buddy(), window->Form().AddressEdit);
        QVERIFY(window->Form().AddressEdit->isReadOnly());
        // Escape hides the window without destroying it: the next Window() returns the same
        // object.
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!window->isVisible());
        QCOMPARE(Window(), window);
    }

    void withoutAPublicAddressOnlyTheLocalNetworkCanReachIt() {
        AddressForOthers* window = Window();
        const QString url = window->Form().AddressEdit->text();
        // Only the scheme and the port are checked, because the local address depends on the
        // machine the test runs on.
        QVERIFY2(url.startsWith(QStringLiteral("ftp://")) &&
                     url.endsWith(QStringLiteral(":%1/").arg(port_)),
                 qPrintable(url));
        QCOMPARE(window->Form().SourceLabel->text(),
                 QStringLiteral("Only computers on your own network can reach this address: no "
                                "public address is set, and the router is not asked to forward "
                                "the ports (both in Tools, Network options)."));
        // The decoded QR text and the clipboard must both equal the shown URL exactly.
        QCOMPARE(Decoded(window), url);
        window->Form().CopyButton->click();
        QCOMPARE(QApplication::clipboard()->text(), url);
    }

    void theOwnersPublicAddress() {
        // A public address alone, with port mapping off, is the case the window attributes to the
        // owner's setting.
        Restart("passive_address = 203.0.113.9\n");
        AddressForOthers* window = Window();
        QCOMPARE(window->Form().AddressEdit->text(), Url(QStringLiteral("203.0.113.9")));
        QVERIFY(window->Form().SourceLabel->text().startsWith(
            QStringLiteral("Your public address, as set in Network options.")));
        QCOMPARE(Decoded(window), Url(QStringLiteral("203.0.113.9")));
    }

    void theRoutersExternalAddress() {
        // Port mapping is on, with a passive range, and the router's external address is public.
        // The mapping must reach Forwarded before the window is opened.
        Restart("port_mapping = yes\npassive_ports = 50000-50001\n", RouterNaming("203.0.113.1"));
        WaitForRouter();
        AddressForOthers* window = Window();
        QCOMPARE(window->Form().AddressEdit->text(), Url(QStringLiteral("203.0.113.1")));
        QCOMPARE(window->Form().SourceLabel->text(),
                 QStringLiteral("The external address of your router 198.18.0.1, which forwards "
                                "port %1 and the passive ports to this computer (UPnP).")
                     .arg(port_));
        QCOMPARE(Decoded(window), Url(QStringLiteral("203.0.113.1")));
    }

    void aRouterBehindCarrierGradeNatSaysWhyNotAndGivesTheLocalAddress() {
        Restart("port_mapping = yes\npassive_ports = 50000-50001\n", RouterNaming("100.64.7.8"));
        WaitForRouter();
        AddressForOthers* window = Window();
        // Only the absence of the shared address is checked, because the local address is
        // machine-dependent.
        QVERIFY(!window->Form().AddressEdit->text().contains(QStringLiteral("100.64.7.8")));
        QCOMPARE(window->Form().SourceLabel->text(),
                 QStringLiteral("Only computers on your own network can reach this address: the "
                                "router's external address 100.64.7.8 is shared by your internet "
                                "provider (carrier-grade NAT): clients on the internet cannot "
                                "reach this server over IPv4; IPv6 can, where your provider "
                                "gives it."));
    }
};

QTEST_MAIN(AddressForOthersTest)
#include "address_for_others_test.moc"
