// Two and three membership engines in one process, exchanging only what a session and a
// restart carry: contact cards, event lists and archives, all as bytes. Exits 0 only when
// every step holds; each failed check is printed.

#include <cstdio>
#include <exception>
#include <map>
#include <random>

#include "mintrel/engine_harness.hpp"

namespace {

using namespace norvex::mintrel;
using namespace norvex::mintrel::harness;
using norvex::quorrim::EncryptedContent;

// Failed checks are counted rather than thrown, so one failure leaves the later steps running and
// their results printed; main turns the total into the exit status.
int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

// A null document or any standard exception counts as a failed read, so a missing document gives a
// FAIL line instead of ending the run.
bool decrypts_to(const std::shared_ptr<Document>& doc, const EncryptedContent& c, const Bytes& want) {
    if (!doc) return false;
    try {
        return doc->try_decrypt_content(c) == want;
    } catch (const std::exception&) {
        return false;
    }
}

// Only DecryptContentError counts as a refusal. A null document returns false, so a document that
// never arrived cannot pass as unreadable, and any other exception leaves through run() to main.
bool cannot_decrypt(const std::shared_ptr<Document>& doc, const EncryptedContent& c) {
    if (!doc) return false;
    try {
        (void)doc->try_decrypt_content(c);
        return false;
    } catch (const DecryptContentError&) {
        return true;
    }
}

// What a restart must keep: every principal's members and every document's tree.
struct Snapshot {
    // Keyed by group or document id, then by member. The digests stay in the order the engine
    // lists them, so a reordered list also compares unequal.
    std::map<Identifier, std::map<Identifier, std::vector<DelegationDigest>>> members;
    // A document without a key agreement has no entry, so losing one in a restart shows as a
    // missing key.
    std::map<Identifier, Bytes> trees;
    // One entry per delegate: with several delegations to the same delegate, the one visited last
    // sets the kind.
    std::map<Identifier, Agent::Kind> delegate_kinds;

