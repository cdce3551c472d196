/*
 * Seals and opens a project's contents through the membership engine, and reads the parts of a
 * sealed record that need no key. A record is a nonce, a length-prefixed ciphertext and four
 * 32-byte fields, and the readers here depend on that order. The coroutines find the project's
 * document id, then pass with_engine a lambda that does the engine work and brings back its
 * results in a small struct or a shared vector. Sealing also holds op_lock and saves the
 * membership state before it returns. The single-content functions wrap the batch ones.
 */
#include "p2p/auth/content.hpp"

#include <algorithm>

#include "base/codec/record.hpp"
#include "base/crypto/random.hpp"
#include "mintrel/engine.hpp"
#include "mintrel/errors.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

Bytes encode_encrypted_content(const quorrim::EncryptedContent& c) {
    // Room for the 24-byte nonce, 5 bytes of length prefix, the ciphertext and four 32-byte
    // fields: 100 bytes of ciphertext give 257.
    base::codec::RecordWriter w(24 + 5 + c.ciphertext.size() + 128);
    w.raw(c.nonce.bytes);
    w.bytes(c.ciphertext);
    w.raw(c.pcs_key_hash.raw);
    w.raw(c.pcs_update_op_hash.raw);
    w.raw(c.content_ref);
    w.raw(c.pred_refs.raw);
    return w.take();
}

// Field order must mirror encode_encrypted_content. Input that ends early throws, which
// decrypt_contents_for_doc turns into an error for that record alone.
quorrim::EncryptedContent decode_encrypted_content(std::span<const std::uint8_t> bytes) {
    base::codec::RecordReader r(bytes);
    quorrim::EncryptedContent c;
    c.nonce.bytes = r.raw_array<24>();
    c.ciphertext = r.bytes();
    c.pcs_key_hash.raw = r.raw_array<32>();
    c.pcs_update_op_hash.raw = r.raw_array<32>();
    c.content_ref = r.raw_array<32>();
    c.pred_refs.raw = r.raw_array<32>();
    return c;
}

// Steps over the nonce and ciphertext to reach the two fields it wants, without decrypting or
// asking the engine.
std::optional<SealMark> read_seal_mark(std::span<const std::uint8_t> sealed) {
    try {
        base::codec::RecordReader r(sealed);
        r.raw(24);
        r.bytes_view();
        r.raw(32);  // the PCS key's digest
        SealMark mark;
        mark.key_op = r.raw_array<32>();
        mark.content_ref = r.raw_array<32>();
        // Nothing here is kept; the read makes a record cut off inside its last field give nullopt
        // too.
        r.raw(32);
        return mark;
    } catch (const base::codec::RecordError&) {
        return std::nullopt;
    }
}

