/*
 * Reads the scheme, host and port out of an absolute URL and passes over user info, path, query
 * and fragment. parse_url runs parse, which strips the input, reads the scheme and then takes one
 * of three routes: file, the other special schemes, or the rest. Host text goes to
 * parse_special_host, which decodes, applies IDNA and recognises IPv4, or to parse_opaque_host,
 * which mostly escapes; both share the IPv6 reader and writer. Helpers report bad input by
 * throwing Failure, which parse_url turns into an empty result and a reason. Nothing is kept
 * between calls.
 */
#include "core/formats/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace norvex::core {

namespace {

// Thrown by the helpers and caught in parse_url. The pointer refers to one of the string literals
// below, which live as long as the program, so it stays valid while the stack unwinds.
struct Failure {
    const char* reason;
};

constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kBadIdna = "invalid international domain name";

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Serves two ends: parse_port drops a port equal to this one, and is_special takes having a
// default port as the mark of a special scheme. Adding a scheme here changes both.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" has no default port, so it has to be named by itself.
bool is_special(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

// '%' is absent here, so an opaque host keeps its percent escapes as written.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// '%' is refused because a domain has been percent-decoded once by now: "%2541" has become "%41",
// which must not pass as a name with an escape left in it.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 -----------------------------------------------------------------------------------

std::array<uint16_t, 8> parse_ipv6(std::string_view in) {
    // The zeroes matter: "::" leaves its gap unwritten, and the IPv4 tail builds on the value
    // already in the piece.
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    // Index of the first piece after "::", once one has been seen.
    std::optional<size_t> compress;
    size_t p = 0;
    // Gives -1 past the end. Bytes are widened as unsigned, so 0xFF reads as 255 and cannot be
    // taken for the end.
    auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    // A leading colon is valid only as "::". Piece 0 then stays zero and reading goes on at piece
    // 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') throw Failure{kBadIpv6};
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) throw Failure{kBadIpv6};
        // The colon that ends a piece is consumed further down, so one met here is the second of a
        // "::". A second "::" is refused, as the size of each gap could not be told.
        if (at(p) == ':') {
            if (compress) throw Failure{kBadIpv6};
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // Stops after four digits; a fifth is then neither colon, dot nor end, and fails below.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(base::hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // The digits just read as hex were the first decimal number of an IPv4 tail, so p steps
        // back to read them again. The tail fills two pieces, hence at most six before it.
        if (at(p) == '.') {
            if (length == 0) throw Failure{kBadIpv6};
            p -= length;
            if (piece > 6) throw Failure{kBadIpv6};
            size_t numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        throw Failure{kBadIpv6};
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) throw Failure{kBadIpv6};
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = n;
                    } else if (*v4 == 0) {
                        throw Failure{kBadIpv6};
                    } else {
                        v4 = *v4 * 10 + n;
                    }
                    if (*v4 > 255) throw Failure{kBadIpv6};
                    ++p;
                }
                // Two numbers share a piece: 1 and 2 give 1 * 0x100 + 2 = 0x0102. The index moves
                // on after the second and the fourth.
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) throw Failure{kBadIpv6};
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end promises a piece that does not come, as in "1:".
            if (at(p) == -1) throw Failure{kBadIpv6};
        } else if (at(p) != -1) {
            throw Failure{kBadIpv6};
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first, so the zeroes land in the gap.
    // For "::1", compress is 1 and piece is 2, so one swap exchanges address[1] with address[7].
    // Without "::", exactly eight pieces are required.
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        throw Failure{kBadIpv6};
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    size_t best_start = 8, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equally long runs. If there is none,
        // best_start stays 8, an index the loop below does not reach.
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // Past the first piece one colon is enough, since the piece before has already written
            // its own: 1,0,0,2,0,0,0,3 becomes "[1:0:0:2::3]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- IPv4 -----------------------------------------------------------------------------------

std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
    // None means "not a number". A leading "0x" selects hex and another leading 0 octal, so "0x1f"
    // is 31 and "010" is 8, while "08" is none.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has nothing left after its prefix and counts as zero.
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d = 0;
        if (radix == 16 && is_hex(c)) {
            d = static_cast<unsigned>(base::hex_digit_value(c));
        } else if (radix != 16 && is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            d = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        v = v * radix + d;
        // The cap is above any IPv4 value, so the range checks in parse_ipv4 still refuse it, and
        // it keeps the next multiplication far from the 64-bit limit however many digits follow.
        if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // saturate: already out of range
    }
    return v;
}

// Empty parts are kept, and the result has at least one part even for empty text, so callers may
// use back() directly. The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) throw Failure{kBadIpv4};
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) throw Failure{kBadIpv4};
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) throw Failure{kBadIpv4};
    }
    // The last number fills all bytes the earlier ones leave. "127.1" has two numbers, so the last
    // may go up to 2^24 - 1, and 127 << 24 plus 1 gives 127.0.0.1. With four numbers the limit is
    // 256.
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) throw Failure{kBadIpv4};
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// ---- hosts ----------------------------------------------------------------------------------

std::string domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool punycode = false;
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && base::ascii_iequals(label.substr(0, 4), "xn--")) punycode = true;
    }
    // Plain ASCII names skip IDNA and are just lower-cased. A label starting with "xn--" is
    // already encoded and still goes through the library.
    if (ascii && !punycode) return base::ascii_lower(domain);
    char* out = nullptr;
    // Non-transitional processing keeps characters such as "ß" distinct instead of turning them
    // into "ss".
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) throw Failure{kBadIdna};
    // The library allocated the buffer, so the text is copied before idn2_free releases it.
    std::string result(out);
    idn2_free(out);
    if (result.empty()) throw Failure{kBadIdna};
    return base::ascii_lower(result);
}

