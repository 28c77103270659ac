/*
 * The server object shared by every FTP session: it makes and frees the sessions for the base
 * listener, checks logins against `store`, and holds the FTPS credentials, passive settings,
 * transfer log, port mapping and announcement. PrepareToListen runs before each Start and takes a
 * fresh conf snapshot, loading credentials only when FTPS is on. ListeningStarted and
 * ListeningStopped then start and stop the mapper and announcer. Credentials are cached in
 * credentials_ under tlsMutex_, while loadMutex_ lets only one caller read or make the files at a
 * time. Destruction raises shuttingDown, wakes waiting sessions, polls until no client remains and
 * then shuts the listener down.
 */
#include "engine/ftp_server.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "config/password_hash.h"
#include "config/settings.h"
#include "engine/ftp_thread.h"

CIP_FTPServer::CIP_FTPServer() = default;

CIP_FTPServer::~CIP_FTPServer() {
    // Sessions see the flag within about a second and end; connections
    // accepted meanwhile are closed at once by their connection threads.
    {
        std::lock_guard<std::mutex> guard(shutdownWakeMutex_);
        // Set while holding shutdownWakeMutex_, so a waiter that has just checked the flag and not
        // yet started waiting cannot miss the notify_all below.
        shuttingDown.store(true);
    }
    shutdownWake_.notify_all();
    while (ClientCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The sessions use the store and the events, which go with this object.
    ShutdownAndWait();
}

void CIP_FTPServer::SetIdleTimeout(int seconds) {
    CIP_CriticalSection guard(&lock);
    idleTimeout.store(seconds);
}

bool CIP_FTPServer::WaitUnlessShuttingDown(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> guard(shutdownWakeMutex_);
    return shutdownWake_.wait_for(guard, duration, [this] { return shuttingDown.load(); });
}

uint32_t CIP_FTPServer::Features() {
    AccountStore::Lock guard(store);
    const uint32_t features = store.options.features;
    // For example, options with only FEATURE_TLS_REQUIRED come back with FEATURE_TLS added, so
    // PrepareToListen loads credentials for them too.
    return (features & FEATURE_TLS_REQUIRED) != 0 ? features | FEATURE_TLS : features;
}

void CIP_FTPServer::SetCertificateFolder(std::string folder) {
    // An empty folder leaves the upgrader without files.
    if (!folder.empty()) {
        passwordUpgrader.SetFiles(SettingsFilesIn(folder), [this](const std::string& line) {
            events.Send(line.c_str(), EVENT_LOG_ERROR);
        });
    }
    std::lock_guard<std::mutex> guard(tlsMutex_);
    certificateFolder_ = std::move(folder);
}

std::shared_ptr<const TlsCredentials> CIP_FTPServer::LoadCredentials(std::string& error) {
    // Held for the whole load, so PrepareToListen and Credentials never make a key pair at once.
    // tlsMutex_ is only taken briefly to copy the folder, so readers of credentials_ don't wait
    // for key making.
    std::lock_guard<std::mutex> loading(loadMutex_);
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(tlsMutex_);
        folder = certificateFolder_;
    }
    // Used as the reason when no folder is set; the error then ends with this text.
    std::string reason = "no settings folder is known";
    auto credentials = folder.empty() ? nullptr : TlsCredentials::LoadOrCreate(folder, reason);
    if (!credentials) {
        error = "Could not load the FTPS certificate and key in " + folder + ": " + reason;
    }
    return credentials;
}

void CIP_FTPServer::SetPassiveOptions(uint16_t low, uint16_t high, const std::string& address) {
    passivePorts.Set(low, high);
    publicAddress.Set(address, [this](const std::string& line) {
        events.Send(line.c_str(), EVENT_LOG_ERROR);
    });
}

void CIP_FTPServer::ReportDamagedPassword(const std::string& name) {
    {
        std::lock_guard<std::mutex> guard(damagedMutex_);
        // insert fails for a name already reported, so each account is logged once until
        // PrepareToListen clears the set.
        if (!damagedReported_.insert(name).second) return;
    }
    const std::string line = "The stored password of account " + name + " is damaged: set a new one";
    events.Send(line.c_str(), EVENT_LOG_ERROR);
}

