/*
 * Loads one shared module with dlopen and resolves a single named entry point, turning any failure
 * into a readable message in the caller's error string.
 */
#include "net/module_entry.h"

#include <dlfcn.h>

void* OpenModuleEntry(const std::string& path, const char* what, const char* fileName,
                      const char* entryName, std::string& error) {
    if (path.empty()) {
        error = std::string("the place of the ") + what + " module " + fileName + " is unknown";
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle == nullptr ? nullptr : dlsym(handle, entryName);
    if (entry == nullptr) {
        // When the loader gives no reason, the message says "no entry point" instead.
        const char* reason = dlerror();
        error = std::string("cannot load the ") + what + " module " + path + " (" +
                (reason != nullptr ? reason : "no entry point") + ")";
        if (handle != nullptr) dlclose(handle);
    }
    return entry;
}
