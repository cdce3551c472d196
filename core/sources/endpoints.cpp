/*
 * Keeps one process-wide set of endpoints behind a mutex; readers get a copy made under the lock,
 * so a concurrent replacement can't change strings they are using.
 */
#include "core/sources/endpoints.hpp"

#include <mutex>

namespace norvex::core {
namespace {
std::mutex g_mutex;
SourceEndpoints& current() {
    static SourceEndpoints endpoints;
    return endpoints;
}
}  // namespace

SourceEndpoints source_endpoints() {
    std::lock_guard lock(g_mutex);
    return current();
}

void set_source_endpoints(const SourceEndpoints& endpoints) {
    std::lock_guard lock(g_mutex);
    current() = endpoints;
}

std::vector<std::string> arxiv_hosts() {
    // One snapshot, so all three names come from the same set.
    SourceEndpoints e = source_endpoints();
    return {e.arxiv_site_domain, e.arxiv_labs_host, e.arxiv_export_host};
}

}  // namespace norvex::core
