// Saved documents and change chunks come from peers; whatever their bytes, loading ends in an
// error, never in a crash, a hang or an unbounded allocation.

#include <gtest/gtest.h>
#include <zlib.h>

#include "automerge/columns.hpp"
#include "automerge/document.hpp"
#include "automerge/oracle_support.hpp"

namespace norvex::automerge {
namespace {

using detail::put_uleb;
using detail::wrap_chunk;

std::vector<uint8_t> library_doc() {
    Document d;
    d.set_actor(ActorId::from_hex("0011223344556677"));
    auto tx = d.transaction();
    auto papers = tx.put_object(ObjId::root(), "papers", ObjType::List);
    for (size_t i = 0; i < 300; ++i) {
        auto p = tx.insert_object(papers, i, ObjType::Map);
        tx.put(p, "source_id", Scalar::str("arxiv:" + std::to_string(i)));
        tx.put(p, "version", Scalar::integer(static_cast<int64_t>(i % 3)));
    }
    tx.commit(1);
    auto tx2 = d.transaction();
    tx2.remove(papers, 5);
    tx2.put(ObjId::root(), "name", Scalar::str("Library"));
    tx2.commit(2, std::string("second"));
    return d.save();
}

std::span<const uint8_t> contents_of(const std::vector<uint8_t>& chunk) {
    detail::Reader r(std::span<const uint8_t>(chunk).subspan(9));
    uint64_t len = r.uleb();
    return std::span<const uint8_t>(chunk).subspan(9 + r.pos(), len);
}

void expect_refused(std::span<const uint8_t> bytes, const std::string& why,
                    const char* text = nullptr) {
    try {
        Document::load(bytes);
        ADD_FAILURE() << why << ": loaded";
    } catch (const Error& e) {
        if (text) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << why << ": " << e.what();
        }
    }
}

TEST(Damage, TruncationAnywhereIsAnError) {
    auto doc = library_doc();
    size_t step = std::max<size_t>(1, doc.size() / 400);
    for (size_t n = 1; n < doc.size(); n += step) {
        expect_refused(std::span<const uint8_t>(doc).first(n), "truncated at " + std::to_string(n));
    }
    // A single change chunk, cut at every byte.
    Document d;
    auto tx = d.transaction();
    tx.put(ObjId::root(), "k", Scalar::str("v"));
    tx.commit(1);
    auto c = d.changes()[0].bytes();
    for (size_t n = 1; n < c.size(); ++n) {
        EXPECT_THROW(Change::decode(std::span<const uint8_t>(c).first(n)), Error) << n;
    }
}

TEST(Damage, DamagedHeadersAndContents) {
    auto doc = library_doc();
    auto contents = contents_of(doc);
    std::vector<uint8_t> body(contents.begin(), contents.end());

    auto bad_magic = doc;
    bad_magic[0] ^= 1;
    expect_refused(bad_magic, "magic", "not an automerge chunk: bad magic");

    auto bad_sum = doc;
    bad_sum[5] ^= 1;
    expect_refused(bad_sum, "checksum", "checksum mismatch");

    auto flipped = doc;
    flipped[flipped.size() - 20] ^= 0x40;
    expect_refused(flipped, "flipped content byte", "checksum mismatch");

    expect_refused(wrap_chunk(7, body), "unknown type", "unknown chunk type 7");

    // A stored head that the changes do not produce, under a valid checksum. The head sits
    // after the actor table: count 1, length 8, eight bytes, then the head count.
    auto forged = body;
    ASSERT_EQ(forged[0], 1);
    ASSERT_EQ(forged[10], 1);
    forged[11] ^= 0xff;
    expect_refused(wrap_chunk(0, forged), "heads", "heads mismatch after load");

    // A count far beyond what the input holds, at the actor table and at the deps of a change.
    std::vector<uint8_t> many_actors;
    put_uleb(many_actors, 1u << 30);
    expect_refused(wrap_chunk(0, many_actors), "actor count", "larger than the input");
    std::vector<uint8_t> many_deps;
    put_uleb(many_deps, 1000);
    many_deps.insert(many_deps.end(), 40, 0);
    EXPECT_THROW(Change::decode(wrap_chunk(1, many_deps)), Error);
    expect_refused(wrap_chunk(1, many_deps), "deps count", "larger than the input");

    // Garbage after a valid document is not silently ignored.
    auto tail = doc;
    tail.insert(tail.end(), {1, 2, 3});
    expect_refused(tail, "trailing bytes");
}

// A change this large is hashed on a worker while its ops go in; an op found invalid on the
// way stops the load there, with the worker still reading them.
TEST(Damage, DamageInsideALargeChangeIsAnError) {
    Document d;
    d.set_actor(ActorId::from_hex("0011223344556677"));
    auto tx = d.transaction();
    auto papers = tx.put_object(ObjId::root(), "papers", ObjType::List);
    for (size_t i = 0; i < 2100; ++i) {
        auto p = tx.insert_object(papers, i, ObjType::Map);
        tx.put(p, "source_id", Scalar::str("arxiv:" + std::to_string(i)));
    }
    tx.commit(1);
    const auto doc = d.save(false);
    ASSERT_GT(d.changes().front().op_count(), 4096u);
    auto contents = contents_of(doc);
    const std::vector<uint8_t> body(contents.begin(), contents.end());
    size_t refused = 0, loaded = 0;
    const size_t step = body.size() / 250 + 1;
    for (size_t at = 0; at < body.size(); at += step) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            auto damaged = body;
            damaged[at] ^= bit;
            try {
                Document::load(wrap_chunk(0, damaged));
                ++loaded;
            } catch (const Error&) {
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, loaded);
}

// A large document's op columns are read in two groups side by side. Whatever damage they
// carry (each damaged copy given a fresh checksum), that reading gives the rows reading them
// all in order gives, or fails with the same error.
TEST(Damage, DamagedColumnsReadSideBySideAsInOrder) {
    Document d;
    d.set_actor(ActorId::from_hex("0011223344556677"));
    ObjId papers;
    {
        auto tx = d.transaction();
        papers = tx.put_object(ObjId::root(), "papers", ObjType::List);
        for (size_t i = 0; i < 1500; ++i) {
            auto p = tx.insert_object(papers, i, ObjType::Map);
            tx.put(p, "source_id", Scalar::str("arxiv:" + std::to_string(i)));
            tx.put(p, "version", Scalar::integer(static_cast<int64_t>(i % 3)));
        }
        tx.commit(1);
    }
    Document other = d.fork_at(d.heads());
    other.set_actor(ActorId::from_hex("8899"));
    {
        auto tx = other.transaction();
        for (size_t i = 0; i < 600; i += 3) tx.remove(papers, i);
        tx.put(ObjId::root(), "name", Scalar::str("theirs"));
        tx.commit(2);
    }
    d.merge(other);
    const auto doc = d.save(false);
    const auto contents = contents_of(doc);
    const std::vector<uint8_t> body(contents.begin(), contents.end());
    auto read = [](const std::vector<uint8_t>& chunk, bool side_by_side) {
        try {
            return detail::op_rows(chunk, side_by_side);
        } catch (const Error& e) {
            return std::string("error: ") + e.what();
        }
    };
    ASSERT_EQ(read(doc, true), read(doc, false));
    ASSERT_EQ(read(doc, true).rfind("error", 0), std::string::npos);
    // Every byte of the short columns (run headers of ids, counts and flags), a sample of
    // the long ones.
    std::vector<size_t> places;
    {
        detail::Reader r(body);
        const size_t nactors = r.count(2);
        for (size_t i = 0; i < nactors; ++i) r.take(r.uleb());
        r.take(32 * r.count(32));
        const auto change_meta = detail::read_column_meta(r);
        const auto op_meta = detail::read_column_meta(r);
        size_t at = r.pos();
        for (const auto& [spec, len] : change_meta) at += len;
        for (const auto& [spec, len] : op_meta) {
            const size_t step = len <= 64 ? 1 : len / 24 + 1;
            for (size_t k = 0; k < len; k += step) places.push_back(at + k);
            at += len;
        }
    }
    ASSERT_GT(places.size(), 100u);
    size_t same_rows = 0, same_errors = 0;
    for (size_t at : places) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x80}}) {
            auto damaged = body;
            damaged[at] ^= bit;
            const auto chunk = wrap_chunk(0, damaged);
            const std::string in_order = read(chunk, false);
            ASSERT_EQ(read(chunk, true), in_order) << at;
            ++(in_order.rfind("error", 0) == 0 ? same_errors : same_rows);
        }
    }
    EXPECT_GT(same_rows, 20u);
    EXPECT_GT(same_errors, 20u);
}