std::string parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        // This also rules out a lone "[", so at least two characters remain and size() - 2 cannot
        // wrap.
        if (input.back() != ']') throw Failure{kBadIpv6};
        return serialize_ipv6(parse_ipv6(input.substr(1, input.size() - 2)));
    }
    // Decoding comes before the character check, so an escaped delimiter is caught as well:
    // "a%2Fb" becomes "a/b" and is refused.
    std::string decoded = base::percent_decode(input);
    // Invalid UTF-8 decodes to replacement characters, which IDNA then refuses.
    std::string text;
    size_t pos = 0;
    while (pos < decoded.size()) base::append_utf8(text, base::next_code_point(decoded, pos));
    std::string ascii = domain_to_ascii(text);
    for (char c : ascii) {
        if (forbidden_domain_char(static_cast<unsigned char>(c))) throw Failure{kBadDomainChar};
    }
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// Host of a scheme that is not special. It is neither decoded nor lower-cased, and "0x7f.1" stays
// as it is; control and non-ASCII bytes are escaped, so "é" becomes "%C3%A9".
std::string parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') throw Failure{kBadIpv6};
        return serialize_ipv6(parse_ipv6(input.substr(1, input.size() - 2)));
    }
    std::string out;
    for (char c : input) {
        auto u = static_cast<unsigned char>(c);
        if (forbidden_host_char(u)) throw Failure{kBadDomainChar};
        if (u < 0x20 || u >= 0x7F) {
            out += fmt::format("%{:02X}", u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Views into the text parse is working on. has_port tells "host:" with an empty port from "host"
// with no colon.
struct Authority {
    std::string_view host;
    std::string_view port;
    bool has_port = false;
};

Authority split_authority(std::string_view auth) {
    // The last '@' ends the user info, so "a@b@c" has the host "c".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    Authority a;
    bool brackets = false;
    for (size_t i = 0; i < auth.size(); ++i) {
        char c = auth[i];
        if (c == '[') brackets = true;
        if (c == ']') brackets = false;
        // Colons inside brackets belong to an IPv6 address. The first one outside ends the host,
        // and whatever follows is the port: "h:80:90" yields "80:90", which parse_port refuses.
        if (c == ':' && !brackets) {
            a.host = auth.substr(0, i);
            a.port = auth.substr(i + 1);
            a.has_port = true;
            return a;
        }
    }
    a.host = auth;
    return a;
}

std::optional<uint16_t> parse_port(std::string_view port, std::string_view scheme) {
    if (port.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : port) {
        if (!is_digit(c)) throw Failure{kBadPort};
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Checked at every digit, so v stays small enough not to overflow however long the port
        // is. Leading zeroes do no harm: "0080" is 80.
        if (v > 65535) throw Failure{kBadPort};
    }
    // A scheme without a default compares unequal to every number, so its port is kept.
    if (default_port(scheme) == v) return std::nullopt;
    return static_cast<uint16_t>(v);
}

ParsedUrl parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
    size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    // The views taken below (rest, the authority and its parts) point into this string, so it must
    // not change once the scheme has been read. The result holds its own copies.
    std::string input;
    for (char c : raw.substr(b, e - b)) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }

    ParsedUrl url;
    size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) throw Failure{kRelative};
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.')) {
        ++i;
    }
    // Anything that looks like a scheme is taken as one: "example.com:80" parses with the scheme
    // "example.com" and no host.
    if (i >= input.size() || input[i] != ':') throw Failure{kRelative};
    url.scheme = base::ascii_lower(std::string_view(input).substr(0, i));
    std::string_view rest = std::string_view(input).substr(i + 1);
    bool special = is_special(url.scheme);
    // For special schemes a backslash counts as a slash, so the host in "http:\\a\b" is "a".
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (url.scheme == "file") {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            size_t end = 0;
            while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
            std::string_view h = rest.substr(0, end);
            bool drive = h.size() == 2 && is_alpha(h[0]) && (h[1] == ':' || h[1] == '|');
            if (!h.empty() && !drive) {
                std::string host = parse_special_host(h);
                if (host != "localhost") url.host = host;
            }
        }
        return url;
    }

    // Special schemes take any number of slashes, even none: "http:example.com" has the host
    // "example.com". Others need exactly "//" before a host.
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        return url;  // an opaque path: no host
    }
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    Authority a = split_authority(rest.substr(0, end));
    if (special) {
        if (a.host.empty()) throw Failure{kEmptyHost};
        url.host = parse_special_host(a.host);
    } else if (!a.host.empty()) {
        url.host = parse_opaque_host(a.host);
    } else if (a.has_port) {
        throw Failure{kEmptyHost};
    }
    // Read after the host, so when both are wrong the reason given is the host's.
    if (a.has_port) url.port = parse_port(a.port, url.scheme);
    return url;
}

}  // namespace

// The reason is written on failure alone and keeps its old value on success. Exceptions other than
// Failure, such as running out of memory, pass through to the caller.
std::optional<ParsedUrl> parse_url(std::string_view input, std::string* reason) {
    try {
        return parse(input);
    } catch (const Failure& f) {
        if (reason != nullptr) *reason = f.reason;
        return std::nullopt;
    }
}

}  // namespace norvex::core