bool CIP_FTPServer::PrepareToListen(std::string& error) {
    {
        std::lock_guard<std::mutex> guard(damagedMutex_);
        damagedReported_.clear();
    }
    // tarnhold.conf's settings apply from one Start to the next.
    const ConfValues conf = store.ConfSnapshot();
    // A router forwards ports one by one, so mapping needs a range of its
    // own when the owner set none.
    const PortRange ports = conf.passivePorts.value_or(
        conf.portMapping ? PortRange{kMappedPassiveLow, kMappedPassiveHigh} : PortRange{});
    SetPassiveOptions(ports.low, ports.high, conf.passiveAddress);
    mapPorts_ = conf.portMapping;
    announce_ = conf.announce;
    SetIPv6(conf.ipv6);
    mappedRange_ = ports;
    std::string logPath = conf.transferLog;
    // A relative name such as "xfer.log" is joined to the settings folder; absolute names, and any
    // name when no folder is set, are used as given.
    if (!logPath.empty() && logPath.front() != '/') {
        std::lock_guard<std::mutex> guard(tlsMutex_);
        if (!certificateFolder_.empty()) logPath = certificateFolder_ + "/" + logPath;
    }
    transferLog.SetPath(
        logPath, [this](const std::string& line) { events.Send(line.c_str(), EVENT_LOG_ERROR); });
    // A Start reads the files afresh, so the owner's new pair is taken up.
    std::shared_ptr<const TlsCredentials> credentials;
    if ((Features() & FEATURE_TLS) != 0) {
        credentials = LoadCredentials(error);
        // Returning here leaves credentials_ as it was; with FTPS off, null is stored and
        // Credentials loads on demand later.
        if (!credentials) return false;
    }
    std::lock_guard<std::mutex> guard(tlsMutex_);
    credentials_ = std::move(credentials);
    return true;
}

void CIP_FTPServer::ListeningStarted(uint16_t port) {
    if (announce_) {
        announcer_.Start(AnnouncedName(LocalHostName()), AnnouncedServices(port),
                         ListeningOnIPv6(), [this](const std::string& line, bool error) {
                             events.Send(line.c_str(), error ? EVENT_LOG_ERROR : EVENT_LOG_TEXT);
                         });
    }
    if (!mapPorts_) return;
    portMapper_.Start(
        PortsToMap(port, mappedRange_.low, mappedRange_.high),
        [this](const std::string& line, bool error) {
            events.Send(line.c_str(), error ? EVENT_LOG_ERROR : EVENT_LOG_TEXT);
        },
        [this](uint32_t address) { publicAddress.SetFromRouter(address); });
}

void CIP_FTPServer::ListeningStopped(bool exiting) {
    portMapper_.Stop(exiting);
    publicAddress.SetFromRouter(0);
    announcer_.Stop(exiting);
}

std::shared_ptr<const TlsCredentials> CIP_FTPServer::Credentials() {
    {
        std::lock_guard<std::mutex> guard(tlsMutex_);
        if (credentials_) return credentials_;
    }
    // Loaded outside the lock: making a key takes a moment.
    std::string error;
    auto credentials = LoadCredentials(error);
    if (!credentials) return nullptr;
    std::lock_guard<std::mutex> guard(tlsMutex_);
    // Another thread may have stored credentials while this one loaded; the first stored pair wins
    // and every caller gets that one.
    if (!credentials_) credentials_ = credentials;
    return credentials_;
}

int LooksLikeEmailAddress(const char* password) {
    if (password == nullptr) return 0;
    const char* at = std::strchr(password, '@');
    if (at == nullptr) return 0;
    const char* dot = std::strchr(at, '.');
    if (dot == nullptr) return 0;
    return dot[1] != '\0' ? 1 : 0;
}

account_s* CIP_FTPServer::FindAccount(const char* userName, const char* password,
                                      const char** message) {
    const char* outcome = "Password not accepted";
    account_s* found = nullptr;
    // A null name or password matches nothing and reports "Password not accepted".
    if (userName == nullptr || password == nullptr) {
        // nothing can match
    } else if (store.anonymous.enabled != 0 && strcasecmp(userName, "anonymous") == 0) {
        if (store.options.anonemailcheck == 0 || LooksLikeEmailAddress(password)) {
            outcome = "Password OK";
            found = &store.anonymous;
        } else {
            outcome = "Please send correct e-mail address as password";
        }
    } else {
        for (account_s* a = store.accounts.head; a != nullptr; a = a->next) {
            // The first enabled account whose name and password match wins. strnlen keeps the read
            // inside the password field even when it has no terminator.
            if (a->enabled != 0 && strcasecmp(a->login, userName) == 0 &&
                PasswordMatches(
                    std::string_view(a->password, strnlen(a->password, sizeof a->password)),
                    password)) {
                outcome = "Password is OK";
                found = a;
                break;
            }
        }
    }
    if (message != nullptr) *message = outcome;
    return found;
}

CIP_WSServer::ConnectionLimit CIP_FTPServer::CurrentConnectionLimit() {
    const auto [applied, limit] = store.AppliedUserLimit();
    return {applied, limit};
}

// Texts are dropped, matching ReportsText returning false.
void CIP_FTPServer::ReportText(const char*) {}

// The nothrow new gives null when memory runs out, so no session is made instead of an exception
// being thrown.
CIP_WSThread* CIP_FTPServer::CreateSession() { return new (std::nothrow) CIP_FTPThread(this); }

void CIP_FTPServer::ReleaseSession(CIP_WSThread* session) { delete session; }