TEST(Damage, InvalidUtf8IsRefused) {
    ChangeMeta m;
    m.actor = ActorId::from_hex("01");
    m.seq = 1;
    m.start_op = 1;
    ChangeOp bad_key;
    bad_key.key = std::string("\xff\xfe", 2);
    ChangeOp bad_value;
    bad_value.key = "k";
    bad_value.value = Scalar::str("caf\xc3");
    for (const auto& op : {bad_key, bad_value}) {
        auto c = Change::encode(m, {m.actor}, std::vector<ChangeOp>{op});
        try {
            Change::decode(c.bytes());
            ADD_FAILURE() << "decoded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("invalid UTF-8"), std::string::npos) << e.what();
        }
    }
    m.message = std::string("\xc0\x80");
    auto c = Change::encode(m, {m.actor}, std::vector<ChangeOp>{});
    EXPECT_THROW(Change::decode(c.bytes()), Error);
    // Writes refuse it before it can reach a file.
    Document d;
    auto tx = d.transaction();
    EXPECT_THROW(tx.put(ObjId::root(), std::string("\xff"), Scalar::null()), Error);
    EXPECT_THROW(tx.put(ObjId::root(), "k", Scalar::str("\xff")), Error);
    EXPECT_EQ(tx.pending_ops(), 0u);
}

