/*
 * Checks how an automerge document is read into a SharedProject, and what comes out when a value
 * is missing or of the wrong kind. The cases mostly follow one path: doc_with builds a document
 * from the sample project, an edit bends it inside a transaction, and a reader then gives a
 * project or throws. Inside the document layer the failure is a DocReadError with a text and a
 * field path; share_call turns it into a ShareError whose message carries both. The tests share no
 * mutable state, since documents are built anew for them. One test needs node and the reference
 * implementation and is skipped without them.
 */
#include "share/model/read.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "share/model/share_error.hpp"
#include "share/model/test_support.hpp"

namespace norvex::share::model {
namespace {

using namespace testing;
using am::ObjType;
using am::Scalar;
using am::Transaction;

const am::ObjId kRoot = am::ObjId::root();

// Looks the id up through the transaction at the time of the call, so it follows edits already
// made there. The project must hold at least one paper.
am::ObjId first_paper(Transaction& tx) { return obj_at(tx, obj_at(tx, kRoot, "papers"), 0); }

// Gives the reader's text, or "ok" when the document reads, so that a case which unexpectedly
// succeeds shows up as a plain text mismatch. An exception of another type is not caught and fails
// the test.
std::string read_error(const am::Document& d) {
    try {
        hydrate_project(d);
    } catch (const DocReadError& e) {
        return e.what();
    }
    return "ok";
}

TEST(Readers, EachWrongValueGivesItsExactText) {
    // A field that may be null must still have its key: a missing color gives this text, while a
    // null color reads as no color. A required text such as share_id gives "unexpected None" both
    // when missing and when null.
    const std::string nullable = "unexpected nothing at all, expected a ScalarValue::Null";
    struct Case {
        const char* name;
        // Applied to a document holding the sample project, so a case describes just its
        // deviation.
        std::function<void(Transaction&)> edit;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"share_id missing", [](Transaction& tx) { tx.remove(kRoot, "share_id"); }, "unexpected None"},
        {"share_id null", [](Transaction& tx) { tx.put(kRoot, "share_id", Scalar::null()); }, "unexpected None"},
        {"color missing", [](Transaction& tx) { tx.remove(kRoot, "color"); }, nullable},
        {"color as string", [](Transaction& tx) { tx.put(kRoot, "color", Scalar::str("5")); }, "unexpected string"},
        {"name bool", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::boolean(true)); }, "unexpected boolean"},
        {"name bytes", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::bytes({1})); }, "unexpected bytes"},
        {"name counter", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::counter(1)); }, "unexpected counter"},
        {"name f64", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::f64(1.5)); }, "unexpected f64"},
        {"name timestamp", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::timestamp(9)); }, "unexpected timestamp"},
        {"name unknown code", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::unknown(12, {7})); }, "unexpected unknown"},
        {"name as map", [](Transaction& tx) { tx.put_object(kRoot, "name", ObjType::Map); }, "unexpected map"},
        {"name as list", [](Transaction& tx) { tx.put_object(kRoot, "name", ObjType::List); }, "unexpected sequence"},
        {"tags as map", [](Transaction& tx) { tx.put_object(kRoot, "tags", ObjType::Map); }, "unexpected map"},
        {"tags as text", [](Transaction& tx) { tx.put_object(kRoot, "tags", ObjType::Text); }, "unexpected text"},
        {"tags holding an int", [](Transaction& tx) { tx.insert(obj_at(tx, kRoot, "tags"), 1, Scalar::integer(3)); },
         "unexpected int"},
        {"papers as map", [](Transaction& tx) { tx.put_object(kRoot, "papers", ObjType::Map); }, "unexpected map"},
        {"papers entry a number", [](Transaction& tx) { tx.insert(obj_at(tx, kRoot, "papers"), 0, Scalar::integer(1)); },
         "unexpected int"},
        {"papers entry null", [](Transaction& tx) { tx.insert(obj_at(tx, kRoot, "papers"), 0, Scalar::null()); },
         "unexpected None"},
        {"notes entry a list",
         [](Transaction& tx) { tx.insert_object(obj_at(tx, kRoot, "notes"), 0, ObjType::List); }, "unexpected sequence"},
        {"paper title text object", [](Transaction& tx) { tx.put_object(first_paper(tx), "title", ObjType::Text); },
         "unexpected text"},
        {"paper version uint", [](Transaction& tx) { tx.put(first_paper(tx), "version", Scalar::uint(1)); },
         "unexpected uint"},
        {"paper published missing", [](Transaction& tx) { tx.remove(first_paper(tx), "published"); }, nullable},
        {"paper author_orcids null", [](Transaction& tx) { tx.put(first_paper(tx), "author_orcids", Scalar::null()); },
         "unexpected None"},
        {"paper orcid a number",
         [](Transaction& tx) { tx.put(obj_at(tx, first_paper(tx), "author_orcids"), 0, Scalar::integer(1)); },
         "unexpected int"},
        {"annotation without paper_source_id",
         [](Transaction& tx) { tx.remove(obj_at(tx, obj_at(tx, kRoot, "annotations"), 0), "paper_source_id"); },
         "unexpected None"},
        {"note created_at missing",
         [](Transaction& tx) { tx.remove(obj_at(tx, obj_at(tx, kRoot, "notes"), 0), "created_at"); }, nullable},
        // The first bad value in reading order decides: share_id comes before papers.
        {"share_id int and papers map",
         [](Transaction& tx) {
             // Papers is spoiled first and share_id second. Both are bad when the reader runs, and
             // "unexpected int" rather than "unexpected map" shows that the first field read is
             // the one reported.
             tx.put_object(kRoot, "papers", ObjType::Map);
             tx.put(kRoot, "share_id", Scalar::integer(1));
         },
         "unexpected int"},
        {"second paper bad, first paper's title bad too",
         [](Transaction& tx) {
             // The second paper's version alone would give "unexpected f64". The expected
             // "unexpected int" can only come from the first paper's title, so papers are judged
             // in list order, whatever the order of the edits.
             tx.put(obj_at(tx, obj_at(tx, kRoot, "papers"), 1), "version", Scalar::f64(1));
             tx.put(first_paper(tx), "title", Scalar::integer(2));
         },
         "unexpected int"},
    };
    for (const auto& c : cases) {
        // The document is rebuilt for every case, so the edits do not pile up.
        EXPECT_EQ(read_error(doc_with(project(), c.edit)), c.text) << c.name;
    }
    // An empty document lacks all keys; the error is that of share_id, as the field name in the
    // next check confirms.
    EXPECT_EQ(read_error(am::Document()), "unexpected None");
    // Outside the document layer the same text travels as Crdt.
    try {
        // share_call passes the failure on as a ShareError. Its what() adds a prefix and the field
        // path, while text() keeps the bare text of the reader, so callers can use either one.
        share_call([] { return hydrate_project(am::Document()); });
        ADD_FAILURE() << "no error";
    } catch (const ShareError& e) {
        EXPECT_EQ(e.kind(), ShareError::Crdt);
        EXPECT_STREQ(e.what(), "crdt error: share_id: unexpected None");
        EXPECT_EQ(e.text(), "unexpected None");
    }
}

