#pragma once

// A routing file sends the metadata sources of a developer tool to loopback fixtures: the
// endpoints, the CA to trust and where to connect. Developer tools only; the application never
// reads one.

#include <filesystem>
#include <string>

#include "base/http/http.hpp"
#include "core/sources/endpoints.hpp"

namespace norvex::tools {

struct DevRouting {
    core::SourceEndpoints endpoints;
    base::http::Routing routing;
};

std::string dev_routing_to_json(const DevRouting& r);
DevRouting dev_routing_from_json(const std::string& text);

// When NORVEX_DEV_SOURCES names a routing file, applies it to this process; returns whether it
// did. A file that cannot be read or parsed is an error (thrown), not silently ignored.
bool apply_dev_source_routing_from_env();

}  // namespace norvex::tools