    // Digests replace the delegation pointers, which could not match across a restart. A member
    // with an empty list gets no entry, since the entry is created inside the inner loop.
    static std::map<Identifier, std::vector<DelegationDigest>> of(const Group& g) {
        std::map<Identifier, std::vector<DelegationDigest>> out;
        for (const auto& [id, list] : g.members()) {
            for (const auto& d : list) out[id].push_back(d->digest());
        }
        return out;
    }
    explicit Snapshot(const Mintrel& m) {
        for (const auto& [id, g] : m.principals().groups) members[id] = of(*g);
        for (const auto& [id, d] : m.principals().docs) {
            members[id] = of(d->group());
            if (d->cgka()) {
                norvex::base::codec::RecordWriter w;
                d->cgka()->tree.write_compact(w);
                trees[id] = w.take();
            }
        }
        for (const auto& [digest, d] : *m.principals().stores.delegations) {
            delegate_kinds[d->payload().delegate.id()] = d->payload().delegate.kind();
        }
    }
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Runs the exchange itself as well as judging it, so the call cannot be dropped without changing
// later steps. Pending events are checked on the engine too, because one still waiting there means
// the exchange is incomplete.
bool ingests_cleanly(Node& to, const Node& from, std::mt19937_64& rng) {
    const IngestResult r = sync(to, from, &rng);
    for (const auto& e : r.rejected) std::printf("     rejected: %s\n", e.reason.c_str());
    return r.stuck.empty() && r.rejected.empty() && to.engine.pending_events().empty();
}

void run() {
    // The fixed seed makes the generator produce the same sequence on each run.
    std::mt19937_64 rng(2024);
    Node a, b, c;

    // A makes a document and adds B, whose card it has, as an editor.
    auto doc = a.engine.generate_doc({}, {content_ref(1)});
    // The card is decoded from what B hands out, so A works on its own individual for B and not on
    // an object inside B's engine.
    auto b_at_a = a.engine.receive_contact_card(decode_card(b.card()));
    a.engine.add_member(Agent::individual(b.id(), b_at_a), Membered::document(doc->id(), doc), Access::Edit);
    check(ingests_cleanly(b, a, rng), "B ingests A's events, shuffled, with none stuck");
    auto doc_b = b.engine.get_document(doc->id());
    check(doc_b && doc_b->cgka() && doc_b->cgka()->owner_id == b.id(), "B holds the document's key agreement");

    // The last argument names the earlier content: 2 follows 1, then B's 3 follows 2, and 4
    // follows 3 after the restart.
    const auto from_a = a.engine.try_encrypt_content(doc, content_ref(2), text_bytes("A writes"), {content_ref(1)});
    // This exchange must come before the read, because the encryption may have made a key update
    // that B needs to derive the content key.
    check(ingests_cleanly(b, a, rng), "B takes A's key update");
    check(decrypts_to(doc_b, from_a.encrypted, text_bytes("A writes")), "B reads A's content");
    const auto from_b =
        b.engine.try_encrypt_content(doc_b, content_ref(3), text_bytes("B writes"), {content_ref(2)});
    check(ingests_cleanly(a, b, rng), "A ingests B's events");
    check(decrypts_to(doc, from_b.encrypted, text_bytes("B writes")), "A reads B's content");

    // A group of B and C that two documents contain.
    auto group = a.engine.generate_group({});
    auto c_at_a = a.engine.receive_contact_card(decode_card(c.card()));
    const Membered in_group = Membered::group(group->id(), group);
    // B now reaches documents two ways: directly in doc and through this group in doc2 and doc3.
    // The revocation below depends on that difference.
    a.engine.add_member(Agent::individual(b.id(), b_at_a), in_group, Access::Edit);
    a.engine.add_member(Agent::individual(c.id(), c_at_a), in_group, Access::Edit);
    const Agent group_agent = Agent::group(group->id(), group);
    auto doc2 = a.engine.generate_doc({group_agent}, {content_ref(10)});
    auto doc3 = a.engine.generate_doc({group_agent}, {content_ref(20)});
    // Both old contents are encrypted while B is still in the group, which lets the later checks
    // separate what B could read before its removal from what comes after.
    const auto old2 = a.engine.try_encrypt_content(doc2, content_ref(11), text_bytes("old two"), {content_ref(10)});
    const auto old3 = a.engine.try_encrypt_content(doc3, content_ref(21), text_bytes("old three"), {content_ref(20)});
    check(ingests_cleanly(b, a, rng), "B ingests the group and both documents");
    check(ingests_cleanly(c, a, rng), "C ingests the group and both documents");
    check(decrypts_to(b.engine.get_document(doc2->id()), old2.encrypted, text_bytes("old two")) &&
              decrypts_to(b.engine.get_document(doc3->id()), old3.encrypted, text_bytes("old three")),
          "B reads both documents through the group");
    check(decrypts_to(c.engine.get_document(doc2->id()), old2.encrypted, text_bytes("old two")),
          "C reads through the group");

    // B leaves the group: both key agreements drop B.
    const RevokeMemberResult revoked = a.engine.revoke_member(b.id(), false, in_group);
    check(revoked.failed_cgka_changes.empty(), "every key-agreement removal succeeded");
    check(!doc2->cgka()->tree.is_member(b.id()) && !doc3->cgka()->tree.is_member(b.id()),
          "both key agreements drop B");
    // B's place here comes from its own delegation in doc, not from the group, so the group's
    // revocation must leave it alone.
    check(doc->cgka()->tree.is_member(b.id()), "B keeps its leaf in the document it holds directly");
    const auto new2 = a.engine.try_encrypt_content(doc2, content_ref(12), text_bytes("new two"), {content_ref(11)});
    // Without a key update, the new content could rest on a key B already holds.
    check(new2.update_op.has_value(), "A's next encryption carries a key update");
    // The result is not checked: for the removed member, the test only judges what it can read
    // afterwards.
    sync(b, a, &rng);
    check(ingests_cleanly(c, a, rng), "C ingests the revocation");
    auto doc2_b = b.engine.get_document(doc2->id());
    check(cannot_decrypt(doc2_b, new2.encrypted), "B cannot read the new content");
    check(decrypts_to(doc2_b, old2.encrypted, text_bytes("old two")), "B still reads the old content");
    check(decrypts_to(c.engine.get_document(doc2->id()), new2.encrypted, text_bytes("new two")),
          "C reads the new content");

    // Every engine restarts from its archive.
    for (Node* n : {&a, &b, &c}) {
        // Both the snapshot and the archive must be taken before restart(), as they are the
        // reference for the two comparisons after it.
        const Snapshot before(n->engine);
        const Bytes archive = encode_archive(n->engine);
        n->restart();
        check(Snapshot(n->engine) == before, "a restart keeps memberships, delegate kinds and trees");
        // Stricter than the snapshot: it covers whatever the archive encodes, and also needs a
        // stable encoding order.
        check(encode_archive(n->engine) == archive, "a restarted engine archives to the same bytes");
    }
    // From here on documents are fetched again by id; doc and doc2 were obtained before the
    // restart and serve only for their ids.
    check(decrypts_to(a.engine.get_document(doc->id()), from_b.encrypted, text_bytes("B writes")),
          "A reads old content after the restart");
    check(decrypts_to(b.engine.get_document(doc->id()), from_a.encrypted, text_bytes("A writes")) &&
              decrypts_to(b.engine.get_document(doc2->id()), old2.encrypted, text_bytes("old two")),
          "B reads old content after the restart");
    check(cannot_decrypt(b.engine.get_document(doc2->id()), new2.encrypted), "B still cannot read the new content");
    check(decrypts_to(c.engine.get_document(doc2->id()), new2.encrypted, text_bytes("new two")),
          "C reads after the restart");

    // The restarted engines go on: a new exchange applies cleanly.
    const auto after = a.engine.try_encrypt_content(a.engine.get_document(doc->id()), content_ref(4),
                                                    text_bytes("after restart"), {content_ref(3)});
    // Both sides work from restored state: A encrypts with its reloaded document and B applies the
    // events to its own.
    check(ingests_cleanly(b, a, rng), "B ingests A's events after both restarted");
    check(decrypts_to(b.engine.get_document(doc->id()), after.encrypted, text_bytes("after restart")),
          "B reads what A wrote after the restart");
}

}  // namespace

int main() {
    try {
        run();
    } catch (const std::exception& e) {
        std::printf("FAIL uncaught: %s\n", e.what());
        return 1;
    }
    std::printf("%d failed\n", failures);
    // The count itself is not returned, because POSIX keeps only the low eight bits of an exit
    // status and 256 failures would read as success.
    return failures == 0 ? 0 : 1;
}
