/*
 * Runs the share model against temporary folders, from its error texts and small helpers up to
 * stored documents and their history. The file tests follow a document through being saved whole,
 * appended to, torn and saved whole again, and read the bytes back from disk after each step. The
 * history tests build branches and merges, then ask for the change list and for past states by
 * their heads. Where node is available, the same files are also read by the reference
 * implementation and the results compared.
 */
#include <gtest/gtest.h>

#include "automerge/inspect.hpp"
#include "base/files.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/history.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"
#include "share/model/test_support.hpp"
#include "share/model/utils.hpp"
#include "share/model/write.hpp"

namespace norvex::share::model {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs `f` and hands back the ShareError it throws, so that a test can look at kind and text
// together. If nothing is thrown, the test is marked failed and a placeholder of kind Crdt is
// returned, so a caller's check for Crdt alone may still pass. Exceptions of other types go
// through.
template <typename F>
ShareError error_of(F&& f) {
    try {
        f();
    } catch (const ShareError& e) {
        return e;
    }
    ADD_FAILURE() << "no ShareError";
    return ShareError::crdt("none");
}

TEST(ShareErrors, DisplayTexts) {
    am::ChangeHash h;
    // All 32 bytes are 0xab, so the printed hash is "ab" 32 times, or 64 digits.
    h.bytes.fill(0xab);
    const std::vector<std::pair<ShareError, std::string>> cases = {
        {ShareError::not_found("abc"), "shared project not found: abc"},
        {ShareError::not_found(""), "shared project not found: "},
        {ShareError::service(core::ServiceError::project_not_found(7)), "Project 7 not found"},
        {ShareError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "share io error: No such file or directory (os error 2)"},
        {ShareError::transport("x"), "transport error: x"},
        {ShareError::crdt("x"), "crdt error: x"},
        {ShareError::too_large("x"), "too large: x"},
        {ShareError::role_conflict(), "member already holds a different role; revoke them first, then re-invite"},
        {ShareError::last_reader(), "role change would remove the project's last reader"},
        {transport_error(std::string("dial failed")), "transport error: share transport: dial failed"},
        {transport_error(std::runtime_error("boom")), "transport error: share transport: boom"},
        {transport_error(TaskFailure{7, TaskFailure::How::Cancelled, {}}),
         "transport error: share transport: task 7 was cancelled"},
        {transport_error(TaskFailure{8, TaskFailure::How::Panicked, {}}), "transport error: share transport: task 8 panicked"},
        {transport_error(TaskFailure{9, TaskFailure::How::Panicked, "oops"}),
         "transport error: share transport: task 9 panicked with message oops"},
        {blob_error_to_share_error({BlobFailure::Kind::TooLarge, "anything"}), "too large: blob exceeds the byte cap"},
        {blob_error_to_share_error({BlobFailure::Kind::Decrypt, "no key for this content's epoch"}),
         "shared project not found: access revoked or removed"},
        {blob_error_to_share_error({BlobFailure::Kind::Other, "stream reset"}),
         "transport error: share transport: stream reset"},
        {root_not_map_error(), "crdt error: the top level object must reconcile to a map"},
        {stale_heads_error({h}, {}),
         "crdt error: the data to be reconciled is stale, expected heads were "
         "[ChangeHash(\"abababababababababababababababababababababababababababababababab\")] but found []"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.what(), text);
    // The byte counts check the two fixed texts a second time, apart from the literals in the
    // table.
    EXPECT_EQ(std::string(ShareError::role_conflict().what()).size(), 72u);
    EXPECT_EQ(std::string(ShareError::last_reader().what()).size(), 50u);
    // The wrapped service error stays reachable with its own kind, not just as text.
    EXPECT_EQ(ShareError::service(core::ServiceError::project_not_found(7)).service_error()->kind(),
              core::ServiceError::ProjectNotFound);
}

TEST(ShareUtils, TextCutAndHexAndHashes) {
    // Text of exactly the limit stays as it is, and one byte more is cut off again.
    const std::string exact(kSharedTextMaxBytes, 'a');
    EXPECT_EQ(truncate_shared_text(exact), exact);
    EXPECT_EQ(truncate_shared_text(exact + "b"), exact);
    // A four-byte character that would end at byte 262,146 goes whole.
    const auto cut = truncate_shared_text(std::string(kSharedTextMaxBytes - 2, 'a') + "\xF0\x9F\x98\x80" + "tail");
    // The limit is 262,144 bytes, so just two of the character's four bytes would fit. Cutting
    // between them would leave broken UTF-8, so the cut moves back to 262,142 and the tail goes
    // too.
    EXPECT_EQ(cut, std::string(kSharedTextMaxBytes - 2, 'a'));
    EXPECT_EQ(cut.size(), 262142u);

    // Order and repeats of the first list are kept: both "a" entries stay, and only "b" is taken
    // out.
    EXPECT_EQ(strings_not_in({"a", "b", "a", "c"}, {"b"}), (std::vector<std::string>{"a", "a", "c"}));
    EXPECT_EQ(strings_not_in({"a", "b"}, {}), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(strings_not_in({"a", "b"}, {"a", "b"}).empty());

    const std::string lower(64, 'c'), upper(64, 'C');
    // Digits in either case give the same hash.
    EXPECT_EQ(parse_change_hashes({lower}), parse_change_hashes({upper}));
    EXPECT_TRUE(parse_change_hashes({}).empty());
    // Each entry pairs the input texts with the message expected. 63 digits fail as an odd number
    // before the length is judged, while 62 digits decode to 31 bytes and fail on length. The "zz"
    // text has the right 64 characters and fails on its first one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{std::string(63, 'a')}, "crdt error: Odd number of digits"},
        {{std::string(62, 'a')}, "crdt error: incorrect length, change hash should be 32 bytes, got 31"},
        {{""}, "crdt error: incorrect length, change hash should be 32 bytes, got 0"},
        {{"zz" + std::string(62, 'a')}, "crdt error: Invalid character 'z' at position 0"},
        {{lower, "a", std::string(62, 'a')}, "crdt error: Odd number of digits"},  // the first bad text decides
    };
    for (const auto& [texts, want] : bad) EXPECT_STREQ(error_of([&] { parse_change_hashes(texts); }).what(), want.c_str());

    std::array<uint8_t, 32> id{};
    // The values run 1, 9, 17 up to 249, so they fit a byte and are all different; a swapped or
    // dropped byte would show. 1 and 9 also need a leading zero in the hex text.
    for (size_t i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i * 8 + 1);
    const auto text = hex_id32(id);
    EXPECT_EQ(text.size(), 64u);
    std::string up = text;
    for (auto& c : up) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(parse_hex_id32(up), id);
    EXPECT_EQ(parse_hex_id32(text), id);
    // The first two are 63 and 65 characters long. The other two are 64 bytes long, so the length
    // alone would let them pass: one ends in a two-byte character, one in "g".
    for (const std::string& b : std::vector<std::string>{text.substr(1), text + "0", text.substr(2) + "\xC3\xA9", text.substr(1) + "g"}) {
        EXPECT_EQ(parse_hex_id32(b), std::nullopt) << b;
    }
    EXPECT_EQ(decode_hex("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
}

TEST(ShareUtils, ServedDocsKeepTheLatestOfAnId) {
    ServedDocs table;
    auto first = doc_with(project("a"));
    auto second = doc_with(project("a"), [](am::Transaction& tx) { tx.put(am::ObjId::root(), "name", am::Scalar::str("2")); });
    serve_project_doc(table, "a", first);
    serve_project_doc(table, "a", second);
    EXPECT_EQ(table.size(), 1u);
    // Both documents go in under one id, and the heads tell which of them is being served.
    EXPECT_EQ(table.get("a")->heads(), second.heads());
    // A refused id must leave the table as it was, hence the size check that follows.
    EXPECT_EQ(error_of([&] { serve_project_doc(table, "../a", first); }).kind(), ShareError::NotFound);
    EXPECT_EQ(table.size(), 1u);

    // A merge reaches only a served id; a withdrawn id is served no more.
    table.insert_if_absent("b");
    EXPECT_TRUE(table.merge_into("b", second));
    EXPECT_EQ(table.get("b")->heads(), second.heads());
    // A second insert must not reset an entry that already holds a document.
    table.insert_if_absent("b");
    EXPECT_EQ(table.get("b")->heads(), second.heads());
    EXPECT_TRUE(table.withdraw("b"));
    EXPECT_FALSE(table.contains("b"));
    EXPECT_FALSE(table.merge_into("b", first));
    // Withdrawing reports whether there was an entry to remove, so the second call gives false.
    EXPECT_FALSE(table.withdraw("b"));
    EXPECT_TRUE(table.contains("a"));
}

TEST(DocFiles, ReadsAndTheirFailures) {
    norvex::testing::TempDir share;
    const auto id = ShareId::require("7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11");
    const auto received = share / "received";
    // Not even the folder exists at this point, and that too reads as a share that is not found.
    EXPECT_STREQ(error_of([&] { load_received_project(share.path(), id.str()); }).what(),
                 ("shared project not found: " + id.str()).c_str());
    // An empty document is as good as none.
    write_project_doc(received, id, am::Document().save());
    EXPECT_EQ(error_of([&] { load_received_project(share.path(), id.str()); }).kind(), ShareError::NotFound);
    // The rename has used up the temporary file, so none may be left beside the document.
    EXPECT_FALSE(fs::exists(doc_temp_path(received, id)));
    // No leading run of chunks loads from these bytes, so there is nothing to fall back to. The
    // file exists, so the kind is Crdt and not NotFound.
    base::write_file_atomic(doc_file_path(received, id), "garbage");
    EXPECT_EQ(error_of([&] { load_received_project(share.path(), id.str()); }).kind(), ShareError::Crdt);
    // These bytes load as a document, but the project lacks a required key. The failure comes from
    // hydrate_project, and its text arrives behind the "crdt error: " prefix.
    write_project_doc(received, id, doc_with(project(), [](am::Transaction& tx) {
                                        tx.remove(am::ObjId::root(), "color");
                                    }).save());
    EXPECT_STREQ(error_of([&] { load_received_project(share.path(), id.str()); }).what(),
                 "crdt error: color: unexpected nothing at all, expected a ScalarValue::Null");
    write_project_doc(received, id, doc_with(project()).save());
    EXPECT_EQ(load_received_project(share.path(), id.str()), project());
    // The two loaders read from separate folders, so the same id can be held in both.
    write_project_doc(e2ee_received_dir(share.path()), id, doc_with(project()).save());
    EXPECT_EQ(load_received_e2ee_project(share.path(), id.str()), project());

    // "a..b" is refused although it is no path step by itself. The last entry gives its length
    // because a plain literal would end at the zero byte.
    for (const std::string& bad : std::vector<std::string>{"", ".hidden", "a/b", "a\\b", "a:b", "..", "a..b", std::string("a\0b", 3)}) {
        const auto e = error_of([&] { load_received_project(share.path(), bad); });
        EXPECT_EQ(e.kind(), ShareError::NotFound) << bad;
        // The error carries the refused id unchanged, an embedded zero byte included.
        EXPECT_EQ(e.text(), bad);
    }
}

TEST(DocFiles, AppendedChangesLoadAsTheSavedDocumentAndATornTailIsDropped) {
    norvex::testing::TempDir dir;
    const auto actor = am::ActorId::from_hex("0123456789abcdef0123456789abcdef");
    auto p = project();
    const auto id = ShareId::require(p.share_id);
    const auto file = doc_file_path(dir.path(), id);
    // Reads the file anew on each call, so the checks see what is on disk and not what a document
    // in memory holds.
    const auto layout_now = [&] {
        const auto bytes = base::read_file(file);
        return doc_file_layout(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    reconcile_project_doc(dir.path(), p, actor, DocWrite::Append);
    EXPECT_EQ(layout_now().appended_bytes, 0u) << "a new file is saved whole";
    const auto saved = base::read_file(file);

    p.name = "renamed";
    const auto d = reconcile_project_doc(dir.path(), p, actor, DocWrite::Append);
    const auto appended = base::read_file(file);
    ASSERT_GT(appended.size(), saved.size());
    // An append leaves the saved document's bytes untouched as the start of the file.
    EXPECT_EQ(appended.substr(0, saved.size()), saved);
    // Saving the loaded document again gives the same bytes as the one in memory, so the appended
    // chunk brings back the full history.
    EXPECT_EQ(read_project_doc(dir.path(), id).save(), d.save());
    EXPECT_EQ(load_project_doc(dir.path(), id), p);
    // Also has the reference implementation read the file with its appended chunk, and skips just
    // this part where node is missing.
    if (node_oracle_available()) {
        const auto theirs = automerge_oracle("inspect '" + file.string() + "'")[0];
        EXPECT_EQ(theirs["verified"], true);
        EXPECT_EQ(theirs["changes"].size(), d.changes().size());
    }

    // A crash in the middle of an append leaves a torn last chunk: the change before it loads,
    // and the next commit saves the file whole again.
    base::write_file_atomic(file, appended.substr(0, appended.size() - 3));
    EXPECT_EQ(read_project_doc(dir.path(), id).heads(), am::Document::load(std::span(reinterpret_cast<const uint8_t*>(saved.data()), saved.size())).heads());
    // `p` still has the new name, so the commit finds the lost edit missing from the file and
    // makes it again. A torn file takes no appends, which is why nothing is appended afterwards.
    reconcile_project_doc(dir.path(), p, actor, DocWrite::Append);
    EXPECT_EQ(layout_now().appended_bytes, 0u);
    EXPECT_EQ(load_project_doc(dir.path(), id), p);

    // Appends stop once they would outgrow the saved document; the file is then saved whole.
    bool saved_whole = false;
    // The loop ends at the first whole save; the bound of 400 turns a save that never comes into a
    // failed test instead of an endless run.
    for (int i = 0; i < 400 && !saved_whole; ++i) {
        p.description = "edit " + std::to_string(i);
        reconcile_project_doc(dir.path(), p, actor, DocWrite::Append);
        const auto layout = layout_now();
        EXPECT_TRUE(layout.whole);
        // append_while_small keeps this limit: appended bytes may equal the saved document's size
        // but not pass it.
        EXPECT_LE(layout.appended_bytes, layout.document_bytes);
        // The file starts out with nothing appended, so a zero after the first edit would not show
        // that appends came before it. From the second edit on it does.
        saved_whole = i > 0 && layout.appended_bytes == 0;
    }
    EXPECT_TRUE(saved_whole);
    EXPECT_EQ(load_project_doc(dir.path(), id), p);
}

TEST(History, SummariesChangesAndPastStates) {
    norvex::testing::TempDir dir;
    auto p = project();
    reconcile_project_doc(dir.path(), p, am::ActorId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    const auto id = ShareId::require(p.share_id);
    // A leftover temporary file, a file under another name and one whose tags are no list.
    base::write_file_atomic(doc_temp_path(dir.path(), id), "partial");
    write_project_doc(dir.path(), ShareId::require("other-name"), doc_with(p).save());
    auto odd = project("odd");
    write_project_doc(dir.path(), ShareId::require("odd"),
                      doc_with(odd, [](am::Transaction& tx) { tx.put(am::ObjId::root(), "tags", am::Scalar::str("x")); }).save());
    const auto summaries = list_project_summaries(dir.path());
    // Four files lie in the folder and one is listed. The others are skipped without failing the
    // whole list.
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0], (ProjectSummary{p.share_id, p.name, p.description, 2, 1, 1, 2}));
    // A folder that does not exist gives an empty list and no error.
    EXPECT_TRUE(list_project_summaries(dir / "missing").empty());

    // History: the second change edits the first state; a concurrent change merges after both.
    const auto v1 = p;
    p.name = "second";
    auto d = reconcile_project_doc(dir.path(), p, am::ActorId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    // The fork starts at the first change and so knows nothing of the rename, which makes its edit
    // concurrent with it.
    auto side = d.fork_at({d.changes()[0].hash()});
    // The branch needs its own actor, as automerge numbers changes per actor and two branches
    // under one actor would use the same number twice.
    side.set_actor(am::ActorId::from_hex("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
    {
        auto tx = side.transaction();
        tx.put(am::ObjId::root(), "description", am::Scalar::str("side"));
        tx.commit(50);
    }
    d.merge(side);
    {
        auto tx = d.transaction();
        // Made after the merge, this change follows both branches and therefore has the two
        // dependencies checked below.
        tx.put(am::ObjId::root(), "color", am::Scalar::integer(9));
        tx.commit(60);
    }
    write_project_doc(dir.path(), id, d.save());
    const auto changes = list_doc_changes(dir.path(), p.share_id);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[3].deps.size(), 2u);
    // The list must be in causal order: each change comes after all the changes it depends on.
    for (size_t i = 0; i < changes.size(); ++i) {
        for (const auto& dep : changes[i].deps) {
            auto at = std::find_if(changes.begin(), changes.end(), [&](const DocChange& c) { return c.hash == dep; });
            ASSERT_NE(at, changes.end());
            EXPECT_LT(at - changes.begin(), static_cast<long>(i));
        }
    }
    EXPECT_EQ(changes[0].message, std::nullopt);
    // Index 2 is the side branch's change, known by its time of 50 and its actor; the rename
    // stands at index 1.
    EXPECT_EQ(changes[2].time, 50);
    EXPECT_EQ(changes[2].actor, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

    EXPECT_EQ(load_project_doc_at(dir.path(), p.share_id, {changes[0].hash}), v1);
    // Naming the same head twice changes nothing.
    EXPECT_EQ(load_project_doc_at(dir.path(), p.share_id, {changes[0].hash, changes[0].hash}), v1);
    auto both = v1;
    both.name = "second";
    both.description = "side";
    // Two concurrent heads give the state with both edits in it, but without the color set after
    // the merge.
    EXPECT_EQ(load_project_doc_at(dir.path(), p.share_id, {changes[1].hash, changes[2].hash}), both);
    // With no heads asked for, a missing file is no error: the result is an empty project that
    // carries just the id.
    const auto empty = load_project_doc_at(dir.path(), "no-such-file", {});
    SharedProject before_first;
    before_first.share_id = "no-such-file";
    EXPECT_EQ(empty, before_first);
    // The hash text is parsed before it is looked up, so a short one fails on its length. The next
    // case has the right length but names a change the document does not hold.
    EXPECT_STREQ(error_of([&] { load_project_doc_at(dir.path(), p.share_id, {std::string(62, 'a')}); }).what(),
                 "crdt error: incorrect length, change hash should be 32 bytes, got 31");
    EXPECT_EQ(error_of([&] { load_project_doc_at(dir.path(), p.share_id, {std::string(64, 'e')}); }).kind(),
              ShareError::Crdt);
    // Unlike the empty past state above, a change list needs the file to exist.
    EXPECT_EQ(error_of([&] { list_doc_changes(dir.path(), "missing"); }).kind(), ShareError::NotFound);
    EXPECT_EQ(error_of([&] { list_doc_changes(dir.path(), "../x"); }).kind(), ShareError::NotFound);
}

// Our files read the same in the reference implementation: tree and kinds, heads, actor,
// times in seconds, no message; the change list and every past state equal its own.
TEST(History, OurFilesLoadInTheReferenceImplementation) {
    if (!node_oracle_available()) GTEST_SKIP() << "node or automerge/oracle/node_modules missing";
    norvex::testing::TempDir dir;
    auto p = project();
    const auto actor = am::ActorId::from_hex("0123456789abcdef0123456789abcdef");
    reconcile_project_doc(dir.path(), p, actor);
    // The edits cover a changed field inside a list entry, an added entry and a replaced tag list,
    // so the comparison sees nested objects and not just root values.
    p.papers[0].title = "changed";
    p.papers.push_back(paper("arxiv:3"));
    p.tags = {"theory"};
    const auto d = reconcile_project_doc(dir.path(), p, actor);
    const auto file = doc_file_path(dir.path(), ShareId::require(p.share_id));

    auto theirs = automerge_oracle("inspect '" + file.string() + "'")[0];
    EXPECT_EQ(theirs["verified"], true);
    // This field is not part of our own inspect output, so it has to go before the two are
    // compared.
    theirs.erase("verified");
    for (auto& [id, obj] : theirs["objects"].items()) {
        // The other side gives ids to plain values as well. Only the four object kinds keep theirs
        // here, to match our output.
        auto strip = [](nlohmann::json& vals) {
            for (auto& v : vals) {
                const std::string k = v["kind"];
                if (k != "map" && k != "list" && k != "text" && k != "table") v.erase("id");
            }
        };
        // An object lists its values under "entries" by key or under "items" by position, and
        // either way each place holds a list of values that may conflict.
        if (obj.contains("entries")) for (auto& [k, vals] : obj["entries"].items()) strip(vals);
        if (obj.contains("items")) for (auto& vals : obj["items"]) strip(vals);
    }
    EXPECT_EQ(nlohmann::json::parse(am::inspect_json(d)), theirs);
    for (const auto& c : theirs["changes"]) {
        EXPECT_EQ(c["actor"], actor.hex());
        EXPECT_TRUE(c["message"].is_null());
        // The bound lies between present-day times in seconds, near 1.7 times 10^9, and in
        // milliseconds, near 1.7 times 10^12.
        EXPECT_LT(c["time"].get<int64_t>(), int64_t{100000000000});  // seconds, not milliseconds
    }
    const auto changes = list_doc_changes(dir.path(), p.share_id);
    ASSERT_EQ(changes.size(), theirs["changes"].size());
    // Position by position, so the order of the changes has to agree as well as their content.
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].hash, theirs["changes"][i]["hash"]);
        EXPECT_EQ(changes[i].time, theirs["changes"][i]["time"]);
    }
    const auto forks = automerge_oracle("forks '" + file.string() + "'");
    // There is one past state for each change in the list.
    ASSERT_EQ(forks.size(), changes.size());
    for (size_t i = 0; i < forks.size(); ++i) {
        // Each past state is reached in three ways: loaded from disk at the heads, inspected in
        // memory at the same heads, and hydrated from a fork. The first and last must give the
        // same project, and the second must match the other side's objects.
        const auto past = load_project_doc_at(dir.path(), p.share_id, forks[i]["heads"].get<std::vector<std::string>>());
        am::Heads heads = parse_change_hashes(forks[i]["heads"].get<std::vector<std::string>>());
        auto ours = nlohmann::json::parse(am::inspect_json(d, &heads))["objects"];
        auto want = forks[i]["objects"];
        for (auto& [id, obj] : want.items()) {
            // Ids of plain values are removed here as in the comparison above, or the objects
            // would differ on them alone.
            auto strip = [](nlohmann::json& vals) {
                for (auto& v : vals) {
                    const std::string k = v["kind"];
                    if (k != "map" && k != "list" && k != "text" && k != "table") v.erase("id");
                }
            };
            if (obj.contains("entries")) for (auto& [k, vals] : obj["entries"].items()) strip(vals);
            if (obj.contains("items")) for (auto& vals : obj["items"]) strip(vals);
        }
        // The index is printed on failure and tells which past state differs.
        EXPECT_EQ(ours, want) << i;
        EXPECT_EQ(hydrate_project(d.fork_at(heads)), past) << i;
    }
}

}  // namespace
}  // namespace norvex::share::model
