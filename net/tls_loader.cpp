// The two factories of net/tls.h, answered by the TLS module, which is
// loaded on their first use and then kept for the life of the process
// (its objects and their code must outlive every session).
#include <mutex>
#include <string>

#include "net/module_entry.h"
#include "net/tls.h"

namespace {

std::mutex moduleMutex;
std::string modulePath;                // guarded by moduleMutex
const TlsModuleTable* loadedModule = nullptr;  // guarded by moduleMutex

const TlsModuleTable* Module(std::string& error) {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (loadedModule == nullptr) {
        if (void* entry = OpenModuleEntry(modulePath, "TLS", kTlsModuleName, kTlsEntryName, error)) {
            loadedModule = reinterpret_cast<TlsModuleEntry>(entry)();
        }
    }
    return loadedModule;
}

}  // namespace

void SetTlsModulePath(std::string path) {
    std::lock_guard<std::mutex> guard(moduleMutex);
    modulePath = std::move(path);
}

std::shared_ptr<const TlsCredentials> TlsCredentials::LoadOrCreate(const std::string& folder,
                                                                   std::string& error) {
    const TlsModuleTable* module = Module(error);
    return module != nullptr ? module->loadOrCreate(folder, error) : nullptr;
}

std::unique_ptr<TlsContext> TlsContext::Create(std::shared_ptr<const TlsCredentials> credentials) {
    // Credentials come only from the module, so it is loaded by now.
    std::string unused;
    const TlsModuleTable* module = credentials ? Module(unused) : nullptr;
    return module != nullptr ? module->createContext(std::move(credentials)) : nullptr;
}
