/*
 * Writes a routing to JSON text and parses it back in memory, comparing fields, then checks that
 * incomplete input is refused.
 */
#include "tools/sources_fixtures/dev_routing.hpp"

#include <gtest/gtest.h>

namespace norvex::tools {
namespace {

TEST(DevRouting, FilesRoundTrip) {
    DevRouting r;
    r.endpoints.crossref_base = "https://api.crossref.test";
    r.endpoints.pdf_mirror_host = "mirror.test";
    r.routing.ca_pem = "-----BEGIN CERTIFICATE-----\n...\n";
    r.routing.connect_to = {"::127.0.0.1:4443"};
    DevRouting back = dev_routing_from_json(dev_routing_to_json(r));
    EXPECT_EQ(back.endpoints.crossref_base, r.endpoints.crossref_base);
    EXPECT_EQ(back.endpoints.pdf_mirror_host, r.endpoints.pdf_mirror_host);
    // Never set above, so this pins a default that must survive the trip.
    EXPECT_EQ(back.endpoints.arxiv_site_domain, "arxiv.org");
    EXPECT_EQ(back.routing.ca_pem, r.routing.ca_pem);
    EXPECT_EQ(back.routing.connect_to, r.routing.connect_to);
    // Well-formed JSON without the routing part must throw, not yield a half-filled result.
    EXPECT_THROW(dev_routing_from_json(R"({"endpoints": {}})"), std::exception);
}

}  // namespace
}  // namespace norvex::tools
