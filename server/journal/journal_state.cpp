/*
 * Turns the journal's state into one flat binary record and back, and takes the file stamps that
 * tie an entry to a file on disk. Writer and reader mirror each other: nothing in the bytes names
 * a field, so a get_ function must take the fields in the order its put_ function wrote them. A
 * leading text and a version number decide whether the rest is read. A file that is absent or
 * malformed gives no state, not a partial one.
 */
#include "server/journal/journal_state.hpp"

#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "base/codec/record.hpp"
#include "base/files.hpp"

namespace norvex::server {

namespace {

using base::codec::RecordReader;
using base::codec::RecordWriter;

constexpr std::string_view kMagic = "norvex journal state";
// Raise this whenever a field, its order or its encoding changes: the reader takes only an equal
// number, so an older file is passed over instead of being misread.
constexpr uint64_t kVersion = 1;

// The cast keeps the bits, so negative values survive: -1 goes out as 2^64 - 1 and get_i64 casts
// it back to -1.
void put_i64(RecordWriter& w, int64_t v) { w.varint(static_cast<uint64_t>(v)); }
int64_t get_i64(RecordReader& r) { return static_cast<int64_t>(r.varint_u64()); }

void put_value(RecordWriter& w, const base::sql::Value& v) {
    // The tag is the variant's index, so the order of alternatives in base::sql::Value is part of
    // the file format and get_value's cases must follow it.
    w.u8(static_cast<uint8_t>(v.index()));
    switch (v.index()) {
        case 0: break;
        case 1: put_i64(w, std::get<int64_t>(v)); break;
        // The bits are stored, not a rounded text, so the double comes back exactly.
        case 2: w.varint(std::bit_cast<uint64_t>(std::get<double>(v))); break;
        case 3: w.text(std::get<std::string>(v)); break;
        default: w.bytes(std::get<base::sql::Blob>(v).bytes); break;
    }
}

base::sql::Value get_value(RecordReader& r) {
    switch (r.u8()) {
        case 0: return nullptr;
        case 1: return get_i64(r);
        case 2: return std::bit_cast<double>(r.varint_u64());
        case 3: return r.text();
        case 4: return base::sql::Blob{r.bytes()};
        default: RecordReader::invalid();
    }
}

void put_paper(RecordWriter& w, const PaperSlot& s) {
    w.text(s.source_id);
    put_value(w, s.published);
    put_i64(w, s.paper_id);
    put_i64(w, s.source_fk);
    // Digests carry no length; the reader has to ask for exactly 16 bytes.
    w.raw(s.digest);
}

PaperSlot get_paper(RecordReader& r) {
    PaperSlot s;
    s.source_id = r.text();
    s.published = get_value(r);
    s.paper_id = get_i64(r);
    s.source_fk = get_i64(r);
    s.digest = r.raw_array<16>();
    return s;
}

void put_item(RecordWriter& w, const ItemSlot& s) {
    w.text(s.uuid);
    w.text(s.created_at);
    put_i64(w, s.key);
    put_i64(w, s.source_fk);
    w.raw(s.digest);
}

ItemSlot get_item(RecordReader& r) {
    ItemSlot s;
    s.uuid = r.text();
    s.created_at = r.text();
    s.key = get_i64(r);
    s.source_fk = get_i64(r);
    s.digest = r.raw_array<16>();
    return s;
}

template <typename T, typename Put>
void put_list(RecordWriter& w, const std::vector<T>& list, Put put) {
    w.varint(list.size());
    for (const auto& x : list) put(w, x);
}

template <typename T, typename Get>
std::vector<T> get_list(RecordReader& r, Get get) {
    const auto n = r.count();
    std::vector<T> out;
    // The count comes from the file, so the reservation is bounded and not taken from it directly;
    // the loop still reads n elements.
    out.reserve(r.reservation(n, 1u << 20));
    for (uint64_t i = 0; i < n; ++i) out.push_back(get(r));
    return out;
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file gets its target's stamp; a folder or a
    // missing path gets none.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005.
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void write_journal_state(const std::filesystem::path& dir, const JournalState& state) {
    RecordWriter w;
    w.text(kMagic);
    w.varint(kVersion);
    put_list(w, state.documents, [](RecordWriter& o, const DocumentState& d) {
        o.text(d.name);
        o.varint(d.stamp.device);
        o.varint(d.stamp.inode);
        put_i64(o, d.stamp.size);
        put_i64(o, d.stamp.mtime_ns);
        put_i64(o, d.saved);
        put_i64(o, d.size);
        o.option(d.model.has_value());
        if (d.model) o.raw(*d.model);
    });
    // The flag keeps an absent layout apart from one whose three lists are empty.
    w.option(state.library.has_value());
    if (state.library) {
        put_list(w, state.library->papers, put_paper);
        put_list(w, state.library->notes, put_item);
        put_list(w, state.library->annotations, put_item);
    }
    const auto& bytes = w.buffer();
    base::write_file_atomic(dir / kJournalStateFile,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<JournalState> read_journal_state(const std::filesystem::path& dir) {
    std::string bytes;
    try {
        bytes = base::read_file(dir / kJournalStateFile);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    try {
        RecordReader r(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        if (r.text() != kMagic || r.varint_u64() != kVersion) return std::nullopt;
        JournalState state;
        state.documents = get_list<DocumentState>(r, [](RecordReader& in) {
            DocumentState d;
            d.name = in.text();
            d.stamp.device = in.varint_u64();
            d.stamp.inode = in.varint_u64();
            d.stamp.size = get_i64(in);
            d.stamp.mtime_ns = get_i64(in);
            d.saved = get_i64(in);
            d.size = get_i64(in);
            if (in.option()) d.model = in.raw_array<16>();
            return d;
        });
        if (r.option()) {
            LibraryLayout layout;
            layout.papers = get_list<PaperSlot>(r, get_paper);
            layout.notes = get_list<ItemSlot>(r, get_item);
            layout.annotations = get_list<ItemSlot>(r, get_item);
            state.library = std::move(layout);
        }
        // Bytes left over mean the record is not the one described here, so even a fully parsed
        // state is refused.
        if (!r.empty()) return std::nullopt;
        return state;
    } catch (const base::codec::RecordError&) {
        return std::nullopt;
    }
}

}  // namespace norvex::server