TEST(Readers, LenienciesReadAsTheSameProject) {
    const auto expected = project();
    struct Case {
        const char* name;
        std::function<void(Transaction&)> edit;
        // Changes the expected project in the same way as the edit should change the read one.
        // Left empty when the edit must make no difference to the result.
        std::function<void(SharedProject&)> expect;
    };
    const std::vector<Case> cases = {
        {"pdf_blob absent", [](Transaction& tx) { tx.remove(first_paper(tx), "pdf_blob"); }, {}},
        {"author_orcids absent", [](Transaction& tx) { tx.remove(first_paper(tx), "author_orcids"); },
         [](SharedProject& p) { p.papers[0].author_orcids.clear(); }},
        {"note without paper_source_id",
         [](Transaction& tx) { tx.remove(obj_at(tx, obj_at(tx, kRoot, "notes"), 0), "paper_source_id"); },
         [](SharedProject& p) { p.notes[0].paper_source_id.reset(); }},
        {"color null", [](Transaction& tx) { tx.put(kRoot, "color", Scalar::null()); },
         [](SharedProject& p) { p.color.reset(); }},
        {"roster, presence, admin and later keys",
         [](Transaction& tx) {
             // Keys the project reader does not use are passed over, whatever they hold:
             // member_meta and presence are replaced by empty objects, and unknown keys are added
             // at the root and in a paper. The expected project stays as it was.
             tx.put_object(kRoot, "member_meta", ObjType::List);
             tx.put_object(kRoot, "presence", ObjType::Map);
             tx.put(kRoot, "admin_member", Scalar::null());
             tx.put(kRoot, "from_a_later_version", Scalar::boolean(true));
             tx.put(first_paper(tx), "extra", Scalar::uint(1));
         },
         {}},
        {"table as entry", [](Transaction& tx) {
             // A table is accepted where a map is usual. The sample has one note, so index 1
             // appends. The texts are present but empty, the two times are null and
             // paper_source_id is left out, which reads as "" for the texts and as no value for
             // the others.
             auto t = tx.insert_object(obj_at(tx, kRoot, "notes"), 1, ObjType::Table);
             for (auto k : {"uuid", "title", "body"}) tx.put(t, k, Scalar::str(""));
             tx.put(t, "created_at", Scalar::null());
             tx.put(t, "updated_at", Scalar::null());
         },
         [](SharedProject& p) { p.notes.push_back({"", std::nullopt, "", "", std::nullopt, std::nullopt}); }},
        {"duplicate source ids both stay",
         [](Transaction& tx) { tx.put(obj_at(tx, obj_at(tx, kRoot, "papers"), 1), "source_id", Scalar::str("arxiv:1")); },
         [](SharedProject& p) { p.papers[1].source_id = "arxiv:1"; }},
        {"empty texts and lists stay empty, not none",
         [](Transaction& tx) {
             tx.put(kRoot, "description", Scalar::str(""));
             // Putting a new object under the key replaces the filled list by an empty one.
             tx.put_object(kRoot, "tags", ObjType::List);
         },
         [](SharedProject& p) {
             p.description.clear();
             p.tags.clear();
         }},
    };
    for (const auto& c : cases) {
        // A copy for each case, so that one case's changes do not leak into the next.
        auto want = expected;
        // Calling an empty std::function throws, hence the check.
        if (c.expect) c.expect(want);
        EXPECT_EQ(hydrate_project(doc_with(expected, c.edit)), want) << c.name;
    }
}

