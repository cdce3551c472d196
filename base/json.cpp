#include "base/json.hpp"

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/text.hpp"

namespace norvex::base {

namespace {

// Line and column of a byte offset, counted the way editors show them (column of the last
// character read, 0 before the first).
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// nlohmann's messages carry an exception-id prefix and their own position wording; callers
// show these texts to users, so keep only the reason and our own position form.
std::string reason_of(const nlohmann::json::parse_error& e, std::string_view text, size_t& offset) {
    std::string what = e.what();
    offset = e.byte;  // columns count the offending character itself
    if (what.find("unexpected end of input") != std::string::npos) {
        offset = text.size();
        return "EOF while parsing a value";
    }
    if (what.find("expected end of input") != std::string::npos) {
        return "trailing characters";
    }
    auto colon = what.find(": ", what.find("column"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    return reason;
}

}  // namespace

Json parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        size_t offset = 0;
        std::string reason = reason_of(e, text, offset);
        auto [line, column] = line_column(text, offset);
        throw JsonError(fmt::format("{} at line {} column {}", reason, line, column));
    }
}

Json parse_json(std::string_view text, std::size_t max_depth) {
    // The parser itself keeps its nesting on the heap; the callback sees each array or object
    // open at its depth (0 for the outermost) and stops the parse before the value grows deeper.
    const auto limit = static_cast<int>(std::min<std::size_t>(max_depth, 1u << 30));
    auto guard = [limit, max_depth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= limit) {
            throw JsonError(fmt::format("nested deeper than {} levels", max_depth));
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), guard);
    } catch (const nlohmann::json::parse_error& e) {
        size_t offset = 0;
        std::string reason = reason_of(e, text, offset);
        auto [line, column] = line_column(text, offset);
        throw JsonError(fmt::format("{} at line {} column {}", reason, line, column));
    }
}

std::string to_compact(const Json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

std::string to_pretty(const Json& value) {
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(e.what());
    }
}

std::optional<int64_t> json_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

