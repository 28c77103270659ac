// AddressForOthers: the "Address for others" window (Tools). It shows the
// address someone elsewhere types to reach this server (ftp://HOST:PORT/),
// where that address comes from (the owner's public address, the router's
// external address, or only the local address, with the reason the
// internet cannot reach it), a Copy button and the address as a QR code
// for a phone's camera. Opened again, it looks afresh: the router may have
// answered meanwhile.
//
// GUI thread only; the server must outlive it.
#pragma once

#include <QDialog>
#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "engine/port_mapper.h"

class CIP_FTPServer;

namespace Ui {
class AddressForOthers;
}

// What decides the address, gathered from the server.
struct AddressFacts {
    bool listening = false;
    uint32_t port = 21;
    // tarnhold.conf's passive_address (a text: an address or a name) and
    // whether the server announces it (it is public, or a name that
    // resolved to a public address).
    std::string ownersAddress;
    bool ownersAddressAnnounced = false;
    bool portMapping = false;
    PortMappingOutcome mapping;
    // The router's external address the server announces; empty: none.
    std::string routersAddress;
    std::string localAddress;
};

// The address and the sentence saying where it comes from.
struct AddressShown {
    std::string url;
    std::string source;
    bool reachable = false;  // from the internet
};

// The address someone elsewhere uses, from the facts. Any thread.
AddressShown DescribeAddress(const AddressFacts& facts);

// A QR code of `text` (ECC level M), `scale` pixels a module, with the
// quiet zone of four modules; a null image when it cannot be made.
QImage QrCodeImage(const std::string& text, int scale);

class AddressForOthers : public QDialog {
    Q_OBJECT
public:
    // `localAddress` gives the address the owner's own network reaches.
    AddressForOthers(CIP_FTPServer& server, std::function<std::string()> localAddress,
                     QWidget* parent = nullptr);
    ~AddressForOthers() override;

    // Looks at the server afresh, then shows and activates the window.
    void Open();

    Ui::AddressForOthers& Form() const { return *ui_; }
    // The address shown now.
    const AddressShown& Shown() const { return shown_; }

    // "Copy": the address to the clipboard.
    void CopyClick();

private:
    AddressFacts Gather();

    std::unique_ptr<Ui::AddressForOthers> ui_;
    CIP_FTPServer& server_;
    std::function<std::string()> localAddress_;
    AddressShown shown_;
};
