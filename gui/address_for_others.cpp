/*
 * Works out the address someone elsewhere uses to reach the FTP server, and shows it in a window
 * with a Copy button and a QR code. Gather collects the server's state into AddressFacts: whether
 * it listens, the port (read under the store lock), the configured address and port-mapping
 * setting, the router's answer and the announced public address. DescribeAddress then chooses the
 * URL and the sentence explaining where it comes from, and QrCodeImage draws the URL. Open runs
 * these steps in that order on each call and keeps the result in shown_, which CopyClick puts on
 * the clipboard.
 */
#include "gui/address_for_others.h"

#include <arpa/inet.h>
#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "config/account_store.h"
#include "engine/ftp_server.h"
#include "ui_address_for_others.h"

namespace {

// The quiet zone around a QR code, in modules, as readers expect it.
constexpr int kQuietZone = 4;
// Pixels per module in the window's QR code; a 21-module code with its quiet zone is (21 + 8) * 6
// = 174 pixels a side.
constexpr int kQrScale = 6;

// Why only the owner's own network reaches the local address.
std::string WhyOnlyLocal(const AddressFacts& facts) {
    // Checked first because an owner's address that is set, even one that is not announced, keeps
    // Gather from treating the announced address as the router's.
    if (!facts.ownersAddress.empty() && !facts.ownersAddressAnnounced) {
        return "the public address set in Network options (" + facts.ownersAddress +
               ") is not public, or has not been looked up yet.";
    }
    // With no owner's address and no port mapping, the router cannot supply an address either, so
    // the router's state is not worth reporting.
    if (!facts.portMapping) {
        return "no public address is set, and the router is not asked to forward the ports "
               "(both in Tools, Network options).";
    }
    // Every state except Forwarded returns here; Off and Asking both mean that no answer has come
    // yet.
    switch (facts.mapping.state) {
        case PortMappingOutcome::State::Off:
        case PortMappingOutcome::State::Asking:
            return "the router has not answered yet.";
        case PortMappingOutcome::State::Failed:
            return "the router does not forward the ports (" + facts.mapping.reason + ").";
        case PortMappingOutcome::State::Forwarded:
            break;
    }
    // The router forwards, but its own address is not one the internet
    // reaches: the port-mapping line says why, without its prefix.
    std::string reason = facts.mapping.reason;
    // For example, "Port mapping: X" becomes "X."; a reason that was empty, or that was only the
    // prefix, gets the default wording.
    const std::string prefix = "Port mapping: ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    if (reason.empty()) reason = "the router gave no external address";
    return reason + ".";
}

}  // namespace

AddressShown DescribeAddress(const AddressFacts& facts) {
    const std::string port = std::to_string(facts.port);
    auto url = [&port](const std::string& host) { return "ftp://" + host + ":" + port + "/"; };
    // The local URL is still filled in, so the window always has an address to show and copy.
    if (!facts.listening) {
        return {url(facts.localAddress), "The server is not listening: Start it first.", false};
    }
    if (!facts.ownersAddress.empty() && facts.ownersAddressAnnounced) {
        return {url(facts.ownersAddress),
                "Your public address, as set in Network options. Your router must forward port " +
                    port + " and the passive ports to this computer.",
                true};
    }
    // Gather fills routersAddress only when no owner's address is set, so with gathered facts this
    // branch is taken only when there is no owner's address.
    if (facts.portMapping && !facts.routersAddress.empty()) {
        const PortMappingResult& result = facts.mapping.result;
        return {url(facts.routersAddress),
                "The external address of your router " + result.router + ", which forwards port " +
                    port + " and the passive ports to this computer (" + result.method + ").",
                true};
    }
    return {url(facts.localAddress),
            "Only computers on your own network can reach this address: " + WhyOnlyLocal(facts),
            false};
}

QImage QrCodeImage(const std::string& text, int scale) {
    // Version 0 lets the library pick the smallest version that fits, and the 8-bit mode with case
    // sensitivity keeps the URL byte for byte. A failed encode (for example, text too long) gives
    // a null image, and Open then shows an empty pixmap.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) return {};
    // Each side of the image is (modules + 2 * 4) * scale pixels, and it is filled white so the
    // quiet zone stays light.
    const int modules = code->width + 2 * kQuietZone;
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The lowest bit of each module says whether it is dark.
            if ((code->data[y * code->width + x] & 1) == 0) continue;
            painter.fillRect((x + kQuietZone) * scale, (y + kQuietZone) * scale, scale, scale,
                             Qt::black);
        }
    }
    // Painting ends before the code is freed and the image is returned, so no active painter still
    // refers to the image.
    painter.end();
    QRcode_free(code);
    return image;
}

AddressForOthers::AddressForOthers(CIP_FTPServer& server,
                                   std::function<std::string()> localAddress, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::AddressForOthers>()),
      server_(server),
      localAddress_(std::move(localAddress)) {
    ui_->setupUi(this);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    connect(ui_->CopyButton, &QPushButton::clicked, this, &AddressForOthers::CopyClick);
    // Close only hides the window, so the same object is reused by the next Open.
    connect(ui_->CloseButton, &QPushButton::clicked, this, &QDialog::hide);
}

AddressForOthers::~AddressForOthers() = default;

AddressFacts AddressForOthers::Gather() {
    AddressFacts facts;
    facts.listening = server_.IsListening();
    {
        AccountStore::Lock lock(server_.store);
        facts.port = server_.store.options.port;
    }
    const ConfValues conf = server_.store.ConfSnapshot();
    facts.ownersAddress = conf.passiveAddress;
    facts.portMapping = conf.portMapping;
    facts.mapping = server_.PortMappingState();
    in_addr announced{};
    // The server announces a single address. When an owner's address is set, announcing it means
    // that address counted as public; otherwise the announced address is the one the router
    // reported.
    if (server_.publicAddress.Get(announced)) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &announced, text, sizeof text);
        if (facts.ownersAddress.empty()) {
            facts.routersAddress = text;
        } else {
            facts.ownersAddressAnnounced = true;
        }
    }
    // Asked on every Gather, so a local address that changed since the last Open is picked up.
    facts.localAddress = localAddress_();
    return facts;
}

void AddressForOthers::Open() {
    // Facts are gathered afresh on each Open, because the router may have answered since the
    // window was last shown.
    shown_ = DescribeAddress(Gather());
    ui_->AddressEdit->setText(QString::fromStdString(shown_.url));
    ui_->SourceLabel->setText(QString::fromStdString(shown_.source));
    ui_->QrLabel->setPixmap(QPixmap::fromImage(QrCodeImage(shown_.url, kQrScale)));
    // Screen readers get the URL the image encodes.
    ui_->QrLabel->setAccessibleDescription(QString::fromStdString(shown_.url));
    show();
    raise();
    activateWindow();
}

void AddressForOthers::CopyClick() {
    QApplication::clipboard()->setText(QString::fromStdString(shown_.url));
}
