// The "Network options" window driven as its owner drives it, against the
// running server: the fields filled from tarnhold.conf, "Ok" storing every
// field and writing the file with the owner's own lines kept, a refused
// value storing nothing, Escape storing nothing, the passive range
// announced to a real FTP client after the next Stop and Start, and the
// limits applied at once.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/account_store.h"
#include "gui/network_options.h"
#include "tests/gui/console_fixture.h"
#include "ui_network_options.h"
#include "ui_twgui_main.h"

using namespace console_fixture;

namespace {

// Hand edits: a comment with odd blanks, a key of a newer version, CR LF.
const std::string kHandWritten =
    "#  my router forwards 21 only   \r\n"
    "passive_address = 203.0.113.9\r\n"
    "\r\n"
    "future_key = 1\r\n";

// Reads the whole file in binary mode, so CR LF endings and trailing blanks take part in the
// byte-for-byte compares below.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Types `text` over what the field holds.
void Type(QLineEdit* field, const QString& text) {
    // Selecting everything first makes the keystrokes replace the old text. An empty text is
    // entered as Delete, because typing no keys would leave the old text in place.
    field->selectAll();
    if (text.isEmpty()) {
        QTest::keyClick(field, Qt::Key_Delete);
    } else {
        QTest::keyClicks(field, text);
    }
}

}  // namespace

class NetworkOptionsTest : public QObject, protected ConsoleFixture {
    Q_OBJECT

    std::filesystem::path ConfPath() const { return Files().confPath; }
    NetworkOptions* Window() {
        window_->Form().NetworkOptionsItem->trigger();
        return window_->findChild<NetworkOptions*>();
    }
    ConfValues Stored() const { return server_->store.ConfSnapshot(); }

    // Clicks "Ok"; returns the text of the message box it showed, which is
    // then closed, or an empty text when it showed none.
    static QString Ok(NetworkOptions* window) {
        // MessageBoxOf's timer looks for a modal box every 10 ms while the click runs. A box that
        // Ok shows is read and closed instead of blocking the test.
        return MessageBoxOf([window] { QTest::mouseClick(window->Form().OkButton, Qt::LeftButton); });
    }

    // A new client's PASV reply (one each: a session's listening socket
    // stays until its next data command): its address and port.
    void Pasv(QString& address, int& port) {
        // Each call uses a new client, because a session's passive listening socket stays until
        // its next data command.
        Client& client = NewClient();
        QCOMPARE(client.Do("login bob pw"), QStringLiteral("ok logged in"));
        // "ok 227 Entering passive mode (127,0,0,1,P1,P2)"
        const QString reply = client.Do("cmd PASV");
        const int open = reply.indexOf(QLatin1Char('('));
        const QStringList numbers =
            reply.mid(open + 1, reply.indexOf(QLatin1Char(')')) - open - 1).split(',');
        // Checked before the numbers are used, so a malformed reply fails here and shows the
        // reply.
        QVERIFY2(reply.startsWith(QStringLiteral("ok 227")) && numbers.size() == 6,
                 qPrintable(reply));
        address = numbers.mid(0, 4).join('.');
        port = numbers[4].toInt() * 256 + numbers[5].toInt();
    }

private slots:
    void init() {
        // The conf is written before StartConsole, so the fields and the stored values both start
        // from the hand-written lines.
        std::ofstream(ConfPath(), std::ios::binary) << kHandWritten;
        StartConsole();
    }
    void cleanup() { StopConsole(); }