asio::awaitable<std::vector<Bytes>> encrypt_contents_for_doc(std::shared_ptr<MembershipAuth> auth, std::string id,
                                                             std::vector<Bytes> plaintexts, std::vector<SealRef> refs) {
    // Empty refs asks for random ones. Otherwise they pair with plaintexts by index, so 3
    // references for 2 contents throw before the lock is taken.
    if (!refs.empty() && refs.size() != plaintexts.size()) {
        throw P2pError("encrypting content: " + std::to_string(refs.size()) + " references for " +
                       std::to_string(plaintexts.size()) + " contents");
    }
    // Held until the coroutine ends, so the sealing and the save after it form one step for others
    // that take this lock.
    auto op = co_await auth->op_lock.lock();
    const auto entry = lookup_project_auth(*auth, id);
    // The lambda shares ownership of the inputs instead of referring to this coroutine's locals.
    auto inputs = std::make_shared<const std::vector<Bytes>>(std::move(plaintexts));
    auto given_refs = std::make_shared<const std::vector<SealRef>>(std::move(refs));
    struct Out {
        bool doc_found = false;
        std::vector<Bytes> sealed;
    };
    auto seal = [doc_id = entry.membership_doc_id, inputs, given_refs](mintrel::Mintrel& m) {
        Out o;
        auto doc = m.get_document(mintrel::DocumentId{doc_id});
        if (!doc) return o;
        o.doc_found = true;
        o.sealed.reserve(inputs->size());
        for (std::size_t i = 0; i < inputs->size(); ++i) {
            try {
                // No predecessors: each content stands alone.
                const SealRef ref = given_refs->empty() ? base::crypto::random_array<32>() : (*given_refs)[i];
                // Results are appended in input order, so sealed[i] belongs to plaintexts[i]. One
                // failure throws away the whole batch.
                auto enc = m.try_encrypt_content(doc, ref, (*inputs)[i], {});
                o.sealed.push_back(encode_encrypted_content(enc.encrypted));
            } catch (const std::exception& e) {
                throw P2pError(std::string("encrypting content: ") + e.what());
            }
        }
        return o;
    };
    auto out = co_await auth->with_engine(std::move(seal));
    if (!out.doc_found) throw P2pError("doc for project " + id + " vanished");
    // A key update the engine made on the way must be on disk before anything it sealed leaves.
    co_await save_membership_state(auth);
    co_return std::move(out.sealed);
}

asio::awaitable<std::set<SealRef>> reader_key_heads(std::shared_ptr<MembershipAuth> auth, std::string id) {
    const auto entry = lookup_project_auth(*auth, id);
    struct Out {
        bool doc_found = false;
        std::set<SealRef> heads;
    };
    auto read = [doc_id = entry.membership_doc_id](mintrel::Mintrel& m) {
        Out o;
        auto doc = m.get_document(mintrel::DocumentId{doc_id});
        if (!doc) return o;
        o.doc_found = true;
        // A document without key state is no error: it gives an empty set, while a missing
        // document throws below.
        if (const auto& keys = doc->cgka()) {
            for (const auto& h : keys->ops_graph.heads()) o.heads.insert(h.raw);
        }
        return o;
    };
    auto out = co_await auth->with_engine(std::move(read));
    if (!out.doc_found) throw P2pError("doc for project " + id + " vanished");
    co_return std::move(out.heads);
}

// An operation is short when some current reader was not a member at that point. With readers {A,
// B, C}, an operation whose members were {A, B} is returned, while one with {A, B, C, D} is not,
// since extra members do not matter.
asio::awaitable<std::set<SealRef>> keys_short_of_readers(std::shared_ptr<MembershipAuth> auth, std::string id,
                                                         std::set<SealRef> key_ops) {
    const auto entry = lookup_project_auth(*auth, id);
    auto ops = std::make_shared<const std::set<SealRef>>(std::move(key_ops));
    struct Out {
        bool doc_found = false;
        std::set<SealRef> short_of;
    };
    auto check = [doc_id = entry.membership_doc_id, ops](mintrel::Mintrel& m) {
        Out o;
        auto doc = m.get_document(mintrel::DocumentId{doc_id});
        if (!doc) return o;
        o.doc_found = true;
        const auto& keys = doc->cgka();
        if (!keys) {
            // With no key state no operation can be shown to reach anyone, so all of them are
            // returned.
            o.short_of = *ops;
            return o;
        }
        std::set<quorrim::MemberId> readers;
        try {
            // The members at the current heads are the yardstick for every operation, so a failure
            // here ends the call, unlike a CgkaError for a single operation below.
            readers = keys->members_at(keys->ops_graph.heads());
        } catch (const std::exception& e) {
            throw P2pError(std::string("reading the project's readers: ") + e.what());
        }
        for (const auto& op : *ops) {
            const auto digest = quorrim::OperationDigest::from_raw(op);
            // Starts false so that an operation the graph does not contain, or cannot replay,
            // counts as short.
            bool reaches_all = false;
            try {
                if (keys->ops_graph.contains(digest)) {
                    const auto there = keys->members_at(quorrim::DigestSet{digest});
                    // std::includes needs both ranges sorted the same way; it asks whether readers
                    // is a subset of there.
                    reaches_all = std::includes(there.begin(), there.end(), readers.begin(), readers.end());
                }
            } catch (const quorrim::CgkaError&) {
                // A graph that does not replay up to the operation opens nothing made there.
            }
            if (!reaches_all) o.short_of.insert(op);
        }
        return o;
    };
    auto out = co_await auth->with_engine(std::move(check));
    if (!out.doc_found) throw P2pError("doc for project " + id + " vanished");
    co_return std::move(out.short_of);
}

