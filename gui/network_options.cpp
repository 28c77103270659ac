/*
 * Edits the network keys of the configuration in a dialog. fields_ ties each key to either a line
 * edit or a check box, the latter with the texts meaning on and off. ShowStoredValues fills the
 * widgets from each key's show text. OkClick reads the widgets back, applies changed fields to
 * copies through SetConfValue, and commits the copies under the store lock only when every field
 * is accepted, then saves the file.
 */
#include "gui/network_options.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "config/account_store.h"
#include "config/conf_keys.h"
#include "engine/server_control.h"
#include "ui_network_options.h"

namespace {

}  // namespace

// A text field gives its trimmed text; a check box gives the field's on or off text.
std::string NetworkOptions::FieldText(const Field& field) {
    if (field.text != nullptr) return field.text->text().trimmed().toStdString();
    return field.check->isChecked() ? field.on : field.off;
}

NetworkOptions::NetworkOptions(AccountStore& store, SettingsFiles files, ServerLog& log,
                               QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::NetworkOptions>()),
      store_(store),
      files_(std::move(files)),
      log_(log) {
    ui_->setupUi(this);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    // Fields are checked in this order in OkClick, so the first refused one is the one reported.
    // The password check box stands for "hashed" when checked and "plain" when not.
    fields_ = {
        {"passive_ports", ui_->PassivePortsEdit, nullptr},
        {"passive_address", ui_->PassiveAddressEdit, nullptr},
        {"port_mapping", nullptr, ui_->PortMappingCheck},
        {"ipv6", nullptr, ui_->Ipv6Check},
        {"apply_limits", nullptr, ui_->ApplyLimitsCheck},
        {"allow_fxp", nullptr, ui_->AllowFxpCheck},
        {"announce", nullptr, ui_->AnnounceCheck},
        {"password_storage", nullptr, ui_->HashPasswordsCheck, "hashed", "plain"},
        {"transfer_log", ui_->TransferLogEdit, nullptr},
    };
    ShowStoredValues();
    connect(ui_->OkButton, &QPushButton::clicked, this, &NetworkOptions::OkClick);
}

NetworkOptions::~NetworkOptions() = default;

void NetworkOptions::ShowStoredValues() {
    const ConfValues values = store_.ConfSnapshot();
    for (const Field& field : fields_) {
        // Each key listed in fields_ must be one that FindConfKey knows, since its result is used
        // without a check.
        const std::string shown = FindConfKey(field.key)->show(values);
        if (field.text != nullptr) {
            field.text->setText(QString::fromStdString(shown));
        } else {
            field.check->setChecked(shown == field.on);
        }
    }
}

void NetworkOptions::Open() {
    // While the dialog is visible, unsaved edits are kept instead of being replaced by the stored
    // values.
    if (!isVisible()) ShowStoredValues();
    show();
    raise();
    activateWindow();
}

bool NetworkOptions::OkClick() {
    ConfFile conf;
    ConfValues stored;
    {
        // Copied under the lock so that checking the fields, which may show a message box, does
        // not hold it.
        AccountStore::Lock lock(store_);
        conf = store_.conf;
        stored = store_.confValues;
    }
    // Set on copies, so that a refused field leaves everything as it was.
    ConfValues values = stored;
    for (const Field& field : fields_) {
        const ConfKey& key = *FindConfKey(field.key);
        const std::string text = FieldText(field);
        // A field left as shown keeps its line as the owner wrote it, and
        // a file that was never needed stays unwritten.
        if (text == key.show(stored)) continue;
        // SetConfValue returns a reason when it refuses a value; the store and the file stay as
        // they were and the dialog stays open.
        if (std::optional<std::string> why = SetConfValue(conf, values, key, text)) {
            QMessageBox::warning(this, windowTitle(), QString::fromStdString(*why));
            return false;
        }
    }
    {
        // The text and the parsed values are committed together, so other readers never see one
        // without the other.
        AccountStore::Lock lock(store_);
        store_.conf = std::move(conf);
        store_.confValues = values;
    }
    // Writes nothing while the file is missing and no key has been set.
    if (!SaveConf(store_, files_)) {
        // errno is read right away, before building the message can change it.
        const int error = errno;
        const std::string text = "Could not save the network options in " + files_.confPath +
                                 ": " + std::strerror(error);
        log_.AppendLogLine(text.c_str(), LogStyle::Error);
    }
    // The dialog closes even when saving fails; the failure is only written to the log.
    hide();
    return true;
}

// Escape or closing the window only hides the dialog; the store is untouched, and the next Open
// reloads the stored values.
void NetworkOptions::reject() { hide(); }