    void aTopLevelWindowWithBuddiesAndMnemonicsOfItsOwn() {
        const QList<QAction*> tools = window_->Form().ToolsMenu->actions();
        // Network options must come right after Server options. value() returns null past the end,
        // so an absent entry fails the compare instead of crashing.
        const int options = tools.indexOf(window_->Form().ServerOptionsItem);
        QCOMPARE(tools.value(options + 1), window_->Form().NetworkOptionsItem);
        QCOMPARE(window_->Form().NetworkOptionsItem->text(), QStringLiteral("&Network options..."));

        NetworkOptions* window = Window();
        QVERIFY(window != nullptr && window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Network options"));
        // A top-level window that still has the main window as its parent.
        QVERIFY(window->isWindow() && window->parentWidget() == window_.get());
        Ui::NetworkOptions& ui = window->Form();
        QCOMPARE(ui.PassivePortsLabel->buddy(), ui.PassivePortsEdit);
        QCOMPARE(ui.PassiveAddressLabel->buddy(), ui.PassiveAddressEdit);
        QCOMPARE(ui.PassivePortsLabel->text(), QStringLiteral("&Passive ports:"));
        QCOMPARE(ui.PassiveAddressLabel->text(), QStringLiteral("Public &address:"));
        QCOMPARE(ui.PortMappingCheck->text(),
                 QStringLiteral("Ask the &router to forward the ports (UPnP, NAT-PMP)"));
        QCOMPARE(ui.Ipv6Check->text(), QStringLiteral("Serve &IPv6 clients too (listen on [::])"));
        QVERIFY(!ui.PassivePortsEdit->placeholderText().isEmpty());
        QCOMPARE(ui.TransferLogLabel->buddy(), ui.TransferLogEdit);
        QCOMPARE(ui.HashPasswordsCheck->text(), QStringLiteral("Store passwords &hashed (argon2id)"));
        // No two mnemonics of the window share a letter.
        QSet<QChar> letters;
        int mnemonics = 0;
        const QList<QWidget*> widgets = window->findChildren<QWidget*>();
        // Counts every label or button with a character after its first ampersand and collects
        // that character in lower case. Equal counts mean no letter repeats.
        for (QWidget* widget : widgets) {
            QString text;
            if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
            const int amp = text.indexOf(QLatin1Char('&'));
            // A trailing ampersand marks no letter, so it is skipped.
            if (amp < 0 || amp + 1 >= text.size()) continue;
            ++mnemonics;
            letters.insert(text.at(amp + 1).toLower());
        }
        QCOMPARE(ui.ApplyLimitsCheck->text(),
                 QStringLiteral("Apply the &limits: Max user limit, Max logins, Timeout interval"));
        QCOMPARE(ui.AllowFxpCheck->text(),
                 QStringLiteral("Allow server-to-server copies (&FXP): data connections to other "
                                "addresses"));
        QCOMPARE(ui.AnnounceCheck->text(), QStringLiteral("Announce on the local &network (DNS-SD)"));
        // The fixed count means a widget that gains or loses a mnemonic fails here, not only a
        // clash between letters.
        QCOMPARE(mnemonics, 9);
        QCOMPARE(letters.size(), mnemonics);
        // One window, shown again.
        QCOMPARE(Ok(window), QString());
        QVERIFY(!window->isVisible());
        QCOMPARE(Window(), window);
    }

    void okStoresEveryFieldAndKeepsTheOwnersLines() {
        NetworkOptions* window = Window();
        Ui::NetworkOptions& ui = window->Form();
        // The fields as tarnhold.conf has them.
        QCOMPARE(ui.PassivePortsEdit->text(), QString());
        QCOMPARE(ui.PassiveAddressEdit->text(), QStringLiteral("203.0.113.9"));
        QVERIFY(!ui.PortMappingCheck->isChecked());
        QVERIFY(!ui.Ipv6Check->isChecked());
        QVERIFY(!ui.HashPasswordsCheck->isChecked());
        QVERIFY(!ui.AllowFxpCheck->isChecked());
        QVERIFY(!ui.AnnounceCheck->isChecked());
        QCOMPARE(ui.TransferLogEdit->text(), QString());

        // The blanks around the range are trimmed: 40000-40009 is stored, and the window shows it
        // without blanks when reopened.
        Type(ui.PassivePortsEdit, QStringLiteral(" 40000-40009 "));
        Type(ui.PassiveAddressEdit, QStringLiteral("home.example.net"));
        ui.PortMappingCheck->click();
        ui.Ipv6Check->click();
        ui.HashPasswordsCheck->click();
        ui.AllowFxpCheck->click();
        ui.AnnounceCheck->click();
        Type(ui.TransferLogEdit, QStringLiteral("logs/xferlog"));
        QCOMPARE(Ok(window), QString());
        QVERIFY(!window->isVisible());

        ConfValues expected;
        expected.passivePorts = PortRange{40000, 40009};
        expected.passiveAddress = "home.example.net";
        expected.portMapping = true;
        expected.ipv6 = true;
        expected.hashPasswords = true;
        expected.transferLog = "logs/xferlog";
        expected.allowFxp = true;
        expected.announce = true;
        // ConfValues' == compares every field at once, so a field stored wrongly, or not stored at
        // all, fails here.
        QVERIFY(Stored() == expected);
        // The owner's comment, the blank line, the unknown key and CR LF all stay as they were,
        // and passive_address changes in its own line. Keys absent from the file are appended in a
        // fixed order, also with CR LF.
        QCOMPARE(ReadFile(ConfPath()), "#  my router forwards 21 only   \r\n"
                                       "passive_address = home.example.net\r\n"
                                       "\r\n"
                                       "future_key = 1\r\n"
                                       "passive_ports = 40000-40009\r\n"
                                       "port_mapping = yes\r\n"
                                       "ipv6 = yes\r\n"
                                       "allow_fxp = yes\r\n"
                                       "announce = yes\r\n"
                                       "password_storage = hashed\r\n"
                                       "transfer_log = logs/xferlog\r\n");

        // Opened again, it shows what is stored; "Ok" without a change
        // leaves the file as it is.
        window = Window();
        // `ui` still refers to the form of the same window, since Window() returns the same
        // object.
        QCOMPARE(ui.PassivePortsEdit->text(), QStringLiteral("40000-40009"));
        QCOMPARE(ui.PassiveAddressEdit->text(), QStringLiteral("home.example.net"));
        QVERIFY(ui.PortMappingCheck->isChecked());
        QVERIFY(ui.Ipv6Check->isChecked());
        QVERIFY(ui.HashPasswordsCheck->isChecked());
        QVERIFY(ui.AllowFxpCheck->isChecked());
        QVERIFY(ui.AnnounceCheck->isChecked());
        QCOMPARE(ui.TransferLogEdit->text(), QStringLiteral("logs/xferlog"));
        // An Ok without changes must leave the file byte for byte as it was, not even reordered.
        const std::string before = ReadFile(ConfPath());
        QCOMPARE(Ok(window), QString());
        QCOMPARE(ReadFile(ConfPath()), before);
    }

    void aRefusedValueSaysWhyAndStoresNothing_data() {
        QTest::addColumn<QString>("ports");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("reason");
        QTest::newRow("reversed range") << "2000-1000" << "203.0.113.9" << "passive_ports '2000-1000'";
        QTest::newRow("privileged ports") << "80-90" << "203.0.113.9" << "passive_ports '80-90'";
        QTest::newRow("one number") << "40000" << "203.0.113.9" << "passive_ports '40000'";
        // A good range does not get stored beside a refused address.
        QTest::newRow("bad address") << "40000-40009" << "my host!" << "passive_address 'my host!'";
    }
    // Each row also ticks port mapping, so a refusal must keep that change out of the store as
    // well.
    void aRefusedValueSaysWhyAndStoresNothing() {
        QFETCH(QString, ports);
        QFETCH(QString, address);
        QFETCH(QString, reason);
        const ConfValues before = Stored();
        NetworkOptions* window = Window();
        Type(window->Form().PassivePortsEdit, ports);
        Type(window->Form().PassiveAddressEdit, address);
        window->Form().PortMappingCheck->click();
        const QString shown = Ok(window);
        // The message starts with the key and the refused value, quoted.
        QVERIFY2(shown.startsWith(reason), qPrintable(shown));
        // The window stays open with the typed values, so the owner can correct them.
        QVERIFY(window->isVisible());
        QVERIFY(Stored() == before);
        QCOMPARE(ReadFile(ConfPath()), kHandWritten);
        // Mended, the same window stores.
        Type(window->Form().PassivePortsEdit, QStringLiteral("40000-40009"));
        // Emptying the public address is accepted, and the corrected Ok stores an empty
        // passiveAddress.
        Type(window->Form().PassiveAddressEdit, QString());
        QCOMPARE(Ok(window), QString());
        QVERIFY(!window->isVisible());
        QVERIFY(Stored().passivePorts == (PortRange{40000, 40009}));
        QCOMPARE(Stored().passiveAddress, std::string());
    }

    void escapeStoresNothingAndTheNextOpeningShowsTheStoredValues() {
        NetworkOptions* window = Window();
        Type(window->Form().PassivePortsEdit, QStringLiteral("40000-40009"));
        window->Form().PortMappingCheck->click();
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!window->isVisible());
        // The store must still hold exactly what kHandWritten parses to, so neither the range nor
        // the check box typed before Escape reached it.
        QVERIFY(Stored() == ParseConf([] {
                    ConfFile file;
                    file.SetText(kHandWritten);
                    return file;
                }()));
        QCOMPARE(ReadFile(ConfPath()), kHandWritten);
        window = Window();
        // The next opening fills the fields again from the store, so the text typed before Escape
        // is gone.
        QCOMPARE(window->Form().PassivePortsEdit->text(), QString());
        QVERIFY(!window->Form().PortMappingCheck->isChecked());
    }