TEST(Readers, EntryKeysAndPaperIdsAreReadOnTheirOwn) {
    auto d = doc_with(project(), [](Transaction& tx) {
        auto papers = obj_at(tx, kRoot, "papers");
        tx.remove(obj_at(tx, papers, 0), "published");  // the full reader would refuse this paper
        // The sample has papers at 0 and 1, so the inserts append at 2 to 5: a map without
        // source_id, one with null, one with a number, and an entry that is no map.
        auto nokey = tx.insert_object(papers, 2, ObjType::Map);
        tx.put(nokey, "version", Scalar::integer(1));
        auto nullkey = tx.insert_object(papers, 3, ObjType::Map);
        tx.put(nullkey, "source_id", Scalar::null());
        auto intkey = tx.insert_object(papers, 4, ObjType::Map);
        tx.put(intkey, "source_id", Scalar::integer(4));
        tx.insert(papers, 5, Scalar::str("not a map"));
    });
    const auto papers = obj_at(d, kRoot, "papers");
    // The key of entry 0 is still found although that paper lacks "published": just the one key is
    // looked at.
    EXPECT_EQ(read_entry_key(d, papers, 0, "source_id"), "arxiv:1");
    // Missing, null, wrong kind and not a map all give no key instead of an error, so a caller can
    // walk a list with bad entries.
    for (size_t i : {2, 3, 4, 5}) EXPECT_EQ(read_entry_key(d, papers, i, "source_id"), std::nullopt) << i;

    // A document of its own, because the extra entries in d would make the id read fail. Here the
    // papers are damaged outside source_id, so the ids come out while the full read below refuses
    // the same document.
    auto ids_doc = doc_with(project(), [](Transaction& tx) { tx.remove(first_paper(tx), "published"); });
    EXPECT_EQ(hydrate_paper_source_ids(ids_doc, obj_at(ids_doc, kRoot, "papers")),
              (std::vector<std::string>{"arxiv:1", "arxiv:2"}));
    EXPECT_THROW(hydrate_project(ids_doc), DocReadError);
    // An entry without a text source_id fails the id read too.
    try {
        hydrate_paper_source_ids(d, papers);
        ADD_FAILURE() << "no error";
    } catch (const DocReadError& e) {
        // Entry 2, which has no source_id, is the first bad one and sets the text; entry 4 with
        // its number would have given "unexpected int".
        EXPECT_STREQ(e.what(), "unexpected None");
    }

    // An object id of another document is no object here, so a reader starting there finds nothing.
    auto other = doc_with(project("x"), [](Transaction& tx) {
        // Each insert goes to the front, so index 0 ends up holding the map made last.
        for (int i = 0; i < 5; ++i) tx.insert_object(obj_at(tx, kRoot, "papers"), 0, ObjType::Map);
    });
    const auto foreign = obj_at(other, obj_at(other, kRoot, "papers"), 0);
    EXPECT_EQ(object_type_or_none(d, foreign), std::nullopt);
    EXPECT_EQ(read_entry_key(d, foreign, 0, "source_id"), std::nullopt);
    // Unlike a bad entry, which throws, a list id the document does not know gives an empty
    // result.
    EXPECT_TRUE(hydrate_paper_source_ids(d, foreign).empty());
}

