/*
 * Pins the byte layout of the stored records and wire messages, the exact error texts of the
 * decoder, and the hello handshake. Golden tests compare encoded values with hand-written hex, so
 * a change in field order or integer width shows up as a byte difference. A randomized test then
 * checks that decoding undoes encoding over the message kinds, including frames cut short. The
 * hex, fill and decode_text helpers build the expected bytes and reduce a decode to one comparable
 * string.
 */
#include "sorvane/messages.hpp"

#include <gtest/gtest.h>

#include "sorvane/harness/values.hpp"

namespace norvex::sorvane {
namespace {

// Drops spaces before decoding, so the literals below can be grouped by field: "01 03 010203"
// gives the five bytes 01 03 01 02 03.
Bytes hex(std::string_view h) {
    std::string clean;
    for (char c : h) {
        if (c != ' ') clean.push_back(c);
    }
    return decode_hex_pairs(clean);
}

// Returns hex text rather than bytes, so runs can be joined with literals before hex() decodes the
// whole: fill<2>(0xee) is "eeee".
template <std::size_t N>
std::string fill(std::uint8_t b) {
    return encode_hex(Bytes(N, b));
}

// A frame that decodes yields "ok", so an error case that wrongly succeeds shows up as a text
// mismatch instead of reading a missing error.
std::string decode_text(const Bytes& frame) {
    auto r = decode_message(frame);
    return r.ok() ? std::string("ok") : r.error().text();
}

TEST(Records, GoldenLayouts) {
    BlobMeta zero_blob;  // hash of zeros, size 0
    Bytes b;
    encode_blob_meta(zero_blob, b);
    // 33 bytes are the 32-byte hash plus one LEB128 byte for the size 0.
    EXPECT_EQ(b, Bytes(33, 0));

    StratumMeta root_meta;
    root_meta.end.bytes.fill(0xee);
    root_meta.blob.hash.bytes.fill(0xbb);
    // 127 is the largest size that still fits in one LEB128 byte, 7f.
    root_meta.blob.size = 127;
    b.clear();
    encode_stratum_meta(root_meta, b);
    EXPECT_EQ(b, hex("00" + fill<32>(0xee) + fill<32>(0xbb) + "7f"));

    Stratum stored;
    stored.end.bytes.fill(0xee);
    // An absent start costs only the 00 flag. The two last zeros are the blob size and the
    // checkpoint count.
    EXPECT_EQ(encode_stratum(stored), hex("00" + fill<32>(0xee) + fill<32>(0) + "00 00"));
    stored.start = CommitHash{};
    stored.start->bytes.fill(0x11);
    stored.checkpoints = {stored.end};
    // 300 needs two LEB128 bytes: 300 = 2 * 128 + 44, so the low part is 44 with the continuation
    // bit, ac, followed by 02.
    stored.blob.size = 300;
    EXPECT_EQ(encode_stratum(stored), hex("01" + fill<32>(0x11) + fill<32>(0xee) + fill<32>(0) +
                                          "ac02 01" + fill<32>(0xee)));

    LooseCommit c;
    c.hash.bytes.fill(0xcc);
    c.blob.size = 300;
    // The parent count comes straight after the commit's own hash, ahead of the blob's hash and
    // size, so adding a parent shifts the blob fields.
    EXPECT_EQ(encode_loose_commit(c), hex(fill<32>(0xcc) + "00" + fill<32>(0) + "ac02"));
    c.parents = {c.hash};
    EXPECT_EQ(encode_loose_commit(c),
              hex(fill<32>(0xcc) + "01" + fill<32>(0xcc) + fill<32>(0) + "ac02"));

    b.clear();
    encode_stratree_summary(StratreeSummary{}, b);
    // One zero count for the strata and one for the loose commits.
    EXPECT_EQ(b, hex("0000"));

    UploadItem inline_commit{BlobRef{BlobRef::Inline{{1, 2, 3}}},
                             TreePart{TreePart::Commit{c.hash, {}}}};
    b.clear();
    encode_upload_item(inline_commit, b);
    // Tag 01 marks an inline blob with its length 03 and bytes; the second 01 marks a commit, then
    // come its hash and a parent count of 0.
    EXPECT_EQ(b, hex("01 03 010203 01" + fill<32>(0xcc) + "00"));
    UploadItem by_hash{BlobRef{BlobRef::Blob{BlobHash{}}},
                       TreePart{TreePart::Stratum{std::nullopt, c.hash, {c.hash}}}};
    b.clear();
    encode_upload_item(by_hash, b);
    // Here both tags are 00: a blob given by hash, then a stratum with an absent start, its end,
    // and one checkpoint.
    EXPECT_EQ(b, hex("00" + fill<32>(0) + "00 00" + fill<32>(0xcc) + "01" + fill<32>(0xcc)));

    CodedSymbol sym;
    sym.hash_sum = 1;
    // The count is a signed LEB128, so -1 takes the single byte 7f, the same byte that means 127
    // in the unsigned size above.
    sym.count = -1;
    b.clear();
    encode_riblt_symbol(sym, b);
    // The hash sum has a fixed width of eight bytes with the high byte first, which is why the 1
    // comes last.
    EXPECT_EQ(b, hex(fill<16>(0) + fill<32>(0) + "0000000000000001 7f"));
    b.clear();
    encode_riblt_symbol(CodedSymbol{}, b);
    // 57 = 16 for the document sum + 32 for the digest sum + 8 for the hash sum + 1 for a zero
    // count.
    EXPECT_EQ(b, Bytes(57, 0));
}

TEST(Records, DecodeFaultsAndNonCanonicalFlags) {
    // An optional start with flag 2 reads as present and re-encodes with flag 1.
    Bytes odd = hex("02" + fill<32>(0x11) + fill<32>(0xee) + fill<32>(0) + "00 00");
    auto s = decode_stored_stratum(odd);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->start.has_value());
    Bytes canon = encode_stratum(*s);
    EXPECT_EQ(canon[0], 1);
    // Only the flag byte may differ after re-encoding, so the comparison starts at the second
    // byte.
    EXPECT_EQ(Bytes(canon.begin() + 1, canon.end()), Bytes(odd.begin() + 1, odd.end()));