    void aFailedSaveIsLoggedAndTheValuesAreStoredAllTheSame() {
        NetworkOptions* window = Window();
        // A folder where the file should be: the file cannot replace it.
        std::filesystem::remove(ConfPath());
        std::filesystem::create_directory(ConfPath());
        Type(window->Form().PassivePortsEdit, QStringLiteral("40000-40009"));
        QCOMPARE(Ok(window), QString());
        QVERIFY(!window->isVisible());
        // The failure is logged in maroon, naming the path and then the reason, and Ok shows no
        // message box.
        QVERIFY(LastLine().startsWith(QStringLiteral("Could not save the network options in ") +
                                      QString::fromStdString(ConfPath().string()) + ": "));
        QCOMPARE(LastLineColour(window_->Log()), kMaroon);
        // The values still reach the store even though the file was not written.
        QVERIFY(Stored().passivePorts == (PortRange{40000, 40009}));
        // Removes the directory so that the next init can write the conf file again.
        std::filesystem::remove(ConfPath());
    }

    // Unlike the passive settings, the limits need no new Start: the next
    // login already meets Bob's "Max logins".
    void theLimitsApplyAtOnce() {
        {
            // Bob's Max logins is set to one directly in the store, under its lock. Until the
            // limits are applied, two logins still succeed.
            AccountStore::Lock lock(server_->store);
            for (account_s* a = server_->store.accounts.head; a != nullptr; a = a->next) {
                if (std::string(a->login) == "bob") a->maxlogins = 1;
            }
        }
        QCOMPARE(NewClient().Do("login bob pw"), QStringLiteral("ok logged in"));
        QCOMPARE(NewClient().Do("login bob pw"), QStringLiteral("ok logged in"));

        NetworkOptions* window = Window();
        QVERIFY(!window->Form().ApplyLimitsCheck->isChecked());
        window->Form().ApplyLimitsCheck->click();
        QCOMPARE(Ok(window), QString());
        QVERIFY(Stored().applyLimits);
        // apply_limits is absent from the hand-written file, so it is appended as the last line.
        QVERIFY(ReadFile(ConfPath()).ends_with("apply_limits = yes\r\n"));
        // The third login is refused as soon as Ok is clicked, with no Stop and Start in between.
        QCOMPARE(NewClient().Do("login bob pw"),
                 QStringLiteral("error 530 Too many sessions for this account"));
        // The two sessions from before stay; Alice is not limited by Bob.
        QCOMPARE(clients_[0]->Do("noop"), QStringLiteral("ok 200 NOOP command successful"));
        QCOMPARE(NewClient().Do("login alice pw"), QStringLiteral("ok logged in"));

        window = Window();
        QVERIFY(window->Form().ApplyLimitsCheck->isChecked());
        // Clearing the box again lifts the limit from the very next login.
        window->Form().ApplyLimitsCheck->click();
        QCOMPARE(Ok(window), QString());
        QCOMPARE(NewClient().Do("login bob pw"), QStringLiteral("ok logged in"));
    }

    void theRangeReachesTheServerAtTheNextStart() {
        NetworkOptions* window = Window();
        Type(window->Form().PassivePortsEdit, QStringLiteral("40000-40009"));
        QCOMPARE(Ok(window), QString());
        QString address;
        int port = 0;
        // Not before the next Start: sessions pick from 10000-32000 still.
        Pasv(address, port);
        // Until the restart, sessions still draw ports from 10000-32000.
        QVERIFY(port >= 10000 && port <= 32000);
        window_->Form().StopItem->trigger();
        window_->Form().StartItem->trigger();
        // The last log line confirms the server is listening again before the next client
        // connects.
        QCOMPARE(LastLine(), Listening());
        // Two clients, each getting a port in the new range, show the range holds for every new
        // session, not only the first.
        for (int i = 0; i < 2; ++i) {
            Pasv(address, port);
            QCOMPARE(address, QStringLiteral("127.0.0.1"));
            // Ports of the range that another program holds are skipped.
            QVERIFY2(port >= 40000 && port <= 40009, qPrintable(QString::number(port)));
        }
    }
};

QTEST_MAIN(NetworkOptionsTest)
#include "network_options_test.moc"