TEST(Readers, ShareIdReadsAsText) {
    EXPECT_EQ(read_share_id(doc_with(project("abc"))), "abc");
    // A missing and a wrongly typed share_id both fail. The error is already a ShareError here,
    // without share_call around the reader, unlike hydrate_project, which throws DocReadError.
    for (auto edit : std::vector<std::function<void(Transaction&)>>{
             [](Transaction& tx) { tx.remove(kRoot, "share_id"); },
             [](Transaction& tx) { tx.put(kRoot, "share_id", Scalar::integer(1)); }}) {
        try {
            read_share_id(doc_with(project(), edit));
            ADD_FAILURE() << "no error";
        } catch (const ShareError& e) {
            EXPECT_EQ(e.kind(), ShareError::Crdt);
        }
    }
}

TEST(Readers, ForeignKindsWrittenByTheReferenceImplementation) {
    if (!node_oracle_available()) GTEST_SKIP() << "node or automerge/oracle/node_modules missing";
    norvex::testing::TempDir dir;
    // The oracle writes one document per kind into the directory and returns the kind names as
    // JSON; a name is also the stem of its file, which the loop below relies on.
    const auto kinds = share_oracle("kinds '" + dir.path().string() + "'");
    const std::map<std::string, std::string> want = {
        {"uint", "unexpected uint"},   {"f64", "unexpected f64"},     {"counter", "unexpected counter"},
        {"timestamp", "unexpected timestamp"}, {"bool", "unexpected boolean"}, {"bytes", "unexpected bytes"},
        {"text", "unexpected text"},
    };
    // A value of a type code no one knows yet, written by us and saved again by the reference.
    {
        // Type code 13 with two bytes must survive saving, loading by the reference and saving
        // again. If it were dropped or changed on the way, the reader would give another text.
        auto d = doc_with(project(), [](Transaction& tx) { tx.put(kRoot, "name", Scalar::unknown(13, {1, 2})); });
        const auto in = dir / "unknown-in.automerge";
        const auto saved = d.save();
        {
            // The inner block closes the stream, so the bytes are on disk before the other process
            // opens the file.
            std::ofstream f(in, std::ios::binary);
            f.write(reinterpret_cast<const char*>(saved.data()), static_cast<std::streamsize>(saved.size()));
        }
        share_oracle("resave '" + in.string() + "' '" + (dir / "unknown.automerge").string() + "'");
        const auto bytes = norvex::testing::read_file(dir / "unknown.automerge");
        // The file is read into chars while load takes bytes, hence the cast; the span points into
        // the buffer, which outlives the call.
        EXPECT_EQ(read_error(am::Document::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))),
                  "unexpected unknown");
    }
    // Guards against a list that is shorter than expected, since the loop would then pass without
    // having checked every kind. In the other direction, at() throws on a name that is not in the
    // map.
    ASSERT_EQ(kinds.size(), want.size());
    for (const auto& k : kinds) {
        const auto bytes = norvex::testing::read_file(dir / (k.get<std::string>() + ".automerge"));
        const auto d = am::Document::load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_EQ(read_error(d), want.at(k.get<std::string>())) << k;
    }
}