asio::awaitable<Bytes> encrypt_content_for_doc(std::shared_ptr<MembershipAuth> auth, std::string id,
                                               std::span<const std::uint8_t> plaintext) {
    std::vector<Bytes> one;
    // Copies the bytes the span refers to. An asio awaitable starts only when awaited, so the
    // caller must keep them alive until then.
    one.emplace_back(plaintext.begin(), plaintext.end());
    auto sealed = co_await encrypt_contents_for_doc(std::move(auth), std::move(id), std::move(one));
    co_return std::move(sealed.front());
}

// Gives one outcome per input at the same index. An unknown project, a malformed record or a
// missing key is reported in its slot, not thrown.
asio::awaitable<std::vector<DecryptOutcome>> decrypt_contents_for_doc(std::shared_ptr<MembershipAuth> auth,
                                                                      std::string id, std::vector<Bytes> sealed) {
    using Kind = ContentKeyError::Kind;
    std::vector<DecryptOutcome> out(sealed.size());
    auto entry = auth->find_project(id);
    if (!entry) {
        for (auto& o : out) o = ContentKeyError{Kind::UnknownProject, {}};
        co_return out;
    }
    // Records that do not decode fail on their own; the others go to the engine together.
    auto contents = std::make_shared<std::vector<std::pair<std::size_t, quorrim::EncryptedContent>>>();
    contents->reserve(sealed.size());
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        try {
            // The index travels with the content because failed records leave gaps: if record 1 of
            // 0, 1, 2 is malformed, contents holds 0 and 2, and slot 1 already has its error.
            contents->emplace_back(i, decode_encrypted_content(sealed[i]));
        } catch (const std::exception& e) {
            out[i] = ContentKeyError{Kind::Other, e.what()};
        }
        // Swapping with an empty buffer releases the memory now, where clear() could keep it, so a
        // large batch is not held both encoded and decoded.
        Bytes().swap(sealed[i]);
    }
    // out is moved from here on; the lambda and the return use results.
    auto results = std::make_shared<std::vector<DecryptOutcome>>(std::move(out));
    auto open_all = [doc_id = entry->membership_doc_id, contents, results](mintrel::Mintrel& m) {
        auto doc = m.get_document(mintrel::DocumentId{doc_id});
        // The missing document is handled inside the loop so that only decoded records get
        // UnknownProject and malformed ones keep their own error.
        for (auto& [i, content] : *contents) {
            if (!doc) {
                (*results)[i] = ContentKeyError{Kind::UnknownProject, {}};
                continue;
            }
            try {
                (*results)[i] = doc->try_decrypt_content(content);
            } catch (const mintrel::DecryptContentError& e) {
                (*results)[i] = e.kind() == mintrel::DecryptContentError::Kind::NoKey
                                    ? ContentKeyError{Kind::KeyNotFound, {}}
                                    : ContentKeyError{Kind::Other, e.what()};
            }
        }
    };
    co_await auth->with_engine(std::move(open_all));
    co_return std::move(*results);
}