    // Hands the caught ParseError back so that its message, labels and kind can be checked
    // separately.
    auto fault = [](const Bytes& bytes) {
        try {
            Input in(bytes);
            decode_upload_item(in);
        } catch (const ParseError& e) {
            return e;
        }
        // Reached only when the input decodes; the message "decoded" then makes the caller's
        // expectation fail with a readable cause.
        return ParseError({}, "decoded");
    };
    auto bad_blob = fault(hex("02"));
    EXPECT_EQ(bad_blob.message(), "invalid tag: 2");
    EXPECT_EQ(bad_blob.labels(), (std::vector<std::string>{"BlobRef"}));
    // The inline blob has length 0, so the 02 that follows is read as the tag of the tree part and
    // the label changes to match.
    auto bad_part = fault(hex("01 00 02"));
    EXPECT_EQ(bad_part.message(), "invalid tag: 2");
    EXPECT_EQ(bad_part.labels(), (std::vector<std::string>{"TreePart"}));
    // The length promises five bytes and two are left, which counts as short input and not as a
    // bad tag.
    EXPECT_EQ(fault(hex("01 05 0102")).kind(), ParseError::Kind::NotEnoughInput);

    EXPECT_FALSE(decode_stored_loose_commit(hex("00")).has_value());
    // Trailing bytes after a stored value are ignored.
    Bytes with_tail = encode_stratum(*s);
    with_tail.push_back(0x99);
    EXPECT_EQ(decode_stored_stratum(with_tail), s);
}

// Wraps a request with a zero id, so the expected frames carry fill<16>(0) after the two leading
// bytes. It sits in the unnamed namespace because a function may not share a scope with the
// namespace of the same name; before "::" the lookup still finds that namespace.
RpcMessage request(Request r) { return RequestMessage{RequestId{}, std::move(r)}; }

TEST(Messages, GoldenFrames) {
    EXPECT_EQ(encode_message(Hello{""}), hex("0000"));
    EXPECT_EQ(encode_message(HelloReply{"ab"}), hex("01 02 6162"));

    RequestId id;
    id.bytes.fill(0x42);
    BlobHash h;
    h.bytes.fill(0xb0);
    Bytes fetch = encode_message(RpcMessage{RequestMessage{id, request::FetchBlobPart{h, 0, 0}}});
    // 53 = message type 1 + direction 1 + id 16 + request tag 1 + hash 32 + one byte each for
    // offset and length.
    EXPECT_EQ(fetch.size(), 53u);
    EXPECT_EQ(fetch, hex("02 00" + fill<16>(0x42) + "02" + fill<32>(0xb0) + "00 00"));

    DocumentId d;
    d.bytes.fill(0xd0);
    // After the document id, 01 is the Index category and 00 the number of items.
    EXPECT_EQ(encode_message(request(request::UploadCommits{d, CommitCategory::Index, {}})),
              hex("02 00" + fill<16>(0) + "00" + fill<16>(0xd0) + "01 00"));
    EXPECT_EQ(encode_message(request(request::FetchMinimalBundles{d})),
              hex("02 00" + fill<16>(0) + "01" + fill<16>(0xd0)));
    // The inner braces make a one-byte blob holding 7, so the payload is length 01 and then 07.
    EXPECT_EQ(encode_message(request(request::UploadBlob{{7}})),
              hex("02 00" + fill<16>(0) + "03 01 07"));
    EXPECT_EQ(encode_message(request(request::CreateSnapshot{d})),
              hex("02 00" + fill<16>(0) + "04" + fill<16>(0xd0)));
    SnapshotId snap;
    snap.bytes.fill(0x5a);
    EXPECT_EQ(encode_message(request(request::SnapshotSymbols{snap})),
              hex("02 00" + fill<16>(0) + "05" + fill<16>(0x5a)));
    EXPECT_EQ(encode_message(request(request::Listen{snap})),
              hex("02 00" + fill<16>(0) + "06" + fill<16>(0x5a)));

    auto resp = [&](Response r) { return encode_message(RpcMessage{ResponseMessage{id, std::move(r)}}); };
    std::string head = "02 01" + fill<16>(0x42);
    EXPECT_EQ(resp(response::Err{"no"}), hex(head + "00 02 6e6f"));
    EXPECT_EQ(resp(response::UploadCommits{}), hex(head + "01"));
    EXPECT_EQ(resp(response::FetchStratree{}), hex(head + "02 00"));
    // The 01 says a result was found, and each 0000 is an empty summary, content first and index
    // second.
    EXPECT_EQ(resp(response::FetchStratree{FetchedStratree{FetchedStratree::Found{}}}),
              hex(head + "02 01 0000 0000"));
    EXPECT_EQ(resp(response::FetchBlobPart{{1, 2}}), hex(head + "03 02 0102"));
    // The symbol list starts with its count, 01, and the one default symbol takes 57 zero bytes.
    EXPECT_EQ(resp(response::CreateSnapshot{snap, {CodedSymbol{}}}),
              hex(head + "04" + fill<16>(0x5a) + "01" + encode_hex(Bytes(57, 0))));
    EXPECT_EQ(resp(response::SnapshotSymbols{{}}), hex(head + "05 00"));
    EXPECT_EQ(resp(response::Listen{}), hex(head + "06"));

    Notification n{"p", d, UploadItem{BlobRef{BlobRef::Inline{{}}}, TreePart{TreePart::Commit{}}}};
    // A notification has no request id: after 02 03 comes the sender, length 01 and "p" as 70,
    // then the document and the item. The item reads as an empty inline blob, 01 00, and a commit
    // with a zero hash and no parents.
    EXPECT_EQ(encode_message(RpcMessage{n}),
              hex("02 03 01 70" + fill<16>(0xd0) + "01 00 01" + fill<32>(0) + "00"));
}

// Each bad frame is valid up to the byte under test, so the labels show how deep the decoder got.
// For example, a request with category 0 and one item whose blob tag is 02 reports "element 0" and
// then "BlobRef", outermost label first. Short input has no labels, and 80 00 is refused as an
// overlong way to write 0.
TEST(Messages, DecodeErrors) {
    std::string rid = fill<16>(0);
    struct Case {
        std::string frame;
        std::string text;
    } cases[] = {
        {"", "not enough input"},
        {"03", "invalid input: invalid message type"},
        {"ff", "invalid input: invalid message type"},
        {"02", "not enough input"},
        {"02 02", "invalid input: [\"payload\", \"MessageDirection\"]: invalid message type: "
                  "InvalidMessageDirection(2)"},
        {"02 05", "invalid input: [\"payload\", \"MessageDirection\"]: invalid message type: "
                  "InvalidMessageDirection(5)"},
        {"02 00" + rid + "07", "invalid input: [\"payload\", \"request payload\", \"RequestType\"]: "
                               "invalid request type: 7"},
        {"02 01" + rid + "09", "invalid input: [\"payload\", \"response payload\", \"ResponseType\"]: "
                               "invalid request type: InvalidResponseType(9)"},
        {"02 00" + rid + "00" + fill<16>(1) + "02",
         "invalid input: [\"payload\", \"request payload\", \"UploadCommits\", \"CommitCategory\"]: "
         "invalid commit category 2"},
        {"02 01" + rid + "02 02", "invalid input: [\"payload\", \"response payload\", "
                                  "\"FetchStratree\", \"FetchedStratree\"]: unknown tag"},
        {"02 01" + rid + "00 01 ff", "invalid input: [\"payload\", \"response payload\", \"Err\"]: "
                                     "invalid string: invalid utf-8 sequence of 1 bytes from index 0"},
        {"02 03 01 ff", "invalid input: [\"payload\", \"notification payload\", \"Notification\", "
                        "\"PeerId\"]: invalid utf-8 sequence of 1 bytes from index 0"},
        {"02 00" + rid + "00" + fill<16>(1) + "00 01 02",
         "invalid input: [\"payload\", \"request payload\", \"UploadCommits\", \"element 0\", "
         "\"BlobRef\"]: invalid tag: 2"},
        {"02 01" + rid + "05 01" + fill<48>(0) + "0000000000000000 80 00",
         "invalid input: [\"payload\", \"response payload\", \"SnapshotSymbols\", \"element 0\"]: "
         "LEB128 value is overlong"},
        {"02 00" + rid + "02" + fill<32>(0) + "80 00",
         "invalid input: [\"payload\", \"request payload\", \"FetchBlobPart\"]: "
         "LEB128 value is overlong"},
        {"02 00" + rid + "03 05 0102", "not enough input"},
        {"00 80 00", "invalid input: [\"slice length\"]: LEB128 value is overlong"},
    };
    // The frame is printed on failure, since the loop alone would not tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(decode_text(hex(c.frame)), c.text) << c.frame;
}

TEST(Messages, DecodeErrorTextForms) {
    // Labels appear as a quoted list, which stays as [] when empty. The not-enough-input form
    // leaves the list out entirely.
    EXPECT_EQ(DecodeError::from_parse(ParseError({"payload", "element 2"}, "m")).text(),
              "invalid input: [\"payload\", \"element 2\"]: m");
    EXPECT_EQ(DecodeError::from_parse(ParseError({}, "m")).text(), "invalid input: []: m");
    EXPECT_EQ(DecodeError::from_parse(ParseError::not_enough_input()).text(), "not enough input");
}

TEST(Messages, SmallCasesDecode) {
    auto hello = decode_message(hex("0000"));
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(std::get<Hello>(hello.value()).peer, "");

    std::string rid = fill<16>(0);
    // The last two zeros are the Content category and an item count of 0, so an upload without
    // items is a valid message.
    auto empty_upload = decode_message(hex("02 00" + rid + "00" + fill<16>(1) + "00 00"));
    ASSERT_TRUE(empty_upload.ok());
    const auto& rpc = std::get<RpcMessage>(empty_upload.value());
    EXPECT_TRUE(std::get<request::UploadCommits>(std::get<RequestMessage>(rpc).request).data.empty());

    auto not_found = decode_message(hex("02 01" + rid + "02 00"));
    ASSERT_TRUE(not_found.ok());

    Bytes with_tail = encode_message(Hello{"x"});
    // The extra bytes would be an invalid message type if read as a new frame; they must not
    // affect the message before them.
    with_tail.push_back(0xff);
    with_tail.push_back(0x03);
    auto tail = decode_message(with_tail);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(std::get<Hello>(tail.value()).peer, "x");
}

// Random values of every kind, so decode(encode(m)) == m is checked broadly.
UploadItem random_item(harness::Values& v) {
    UploadItem item;
    // Lengths up to 299 fall on both sides of 128, so one-byte and two-byte length prefixes both
    // occur.
    if (v.below(2) == 0) item.blob.value = BlobRef::Blob{v.blob_hash()};
    else item.blob.value = BlobRef::Inline{v.bytes(v.below(300))};
    if (v.below(2) == 0) {
        TreePart::Stratum s;
        if (v.below(2) == 0) s.start = v.commit();
        s.end = v.commit();
        s.checkpoints = v.commits(3);
        item.tree_part.value = s;
    } else {
        item.tree_part.value = TreePart::Commit{v.commit(), v.commits(3)};
    }
    return item;
}

StratreeSummary random_summary(harness::Values& v) {
    StratreeSummary s;
    for (std::uint64_t i = v.below(4); i > 0; --i) s.strata.push_back(v.stratum().meta());
    for (std::uint64_t i = v.below(4); i > 0; --i) s.loose_commits.push_back(v.loose_commit());
    return s;
}

std::vector<CodedSymbol> random_symbols(harness::Values& v) {
    std::vector<CodedSymbol> out(v.below(5));
    for (auto& c : out) {
        c.doc_id_sum = v.doc();
        c.digest_sum = v.digest();
        c.hash_sum = v.u64();
        // The shift keeps the sign and varies the magnitude, so the signed LEB128 is tried at many
        // lengths and not just near its longest.
        c.count = static_cast<std::int64_t>(v.u64()) >> v.below(64);
    }
    return out;
}

WireMessage random_message(harness::Values& v) {
    RequestId id;
    // Request, snapshot and document ids hold the same kind of byte array, so doc() can supply
    // random bytes for all three.
    id.bytes = v.doc().bytes;
    SnapshotId snap;
    snap.bytes = v.doc().bytes;
    // The 17 values cover two hellos, seven requests, seven responses and, as the default, the
    // notification. A new message kind needs its own case and a larger bound, or this test will
    // not reach it.
    switch (v.below(17)) {
        case 0: return Hello{std::string(v.below(10), 'h')};
        case 1: return HelloReply{"peer-" + std::to_string(v.u64())};
        case 2: {
            request::UploadCommits u{v.doc(), v.below(2) ? CommitCategory::Index : CommitCategory::Content, {}};
            for (std::uint64_t i = v.below(4); i > 0; --i) u.data.push_back(random_item(v));
            return RpcMessage{RequestMessage{id, u}};
        }
        case 3: return RpcMessage{RequestMessage{id, request::FetchMinimalBundles{v.doc()}}};
        case 4:
            // A full 64-bit offset can need ten LEB128 bytes, while the length is cut to 24 bits
            // and needs at most four.
            return RpcMessage{RequestMessage{id, request::FetchBlobPart{v.blob_hash(), v.u64(), v.u64() >> 40}}};
        case 5: return RpcMessage{RequestMessage{id, request::UploadBlob{v.bytes(v.below(100))}}};
        case 6: return RpcMessage{RequestMessage{id, request::CreateSnapshot{v.doc()}}};
        case 7: return RpcMessage{RequestMessage{id, request::SnapshotSymbols{snap}}};
        case 8: return RpcMessage{RequestMessage{id, request::Listen{snap}}};
        case 9: return RpcMessage{ResponseMessage{id, response::Err{"no such blob"}}};
        case 10: return RpcMessage{ResponseMessage{id, response::UploadCommits{}}};
        case 11: {
            response::FetchStratree f;
            if (v.below(2)) f.fetched.found = FetchedStratree::Found{random_summary(v), random_summary(v)};
            return RpcMessage{ResponseMessage{id, f}};
        }
        case 12: return RpcMessage{ResponseMessage{id, response::FetchBlobPart{v.bytes(v.below(200))}}};
        case 13: return RpcMessage{ResponseMessage{id, response::CreateSnapshot{snap, random_symbols(v)}}};
        case 14: return RpcMessage{ResponseMessage{id, response::SnapshotSymbols{random_symbols(v)}}};
        case 15: return RpcMessage{ResponseMessage{id, response::Listen{}}};
        // The two escaped bytes are one valid UTF-8 character, so peer names outside ASCII are
        // covered too.
        default: return RpcMessage{Notification{"sender \xc3\xa9", v.doc(), random_item(v)}};
    }
}

TEST(Messages, DecodeInvertsEncode) {
    harness::Values v(99);
    for (int i = 0; i < 3000; ++i) {
        WireMessage m = random_message(v);
        Bytes bytes = encode_message(m);
        auto back = decode_message(bytes);
        ASSERT_TRUE(back.ok()) << back.error().text();
        ASSERT_TRUE(back.value() == m) << encode_hex(bytes);
        // Encoding the decoded value again checks that the bytes match as well as the values.
        ASSERT_EQ(encode_message(back.value()), bytes);
        // Every proper prefix runs out of input rather than decoding to something else.
        if (bytes.size() > 1 && i % 10 == 0) {
            // The cut length is below the full size and may be 0, so at least the last byte is
            // missing. Lengths and counts precede their data, which is why the decoder can notice
            // the loss.
            Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(v.below(bytes.size())));
            auto r = decode_message(cut);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, DecodeError::Kind::NotEnoughInput);
        }
    }
}