// Checks field(), the path to the bad value: keys are joined by dots and list positions stand in
// brackets counted from 0. An entry that is itself bad ends in its index, as in "papers[0]", and
// one inside a nested list gives "papers[0].author_orcids[0]".
TEST(Readers, AWrongValueNamesWhereItIs) {
    struct Case {
        const char* name;
        std::function<void(Transaction&)> edit;
        const char* field;
    } cases[] = {
        {"root name", [](Transaction& tx) { tx.put(kRoot, "name", Scalar::boolean(true)); }, "name"},
        {"root tags", [](Transaction& tx) { tx.put_object(kRoot, "tags", ObjType::Text); }, "tags"},
        {"a tag", [](Transaction& tx) { tx.insert(obj_at(tx, kRoot, "tags"), 1, Scalar::integer(3)); }, "tags[1]"},
        {"paper title as a text object", [](Transaction& tx) { tx.put_object(first_paper(tx), "title", ObjType::Text); },
         "papers[0].title"},
        {"second paper's version",
         [](Transaction& tx) { tx.put(obj_at(tx, obj_at(tx, kRoot, "papers"), 1), "version", Scalar::f64(1)); },
         "papers[1].version"},
        {"an orcid", [](Transaction& tx) { tx.put(obj_at(tx, first_paper(tx), "author_orcids"), 0, Scalar::integer(1)); },
         "papers[0].author_orcids[0]"},
        {"a papers entry", [](Transaction& tx) { tx.insert(obj_at(tx, kRoot, "papers"), 0, Scalar::integer(1)); },
         "papers[0]"},
        {"note body",
         [](Transaction& tx) { tx.put_object(obj_at(tx, obj_at(tx, kRoot, "notes"), 0), "body", ObjType::Text); },
         "notes[0].body"},
    };
    for (const Case& c : cases) {
        try {
            hydrate_project(doc_with(project(), c.edit));
            // Reached only when the bad document was read without an error.
            ADD_FAILURE() << c.name << ": read";
        } catch (const DocReadError& e) {
            EXPECT_EQ(e.field(), c.field) << c.name;
        }
    }
}

