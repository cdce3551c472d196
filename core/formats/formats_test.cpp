/*
 * Checks the text helpers for paper ids, URLs, lists, quoting and IP addresses, mostly with tables
 * of inputs and expected results. Failures of check_url_allowed are compared through their full
 * message, so the wording of those errors is fixed here as well. Many rows sit just inside or just
 * outside a limit; a change of a rule should show up as one failing row, named by its input.
 */
#include <gtest/gtest.h>

#include "core/error/service_error.hpp"
#include "core/formats/identifiers.hpp"
#include "core/formats/quoting.hpp"
#include "core/formats/text_lists.hpp"
#include "core/formats/url.hpp"

namespace {

using namespace norvex::core;
using Strings = std::vector<std::string>;

TEST(Identifiers, ArxivIdShapes) {
    for (const char* yes : {"2401.1234", "2401.12345", "2401.12345v2", "0704.0001v10", "hep-th/9901001",
                            "hep-th/9901001v3", "math.GT/0309136", "cs/0112017", "solv-int/9901001"}) {
        EXPECT_TRUE(is_arxiv_id(yes)) << yes;
    }
    // Near misses: six or three digits after the dot, a "v" without digits, a capital archive, a
    // lower-case subject class, six or eight digits after the slash, an empty archive, a scheme in
    // front.
    for (const char* no : {"2401.123456", "2401.123", "240.12345", "2401.12345v", "2401.12345vx", "2401.12a45",
                           "HEP-TH/9901001", "math.gt/0309136", "hep-th/990100", "hep-th/99010012", "/9901001",
                           ".GT/0309136", "arxiv:2401.12345", "", "hep-th/9901001v"}) {
        EXPECT_FALSE(is_arxiv_id(no)) << no;
    }
}

TEST(Identifiers, Stripping) {
    // Only the first colon ends the scheme, so the one inside the DOI stays.
    EXPECT_EQ(strip_id_scheme("doi:10.1/a:b"), "10.1/a:b");
    EXPECT_EQ(strip_id_scheme("2401.1"), "2401.1");
    EXPECT_EQ(strip_id_scheme("local:"), "");
    EXPECT_EQ(strip_doi_url("\u00a0 10.1000/xyz \n"), "10.1000/xyz");
    EXPECT_EQ(strip_doi_url("https://doi.org/10.1/x"), "10.1/x");
    EXPECT_EQ(strip_doi_url("http://dx.doi.org/10.1/x"), "10.1/x");
    // The prefixes are compared in exact case, so this address comes back whole.
    EXPECT_EQ(strip_doi_url("HTTPS://DOI.ORG/10.1/x"), "HTTPS://DOI.ORG/10.1/x");
    // Blanks are trimmed before the prefix is removed, so those behind the prefix remain.
    EXPECT_EQ(strip_doi_url("https://doi.org/  10.1/x"), "  10.1/x");
    // One prefix is removed, not a chain of them.
    EXPECT_EQ(strip_doi_url("https://doi.org/https://doi.org/10.1/x"), "https://doi.org/10.1/x");
}

// Reduces the outcome to a string, "allowed" or the error's text, so that each expectation is a
// single comparison.
std::string url_error(const std::string& url, const Strings& hosts) {
    try {
        check_url_allowed(url, hosts);
        return "allowed";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::BadRequest);
        return e.display();
    }
}

TEST(Identifiers, UrlAllowList) {
    const Strings arxiv = {"arxiv.org", "export.arxiv.org"};
    EXPECT_EQ(url_error("https://arxiv.org/pdf/1", arxiv), "allowed");
    EXPECT_EQ(url_error("https://www.ARXIV.org./x", arxiv), "host www.arxiv.org. is not in the allowlist "
                                                             "[\"arxiv.org\", \"export.arxiv.org\"]");
    EXPECT_EQ(url_error("https://www.arxiv.org/x", arxiv), "allowed");
    // Ending in the same letters is not enough; a dot must stand before the allowed name.
    EXPECT_EQ(url_error("https://evilarxiv.org/x", arxiv),
              "host evilarxiv.org is not in the allowlist [\"arxiv.org\", \"export.arxiv.org\"]");
    // What precedes the "@" is user information, so the host is evil.com.
    EXPECT_EQ(url_error("https://arxiv.org@evil.com/", arxiv),
              "host evil.com is not in the allowlist [\"arxiv.org\", \"export.arxiv.org\"]");
    EXPECT_EQ(url_error("https://x.org/", {}), "host x.org is not in the allowlist []");
    EXPECT_EQ(url_error("arxiv.org/pdf", arxiv), "invalid url arxiv.org/pdf: relative URL without a base");
    EXPECT_EQ(url_error("mailto:a@arxiv.org", arxiv), "url has no host: mailto:a@arxiv.org");
    EXPECT_EQ(url_error("http://", arxiv), "invalid url http://: empty host");
}

