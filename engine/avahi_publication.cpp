#include "engine/avahi_publication.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <sys/time.h>

#include <utility>

namespace {

// Renames before giving up, which only a network full of servers of one
// name would use up.
constexpr int kMostRenames = 100;

}  // namespace

AvahiPublication::AvahiPublication(std::string name, std::vector<DnssdService> services, bool ipv6,
                                   DnssdReports reports)
    : services_(std::move(services)),
      protocol_(ipv6 ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET),
      reports_(std::move(reports)),
      name_(std::move(name)) {}

std::unique_ptr<DnssdPublication> AvahiPublication::Start(const std::string& name,
                                                          const std::vector<DnssdService>& services,
                                                          bool ipv6, DnssdReports reports) {
    std::unique_ptr<AvahiPublication> publication(
        new AvahiPublication(name, services, ipv6, std::move(reports)));
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    publication->poll_ = poll;
    // Connecting makes D-Bus calls, which wait for the daemon: they run on
    // Avahi's thread, as the first thing it does.
    const AvahiPoll* api = poll != nullptr ? avahi_threaded_poll_get(poll) : nullptr;
    timeval now{};
    if (api == nullptr ||
        api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &Connect, publication.get()) ==
            nullptr ||
        avahi_threaded_poll_start(poll) < 0) {
        publication->Fail("Avahi's thread could not be started");
        return nullptr;
    }
    return publication;
}

AvahiPublication::~AvahiPublication() {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_stop(poll_);
    // The daemon withdraws the services of a client that goes.
    if (client_ != nullptr) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
}

void AvahiPublication::Connect(AvahiTimeout*, void* self) {
    auto* publication = static_cast<AvahiPublication*>(self);
    int error = 0;
    // No AVAHI_CLIENT_NO_FAIL: without a daemon this fails at once and is
    // reported once, rather than waiting for a daemon that may never come.
    publication->client_ = avahi_client_new(avahi_threaded_poll_get(publication->poll_),
                                            AvahiClientFlags(0), &OnClient, publication, &error);
    if (publication->client_ == nullptr) {
        // Freed with the client that failed.
        publication->group_ = nullptr;
        publication->Fail(avahi_strerror(error));
    }
}

void AvahiPublication::OnClient(AvahiClient* client, AvahiClientState state, void* self) {
    // Called from within avahi_client_new too, before client_ is set: the
    // client comes as the argument.
    auto* publication = static_cast<AvahiPublication*>(self);
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            publication->Register(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name is changing: our records go with the
            // old one and are registered again once it runs.
            if (publication->group_ != nullptr) avahi_entry_group_reset(publication->group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            publication->Fail(avahi_strerror(avahi_client_errno(client)));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
    }
}

void AvahiPublication::OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* publication = static_cast<AvahiPublication*>(self);
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            publication->reports_.announced(publication->name_);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Another machine of the network holds the name.
            publication->Rename();
            avahi_entry_group_reset(group);
            publication->Register(avahi_entry_group_get_client(group));
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            publication->Fail(
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

void AvahiPublication::Register(AvahiClient* client) {
    if (failed_) return;
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client, &OnGroup, this);
        if (group_ == nullptr) return Fail(avahi_strerror(avahi_client_errno(client)));
    }
    if (avahi_entry_group_is_empty(group_) == 0) return;
    for (int renames = 0; renames <= kMostRenames; ++renames) {
        int result = AVAHI_OK;
        for (const DnssdService& service : services_) {
            // avahi_string_list_add puts each string first.
            AvahiStringList* txt = nullptr;
            for (auto text = service.txt.rbegin(); text != service.txt.rend(); ++text) {
                txt = avahi_string_list_add(txt, text->c_str());
            }
            result = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, protocol_, AvahiPublishFlags(0), name_.c_str(),
                service.type.c_str(), nullptr, nullptr, service.port, txt);
            avahi_string_list_free(txt);
            if (result < 0) break;
        }
        if (result == AVAHI_ERR_COLLISION) {
            // This daemon already holds the name (another server of this
            // machine): the group stays uncommitted, so nobody saw it.
            Rename();
            avahi_entry_group_reset(group_);
            continue;
        }
        if (result >= 0) result = avahi_entry_group_commit(group_);
        if (result < 0) Fail(avahi_strerror(result));
        return;
    }
    Fail(avahi_strerror(AVAHI_ERR_COLLISION));
}

void AvahiPublication::Rename() {
    char* other = avahi_alternative_service_name(name_.c_str());
    if (other == nullptr) return;
    name_ = other;
    avahi_free(other);
}

void AvahiPublication::Fail(const char* reason) {
    if (failed_) return;
    failed_ = true;
    reports_.failed(reason);
}