// Outside the document layer the error names the field and, inside a paper whose id was read,
// the paper; the text stays the reader's.
TEST(Readers, OutsideTheDocumentLayerTheErrorNamesFieldAndPaper) {
    struct Case {
        const char* name;
        std::function<void(Transaction&)> edit;
        // The whole message: prefix, field path, the paper's id when one was read, then the
        // reader's text. A root field or a note has no paper part, and neither has a paper whose
        // own source_id is the missing value.
        std::string what;
    } cases[] = {
        {"paper title as a text object", [](Transaction& tx) { tx.put_object(first_paper(tx), "title", ObjType::Text); },
         "crdt error: papers[0].title of paper \"arxiv:1\": unexpected text"},
        {"second paper's orcid",
         [](Transaction& tx) {
             tx.put(obj_at(tx, obj_at(tx, obj_at(tx, kRoot, "papers"), 1), "author_orcids"), 0, Scalar::integer(1));
         },
         "crdt error: papers[1].author_orcids[0] of paper \"arxiv:2\": unexpected int"},
        {"a paper without its id", [](Transaction& tx) { tx.remove(first_paper(tx), "source_id"); },
         "crdt error: papers[0].source_id: unexpected None"},
        {"a long id, cut",
         [](Transaction& tx) {
             // The id is 198 bytes of x and two letters of two bytes each in UTF-8, 202 in all.
             // The message keeps the first 200, which ends on a whole letter, and puts the
             // ellipsis after the closing quote.
             tx.put(first_paper(tx), "source_id", Scalar::str(std::string(198, 'x') + "\u00e9\u00e9"));
             // Spoiling version leaves source_id readable, so the message can name the paper.
             tx.put(first_paper(tx), "version", Scalar::str("1"));
         },
         "crdt error: papers[0].version of paper \"" + std::string(198, 'x') + "\u00e9\"\u2026: unexpected string"},
        {"note body", [](Transaction& tx) { tx.put_object(obj_at(tx, obj_at(tx, kRoot, "notes"), 0), "body", ObjType::Text); },
         "crdt error: notes[0].body: unexpected text"},
    };
    for (const Case& c : cases) {
        try {
            share_call([&] { return hydrate_project(doc_with(project(), c.edit)); });
            ADD_FAILURE() << c.name << ": read";
        } catch (const ShareError& e) {
            EXPECT_EQ(e.kind(), ShareError::Crdt) << c.name;
            // One side is a std::string, so this compares contents, not pointers.
            EXPECT_EQ(e.what(), c.what) << c.name;
            EXPECT_TRUE(e.field()) << c.name;
        }
    }
}

// A long list of records is read in two halves side by side; what it gives and how it fails
// are those of one read in order: the records in their order, and of several bad ones the
// first, wherever the halves meet.
TEST(Readers, ALongListReadsAndFailsAsOneReadInOrder) {
    SharedProject p = project();
    p.papers.clear();
    // The ids differ by position, "arxiv:0" to "arxiv:5000", so a swapped, lost or doubled record
    // would show in the comparisons below.
    for (int i = 0; i < 5001; ++i) p.papers.push_back(paper("arxiv:" + std::to_string(i)));
    const auto good = doc_with(p);
    EXPECT_EQ(hydrate_project(good), p);
    const auto ids = hydrate_paper_source_ids(good, obj_at(good, kRoot, "papers"));
    // Must hold before the loop, which indexes both lists by the same position.
    ASSERT_EQ(ids.size(), p.papers.size());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], p.papers[i].source_id);

    struct Case {
        // Where two are given, the later one stands first and is spoiled first, so neither the
        // order of edits nor the half that finishes first may decide. Half of 5001 is 2500 in
        // whole numbers, so 2499, 2500 and 2501 lie around the middle.
        std::vector<size_t> bad;  // papers whose version is a string
        const char* field;
    } cases[] = {
        {{4000}, "papers[4000].version"},
        {{4000, 10}, "papers[10].version"},
        {{2501, 2500}, "papers[2500].version"},
        {{5000, 2499}, "papers[2499].version"},
        {{0}, "papers[0].version"},
    };
    for (const Case& c : cases) {
        const auto d = doc_with(p, [&](Transaction& tx) {
            for (size_t i : c.bad) tx.put(obj_at(tx, obj_at(tx, kRoot, "papers"), i), "version", Scalar::str("1"));
        });
        try {
            hydrate_project(d);
            ADD_FAILURE() << c.field << ": read";
        } catch (const DocReadError& e) {
            EXPECT_EQ(e.field(), c.field);
            EXPECT_EQ(std::string(e.what()), "unexpected string") << c.field;
        }
    }
}

}  // namespace
}  // namespace norvex::share::model