// A deflated column that inflates past the document limit is refused while inflating.
TEST(Damage, InflateBombIsCapped) {
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> zeros(1 << 20, 0), out;
    uint8_t buf[1 << 16];
    for (int i = 0; i < 260; ++i) {  // 260 MiB of zeros
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(zeros.size());
        int flush = i == 259 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buf;
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    std::vector<uint8_t> body = {0, 0};  // no actors, no heads
    put_uleb(body, 1);                    // one change column
    put_uleb(body, (0u << 4) | 1 | 8);    // actor column, deflated
    put_uleb(body, out.size());
    put_uleb(body, 0);  // no op columns
    body.insert(body.end(), out.begin(), out.end());
    expect_refused(wrap_chunk(0, body), "bomb", "inflated column larger than allowed");
}

// Columns inflated on two threads give the columns, the budget left and the error that
// inflating them in turn gives, whichever column is damaged and wherever the budget runs out.
TEST(Damage, ColumnsInflatedSideBySideAsInTurn) {
    // Bytes that barely compress, so each column's deflated form is large enough to go aside.
    auto noise = [](size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
        return v;
    };
    const std::vector<std::vector<uint8_t>> plain = {noise(30000, 1), noise(200, 2), noise(12000, 3),
                                                     noise(9000, 4), noise(40000, 5)};
    size_t all = 0;
    for (const auto& p : plain) all += p.size();
    struct Case {
        const char* name;
        int damaged;  // which column's deflated bytes are cut short or given a bad block; -1 none
        bool cut;     // cut short rather than given a bad block
        size_t budget;
    };
    const Case cases[] = {
        {"clean", -1, false, size_t{256} << 20},
        {"budget exactly met", -1, false, all},
        {"budget passed by the last column", -1, false, all - 1},
        {"budget passed by the first column", -1, false, 100},
        {"a large column with a bad block", 4, false, size_t{256} << 20},
        {"a small column cut short", 1, true, size_t{256} << 20},
        {"a column cut short after the budget ran out", 4, true, 31000},
        {"the first column with a bad block", 0, false, size_t{256} << 20},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<uint32_t, uint64_t>> meta;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < plain.size(); ++i) {
            auto d = detail::deflate_raw(plain[i]);
            if (static_cast<int>(i) == c.damaged) {
                if (c.cut) {
                    d.resize(d.size() / 2);
                } else {
                    d[0] |= 0x06;  // the first block's type: the reserved one
                }
            }
            meta.emplace_back(detail::col_spec(static_cast<uint32_t>(i), 1) | detail::kDeflateBit, d.size());
            bytes.insert(bytes.end(), d.begin(), d.end());
        }
        // One plain column among them stays a view of the input.
        meta.emplace_back(detail::col_spec(9, 1), 3);
        bytes.insert(bytes.end(), {7, 8, 9});
        auto slice = [&](bool aside) {
            detail::Reader r(bytes);
            size_t budget = c.budget;
            try {
                auto set = detail::slice_columns(r, meta, budget, aside);
                std::string out = "left " + std::to_string(budget) + ";";
                for (const auto& [spec, col] : set.cols) {
                    out += " " + std::to_string(spec) + ":" + std::to_string(col.size()) + ":" +
                           std::to_string(crc32(0, col.data(), static_cast<uInt>(col.size())));
                }
                return out;
            } catch (const Error& e) {
                return std::string("error: ") + e.what();
            }
        };
        const std::string in_turn = slice(false);
        EXPECT_EQ(slice(true), in_turn) << c.name;
        EXPECT_EQ(in_turn.rfind("error", 0) == 0, c.damaged >= 0 || c.budget < all) << c.name << ": " << in_turn;
    }
}

TEST(Damage, RunsLongerThanAnyRealColumnStop) {
    // One action column claiming 2^40 ops in four bytes.
    std::vector<uint8_t> body;
    put_uleb(body, 0);
    put_uleb(body, 0);
    put_uleb(body, 0);
    put_uleb(body, 0);
    put_uleb(body, 0);
    put_uleb(body, 0);
    ChangeMeta m;
    m.actor = ActorId::from_hex("01");
    m.seq = 1;
    m.start_op = 1;
    std::vector<uint8_t> c;
    put_uleb(c, 0);
    put_uleb(c, 1);
    c.push_back(1);
    put_uleb(c, 1);
    put_uleb(c, 1);
    put_uleb(c, 0);
    put_uleb(c, 0);
    put_uleb(c, 0);
    put_uleb(c, 1);
    put_uleb(c, (4u << 4) | 2);
    std::vector<uint8_t> col;
    detail::put_sleb(col, int64_t{1} << 40);
    put_uleb(col, 1);
    put_uleb(c, col.size());
    c.insert(c.end(), col.begin(), col.end());
    EXPECT_THROW(Change::decode(wrap_chunk(1, c)), Error);
}

}  // namespace
}  // namespace norvex::automerge
