/*
 * Looks up files in a table of brotli streams and answers request URLs with complete HTTP
 * responses. serve_app_asset drives the work: it cuts the URL down to a key, tries several
 * candidates through AssetProvider::get, picks a content type and, for an .html file, builds a
 * policy header from the given policy, the table's hashes and new nonces. get relies on find, a
 * binary search, and then on brotli_decode; nothing is cached, so each call decodes again. The
 * provider holds only spans and views, so the table's data must outlive it and the hashes it
 * returns.
 */
#include "appconfig/assets.hpp"

#include "base/text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>

namespace norvex::appconfig {

// The binary search needs the entries sorted bytewise by path. The result points into the table
// itself, not into a copy.
const AssetEntry* AssetProvider::find(std::string_view key) const {
    std::string k;
    if (key.empty() || key.front() != '/') {
        k = "/";
        k += key;
        // key now views k, so k is declared outside this block: it has to live until the last
        // comparison below.
        key = k;
    }
    auto e = table_.entries;
    auto it = std::lower_bound(e.begin(), e.end(), key,
                               [](const AssetEntry& a, std::string_view b) { return a.path < b; });
    // lower_bound stops at the first path not less than the key, so a missing key lands on its
    // successor or on the end. Only an equal path is a hit.
    if (it == e.end() || it->path != key) return nullptr;
    return &*it;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
    const auto* e = find(key);
    if (!e) return std::nullopt;
    return brotli_decode(e->data);
}

std::vector<CspHash> AssetProvider::csp_hashes(std::string_view html_path) const {
    std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
    // The scan goes on after a match, so several entries for one path all contribute. Unlike find,
    // this compares the path as given, so the caller must pass the leading "/".
    for (const auto& h : table_.html_hashes)
        if (h.path == html_path) out.insert(out.end(), h.hashes.begin(), h.hashes.end());
    return out;
}

// Names match without regard to ASCII case and the first match wins. The sizes are compared first
// because std::equal reads as many characters of name as k has. The pointer holds until headers
// changes.
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return &v;
    return nullptr;
}

// Feeds the decoder through two fixed buffers: 10,000 input bytes go in as 4096, 4096 and 1808.
// Empty input yields nothing, since the decoder asks for bytes that never come.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!st) return std::nullopt;
    std::string out;
    out.reserve(data.size());
    constexpr std::size_t kWork = 4096;
    std::uint8_t in_buf[kWork];
    std::uint8_t out_buf[kWork];
    std::size_t pos = 0;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = in_buf;
    for (;;) {
        // Refill only once the last piece is used up. The decoder advances next_in and avail_in
        // itself, and when it stops for lack of output room, unread input is still waiting here.
        if (avail_in == 0 && pos < data.size()) {
            avail_in = std::min(kWork, data.size() - pos);
            std::memcpy(in_buf, data.data() + pos, avail_in);
            pos += avail_in;
            next_in = in_buf;
        }
        std::size_t avail_out = kWork;
        std::uint8_t* next_out = out_buf;
        auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        // avail_out is the room left over: with 4000 left, 96 bytes were written. They are
        // appended before the result is examined, because the last output can arrive together with
        // success.
        out.append(reinterpret_cast<const char*>(out_buf), kWork - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Trailing bytes after the stream mean the entry is not one brotli stream.
            if (avail_in != 0 || pos != data.size()) return std::nullopt;
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && pos >= data.size())
            return std::nullopt;  // truncated
    }
}

namespace {

// Only s is lowered, so prefix must already be lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

bool looks_like_html(std::string_view b) {
    if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
    while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\n' ||
                          b.front() == '\r' || b.front() == '\f'))
        b.remove_prefix(1);
    // The character after the tag decides: "<head>" counts as HTML, "<header>" does not, as an "e"
    // follows "<head".
    for (auto tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<!--"}) {
        std::string_view t = tag;
        if (!starts_with_ci(b, t)) continue;
        if (t == "<!--") return true;
        // The tag name must end here, as content sniffing requires.
        if (b.size() == t.size() || b[t.size()] == ' ' || b[t.size()] == '>') return true;
    }
    return false;
}

std::string random_nonce() {
    std::random_device rd;
    std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return std::to_string(v);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
}

constexpr std::string_view kScriptNonce = "%NORVEX_SCRIPT_NONCE%";
constexpr std::string_view kStyleNonce = "%NORVEX_STYLE_NONCE%";

}  // namespace

std::string_view asset_content_type(std::string_view path, std::string_view bytes) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // SVG is left out of the sniffing because it is markup too: one that opens with "<!--" would
    // otherwise be reported as HTML.
    if (ext != "svg") {
        if (bytes.substr(0, 4) == "wOF2") return "application/font-woff";
        if (looks_like_html(bytes)) return "text/html";
    }
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    return "text/html";
}

HttpResponse serve_app_asset(const AssetProvider& assets, std::string_view url, const Csp& policy,
                             std::string_view origin) {
    // The query and fragment go before percent-decoding, so an encoded "%3F" stays part of the
    // file name.
    auto cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    std::string_view rest;
    const std::string prefix = std::string(kAppScheme) + "://localhost";
    if (url.substr(0, prefix.size()) == prefix) rest = url.substr(prefix.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string key = base::percent_decode_lossy(rest);
    if (!key.empty() && key.front() == '/') key.erase(0, 1);

    std::optional<std::string> body;
    std::string found;
    // The order matters: an exact file wins over "docs.html", that over "docs/index.html", and the
    // application's page comes last, so an unknown route still gets it with status 200. An entry
    // that does not decode counts as missing and the next candidate is tried.
    for (const auto& cand : {key, key + ".html", key + "/index.html", std::string("index.html")}) {
        body = assets.get(cand);
        if (body) {
            found = cand;
            break;
        }
    }

    HttpResponse r;
    if (!body) {
        r.status = 500;
        r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(origin)}};
        r.body = "asset not found: " + key;
        return r;
    }
    // csp_hashes compares whole paths, so the candidate is brought to the table's form with a
    // leading "/".
    const std::string path = found.front() == '/' ? found : "/" + found;
    // This tests the file found, not the URL asked for: a route answered by index.html gets the
    // policy header as well.
    const bool html = path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0;
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    r.headers.emplace_back("Content-Type", std::string(asset_content_type(path, *body)));
    if (html) {
        Csp csp = policy;
        std::vector<std::string> scripts, styles;
        for (const auto& h : assets.csp_hashes(path))
            (h.kind == CspHash::Kind::Script ? scripts : styles).emplace_back(h.source);
        // The nonce must be the same in the page and in the header, so both are set from one
        // value. Pages without the placeholder get no nonce source.
        if (body->find(kScriptNonce) != std::string::npos) {
            auto n = random_nonce();
            replace_all(*body, kScriptNonce, n);
            scripts.push_back("'nonce-" + n + "'");
        }
        if (body->find(kStyleNonce) != std::string::npos) {
            auto n = random_nonce();
            replace_all(*body, kStyleNonce, n);
            styles.push_back("'nonce-" + n + "'");
        }
        csp_add_sources(csp, "script-src", scripts);
        // Browsers ignore 'unsafe-inline' in a directive that also lists a hash or a nonce, so one
        // style source added here changes how inline styles are judged.
        csp_add_sources(csp, "style-src", styles);
        r.headers.emplace_back("Content-Security-Policy", csp_to_string(csp));
    }
    r.body = std::move(*body);
    return r;
}

}  // namespace norvex::appconfig
