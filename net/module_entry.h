// The entry point of one of the program's own shared modules (the TLS and
// DNS-SD code), which are loaded only when first needed so that a server
// without them maps none of their libraries.
#pragma once

#include <string>

// Opens the module at `path` and finds its entry point `entryName`. Returns
// the entry, or null with the reason in `error`: "the place of the WHAT
// module FILE is unknown" for an empty path, "cannot load the WHAT module
// PATH (REASON)" otherwise. A module opened stays loaded for the life of
// the process (its code may still run while the process ends). Any
// thread; the caller keeps what it loaded.
void* OpenModuleEntry(const std::string& path, const char* what, const char* fileName,
                      const char* entryName, std::string& error);
