// The DNS-SD module's one exported symbol (kDnssdEntryName in engine/dnssd.h).
#include "engine/avahi_publication.h"
#include "engine/dnssd.h"

extern "C" [[gnu::visibility("default")]] const DnssdModuleTable* tarnhold_dnssd_module() {
    static constexpr DnssdModuleTable kModule{&AvahiPublication::Start};
    return &kModule;
}

// The loader looks the entry up by name; a type that drifted from the
// shared declaration would show here.
[[maybe_unused]] static constexpr DnssdModuleEntry kEntryMatches = &tarnhold_dnssd_module;