TEST(Url, HostsAreNormalisedLikeBrowsers) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: no host; "!reason" for a failure
    };
    const Case cases[] = {
        {"HTTP://Example.COM:80/a", "example.com"},
        {"https:\\\\example.com\\path", "example.com"},
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://0177.0.0.1./", "127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "[::1]"},
        {"http://[::ffff:10.0.0.1]/", "[::ffff:a00:1]"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
        {"http://b\u00fccher.example/", "xn--bcher-kva.example"},
        {"http://%41%42.com/", "ab.com"},
        {"http://EXAMPLE.com\u3002org/", "example.com.org"},
        {"  http://a.b/ \n", "a.b"},
        {"file:///etc/passwd", nullptr},
        {"file://server/share", "server"},
        {"foo://Host.X/", "Host.X"},
        {"urn:isbn:1", nullptr},
        {"http://1.2.3.256/", "!invalid IPv4 address"},
        {"http://1.2.3.4.5/", "!invalid IPv4 address"},
        {"http://[::1/", "!invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "!invalid IPv6 address"},
        {"http://a b/", "!invalid domain character"},
        {"http://a%25b/", "!invalid domain character"},
        {"http://a.b:99999/", "!invalid port number"},
        {"http://a.b:8x/", "!invalid port number"},
        {"https://:443/", "!empty host"},
        {"//a.b/", "!relative URL without a base"},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto parsed = parse_url(c.url, &reason);
        if (c.host != nullptr && c.host[0] == '!') {
            EXPECT_FALSE(parsed) << c.url;
            // Adding 1 skips the "!" marker, leaving the reason text.
            EXPECT_EQ(reason, c.host + 1) << c.url;
            continue;
        }
        // Has to be an ASSERT, since the checks below dereference the result.
        ASSERT_TRUE(parsed) << c.url << ": " << reason;
        if (c.host == nullptr) {
            EXPECT_FALSE(parsed->host) << c.url;
        } else {
            EXPECT_EQ(parsed->host.value_or("<none>"), c.host) << c.url;
        }
    }
    auto p = parse_url("https://a.b:8443/");
    EXPECT_EQ(p->scheme, "https");
    EXPECT_EQ(p->port, 8443);
    // 443 is the default port of https and is dropped, unlike 8443 above.
    EXPECT_EQ(parse_url("https://a.b:443/")->port, std::nullopt);
}

TEST(TextLists, SplitAndTerms) {
    // The no-break space is trimmed like an ordinary blank, and empty pieces disappear.
    EXPECT_EQ(split_trimmed(" a , b,,\u00a0c ", ','), (Strings{"a", "b", "c"}));
    EXPECT_EQ(split_trimmed(" ; ;", ';'), Strings{});
    EXPECT_EQ(split_trimmed("  solo ", ','), Strings{"solo"});
    EXPECT_EQ(split_trimmed("   ", ','), Strings{});
    // Whitespace and the characters | * ! ? separate terms, while hyphens and colons stay inside
    // them.
    EXPECT_EQ(search_terms("deep\nlearning\u00a0self-attention|a*b!c?d:e"),
              (Strings{"deep", "learning", "self-attention", "a", "b", "c", "d:e"}));
    EXPECT_EQ(search_terms(" !*?| \t"), Strings{});
}

TEST(TextLists, RemovingLabels) {
    EXPECT_EQ(remove_label_ignore_case({"ML", "ml", "ML2", "x"}, "Ml"), (Strings{"ML2", "x"}));
    // Case is ignored for ASCII letters only, so "É" does not match "é".
    EXPECT_EQ(remove_label_ignore_case({"Ébauche", "ébauche"}, "Ébauche"), Strings{"ébauche"});
    // Removal by list compares exact case: "ml" goes and "ML" stays.
    EXPECT_EQ(remove_listed_labels({"ML", "ml", "a"}, {"ml", "a"}), Strings{"ML"});
}

TEST(Quoting, QuoteLiteral) {
    EXPECT_EQ(quote_literal(""), "''");
    EXPECT_EQ(quote_literal("arxiv:1"), "'arxiv:1'");
    EXPECT_EQ(quote_literal("a\tb\\c\nd\re"), "'a\\tb\\\\c\\nd\\re'");
    // Double quotes are chosen only when the text has a single quote and no double one. With both
    // kinds, the next case keeps single quotes and escapes the inner one.
    EXPECT_EQ(quote_literal("it's"), "\"it's\"");
    EXPECT_EQ(quote_literal("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(quote_literal("say \"x\""), "'say \"x\"'");
    EXPECT_EQ(quote_literal("\x01é"), "'\x01é'");
}

TEST(Quoting, GlobalAddresses) {
    struct Case {
        const char* address;
        bool global;
    };
    const Case cases[] = {
        {"8.8.8.8", true},          {"172.32.0.1", true},         {"172.31.255.255", false},
        {"100.63.255.255", true},   {"100.64.0.1", false},        {"192.0.0.9", false},
        {"0.1.2.3", false},         {"10.1.1.1", false},          {"127.0.0.1", false},
        {"169.254.1.1", false},     {"192.0.2.1", false},         {"192.168.1.1", false},
        {"198.19.255.255", false},  {"198.20.0.0", true},         {"198.51.100.7", false},
        {"203.0.113.9", false},     {"224.0.0.1", false},         {"255.255.255.255", false},
        {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},     {"::", false},
        {"::1", false},             {"ff02::1", false},           {"fd00::1", false},
        {"fe80::1", false},         {"febf::1", false},           {"fec0::1", true},
        {"2001:db8::1", false},     {"2001:4860::1", true},       {"100::1", false},
        {"100:0:0:1::", true},      {"64:ff9b::808:808", false},  {"::8.8.8.8", true},
        {"2001::1", true},
    };
    for (const auto& c : cases) {
        auto a = IpAddress::parse(c.address);
        ASSERT_TRUE(a) << c.address;
        EXPECT_EQ(is_global_address(*a), c.global) << c.address;
    }
    EXPECT_FALSE(IpAddress::parse("not an address"));
}

}  // namespace