TEST(Messages, HelloExchangeAndEnvelopes) {
    // Answering a Hello fills in both peers at once, and the reply carries the local name so the
    // other side can do the same.
    auto answer = handle_hello("me", Hello{"them"});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->peers.remote, "them");
    EXPECT_EQ(answer->peers.local, "me");
    ASSERT_TRUE(answer->reply.has_value());
    EXPECT_EQ(std::get<HelloReply>(*answer->reply).peer, "me");

    auto reply = handle_hello("them", HelloReply{"me"});
    ASSERT_TRUE(reply.has_value());
    // A HelloReply ends the exchange; answering it would keep the two sides greeting each other.
    EXPECT_FALSE(reply->reply.has_value());
    EXPECT_EQ(reply->peers.remote, "me");

    WireMessage rpc = request(request::FetchMinimalBundles{});
    EXPECT_FALSE(handle_hello("me", rpc).has_value());
    auto env = make_rpc_envelope(PeerPair{"me", "them"}, rpc);
    ASSERT_TRUE(env.has_value());
    // The message came in from the remote peer, so "them" is the sender and the local "me" the
    // recipient.
    EXPECT_EQ(env->sender, "them");
    EXPECT_EQ(env->recipient, "me");
    EXPECT_FALSE(make_rpc_envelope(PeerPair{"me", "them"}, Hello{"x"}).has_value());
}

}  // namespace
}  // namespace norvex::sorvane