asio::awaitable<Bytes> decrypt_content_for_doc(std::shared_ptr<MembershipAuth> auth, std::string id,
                                               std::span<const std::uint8_t> sealed) {
    std::vector<Bytes> one;
    one.emplace_back(sealed.begin(), sealed.end());
    auto got = co_await decrypt_contents_for_doc(std::move(auth), std::move(id), std::move(one));
    // The batch call reports errors as values; for a single content the error is thrown.
    if (auto* error = std::get_if<ContentKeyError>(&got.front())) throw P2pError::of(*error);
    co_return std::move(std::get<Bytes>(got.front()));
}

// head needs only the start of the record, through the length prefix, while total is the size of
// the whole record.
std::optional<SealedLayout> read_sealed_layout(std::span<const std::uint8_t> head, std::uint64_t total) {
    try {
        base::codec::RecordReader r(head);
        r.raw(24);
        const std::uint64_t len = r.varint_u64();
        // The bytes consumed so far are the body's offset: a 64-byte head with a one-byte length
        // leaves 39 unread, so the body starts at 25.
        SealedLayout out{head.size() - r.remaining(), len};
        // Each test makes the next subtraction valid. Adding the offset to a huge len could wrap
        // around in unsigned arithmetic and pass.
        if (out.body_offset > total || len > total - out.body_offset || kSealedTrailer > total - out.trailer_offset()) {
            return std::nullopt;
        }
        return out;
    } catch (const base::codec::RecordError&) {
        return std::nullopt;
    }
}

// Prepares decryption without having the ciphertext: head supplies the nonce, trailer the four
// fields after the body, and the engine the key. Both spans are read before the first suspension
// inside this body and not used afterwards.
asio::awaitable<std::unique_ptr<base::crypto::XChaCha20Poly1305Opener>> open_content_for_doc(
    std::shared_ptr<MembershipAuth> auth, std::string id, std::span<const std::uint8_t> head,
    std::span<const std::uint8_t> trailer) {
    using Kind = ContentKeyError::Kind;
    auto entry = auth->find_project(id);
    if (!entry) throw P2pError::of(ContentKeyError{Kind::UnknownProject, {}});
    // Its ciphertext stays empty; only the nonce and the trailer fields are filled in for the key
    // lookup.
    auto content = std::make_shared<quorrim::EncryptedContent>();
    try {
        base::codec::RecordReader h(head);
        content->nonce.bytes = h.raw_array<24>();
        base::codec::RecordReader t(trailer);
        content->pcs_key_hash.raw = t.raw_array<32>();
        content->pcs_update_op_hash.raw = t.raw_array<32>();
        content->content_ref = t.raw_array<32>();
        content->pred_refs.raw = t.raw_array<32>();
    } catch (const std::exception& e) {
        throw P2pError::of(ContentKeyError{Kind::Other, e.what()});
    }
    // When the lambda returns, exactly one of the two is set, so key may be dereferenced once
    // error has been ruled out.
    struct Found {
        std::optional<mintrel_crypto::SymmetricKey> key;
        std::optional<ContentKeyError> error;
    };
    auto find_key = [doc_id = entry->membership_doc_id, content](mintrel::Mintrel& m) {
        Found f;
        auto doc = m.get_document(mintrel::DocumentId{doc_id});
        if (!doc) {
            f.error = ContentKeyError{Kind::UnknownProject, {}};
            return f;
        }
        try {
            f.key = doc->content_key_for(*content);
        } catch (const mintrel::DecryptContentError& e) {
            // NoKey keeps its own kind so that callers can tell a key they do not have from other
            // failures.
            f.error = e.kind() == mintrel::DecryptContentError::Kind::NoKey ? ContentKeyError{Kind::KeyNotFound, {}}
                                                                            : ContentKeyError{Kind::Other, e.what()};
        }
        return f;
    };
    auto found = co_await auth->with_engine(std::move(find_key));
    if (found.error) throw P2pError::of(*found.error);
    const auto label = mintrel_crypto::kPackageLabel;
    co_return std::make_unique<base::crypto::XChaCha20Poly1305Opener>(
        found.key->bytes(), content->nonce.bytes,
        std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

}  // namespace norvex::p2p