const Json* json_member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const Json& value, const char* key) {
    const Json* m = json_member(value, key);
    return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

JsonText::JsonText(JsonText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      ready_(std::exchange(other.ready_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        ready_ = std::exchange(other.ready_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

JsonText::~JsonText() { release(); }

void JsonText::release() {
    if (mapped_) {
        ::munmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = ready_ = 0;
    mapped_ = false;
}

namespace {

// From this size a text lives in pages of its own, grown with mremap: the kernel moves the
// pages rather than copying the bytes, and no page is faulted in twice. In the heap, where
// glibc keeps chunks this large as long as it can grow the heap, every growth copied the text
// into fresh memory, three times the answer's bytes copied and faulted in for a graph of
// 183 MB.
constexpr size_t kMappedText = size_t{1} << 20;

size_t page_rounded(size_t n) {
    constexpr size_t kPage = 4096;
    return (n + kPage - 1) / kPage * kPage;
}

// Pages of a mapped text are faulted in this many bytes at a time, ahead of the writing.
constexpr size_t kReadyStep = size_t{4} << 20;

}  // namespace

void JsonWriter::grow(size_t more) {
    const size_t need = out_.size_ + more;
    if (!out_.mapped_ || need > out_.capacity_) grow_capacity(need);
    if (!out_.mapped_) {
        out_.ready_ = out_.capacity_;
        return;
    }
    // The first write to each page of a fresh text is what writing a large answer costs most
    // on a virtual machine: a fault per page, 0.6 to 1 s for 183 MB in 4 KiB pages here. The
    // kernel faults in a run of pages asked for at once far faster, so the pages are asked for
    // a few megabytes ahead of the writing, never much beyond what it writes. Where the kernel
    // cannot (before Linux 5.14), the writes fault them in as before.
    const size_t from = out_.ready_;
    const size_t to = std::min(out_.capacity_, page_rounded(std::max(need, from + kReadyStep)));
    if (to > from) ::madvise(out_.data_ + from, to - from, MADV_POPULATE_WRITE);
    out_.ready_ = to;
}

void JsonWriter::grow_capacity(size_t need) {
    size_t want = std::max({need, out_.capacity_ + out_.capacity_ / 2, size_t{4096}});
    if (want < kMappedText) {
        void* grown = std::realloc(out_.data_, want);
        if (grown == nullptr) throw std::bad_alloc();
        out_.data_ = static_cast<char*>(grown);
        out_.capacity_ = want;
        return;
    }
    want = page_rounded(want);
    if (out_.mapped_) {
        void* grown = ::mremap(out_.data_, out_.capacity_, want, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) throw std::bad_alloc();
        out_.data_ = static_cast<char*>(grown);
        out_.capacity_ = want;
        return;
    }
    void* mapped = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // In 2 MiB pages the text takes a fault for every 512 it would take in 4 KiB ones. Only a
    // hint: where the kernel has no huge pages to give, it is ignored.
    ::madvise(mapped, want, MADV_HUGEPAGE);
    if (out_.size_ > 0) std::memcpy(mapped, out_.data_, out_.size_);
    std::free(out_.data_);
    out_.data_ = static_cast<char*>(mapped);
    out_.capacity_ = want;
    out_.ready_ = page_rounded(out_.size_);  // the copy faulted these in
    out_.mapped_ = true;
}

void JsonWriter::before_value() {
    if (open_.empty()) {
        if (done_) throw std::logic_error("JSON writer: a second top-level value");
        done_ = true;
        return;
    }
    Open& top = open_.back();
    if (top.object) {
        if (!after_key_) throw std::logic_error("JSON writer: an object member without a key");
        after_key_ = false;
        return;
    }
    if (top.filled) append(',');
    top.filled = true;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    append('{');
    open_.push_back({true, false});
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    append('[');
    open_.push_back({false, false});
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    if (open_.empty() || !open_.back().object || after_key_) throw std::logic_error("JSON writer: no object to end");
    open_.pop_back();
    append('}');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    if (open_.empty() || open_.back().object) throw std::logic_error("JSON writer: no array to end");
    open_.pop_back();
    append(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    if (open_.empty() || !open_.back().object || after_key_) throw std::logic_error("JSON writer: a key outside an object");
    Open& top = open_.back();
    if (top.filled) append(',');
    top.filled = true;
    escaped(name);
    append(':');
    after_key_ = true;
    return *this;
}

void JsonWriter::escaped(std::string_view text) {
    append('"');
    escaped_body(text);
    append('"');
}

namespace {

// Whether any of the eight bytes of `w` is one JSON must escape: a control (below 0x20), '"' or
// '\\'. Each test is exact for "any byte": no clean word is taken for one that needs escaping.
bool needs_escape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void JsonWriter::escaped_body(std::string_view text) {
    if (!is_valid_utf8(text)) throw JsonError("invalid UTF-8 in a JSON text");
    escaped_valid_body(text);
}

void JsonWriter::escaped_valid_body(std::string_view text) {
    reserve(text.size());
    const char* p = text.data();
    const size_t n = text.size();
    size_t run = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < n) {
        // Summaries and titles are long runs of clean text: skip them a word at a time and copy
        // each run whole, looking at single bytes only in a word that holds an escape.
        while (i + 8 <= n) {
            uint64_t w = 0;
            std::memcpy(&w, p + i, sizeof w);
            if (needs_escape(w)) break;
            i += 8;
        }
        for (const size_t stop = std::min(n, i + 8); i < stop; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            append(text.substr(run, i - run));
            run = i + 1;
            switch (c) {
                case '"': append("\\\""); break;
                case '\\': append("\\\\"); break;
                case '\b': append("\\b"); break;
                case '\t': append("\\t"); break;
                case '\n': append("\\n"); break;
                case '\f': append("\\f"); break;
                case '\r': append("\\r"); break;
                default: {
                    constexpr char kHex[] = "0123456789abcdef";
                    const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    append(std::string_view(u, sizeof u));
                }
            }
        }
    }
    append(text.substr(run));
}

JsonWriter& JsonWriter::value(std::string_view text) {
    before_value();
    escaped(text);
    return *this;
}

JsonWriter& JsonWriter::checked_value(std::string_view valid_utf8) {
    before_value();
    append('"');
    escaped_valid_body(valid_utf8);
    append('"');
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view head, std::string_view tail) {
    before_value();
    // Escapes never span characters, so the pieces escaped one after the other are the whole
    // escaped.
    append('"');
    escaped_body(head);
    escaped_body(tail);
    append('"');
    return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
    before_value();
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    return *this;
}

JsonWriter& JsonWriter::value(uint64_t n) {
    before_value();
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    before_value();
    append(b ? std::string_view("true") : std::string_view("false"));
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    append("null");
    return *this;
}

JsonWriter& JsonWriter::json(std::string_view compact) {
    before_value();
    append(compact);
    return *this;
}

JsonText JsonWriter::finish() && {
    if (!open_.empty() || !done_) throw std::logic_error("JSON writer: the value is not complete");
    return std::move(out_);
}

}  // namespace norvex::base
