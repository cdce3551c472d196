/*
 * Answers how a paper's stored full text changes between two versions, as a list of hunks placed
 * in the "from" text. Both texts are read in one library call; with the lock released they become
 * two successive states of a throwaway Automerge document, and the patches between those states
 * are converted to hunks.
 */
#include "server/handlers/full_text_diff.hpp"

#include <fmt/format.h>

#include "automerge/document.hpp"
#include "core/error/route_error.hpp"
#include "core/storage/queries/library.hpp"
#include "server/handlers/frame.hpp"

namespace norvex::server {

namespace {

using base::sql::Connection;

struct FullTextPair {
    std::string from, to;
};

FullTextPair db_full_text_pair(Connection& conn, const std::string& sid, int64_t from, int64_t to) {
    auto read = [&](int64_t version) {
        auto text = core::full_text_for_version(conn, sid, version);
        // Missing and empty text are refused alike. "from" is read first, so when both are lacking
        // the message names that version.
        if (!text || text->empty()) throw RouteError(404, fmt::format("No stored full text for {} v{}", sid, version));
        return std::move(*text);
    };
    FullTextPair pair;
    pair.from = read(from);
    pair.to = read(to);
    return pair;
}

[[noreturn]] void document_error_answer(const automerge::Error& e) { throw RouteError(500, e.what()); }

// The patches a document records when its text goes from `from` to `to` by text updates.
std::vector<automerge::TextPatch> text_patches(const std::string& from, const std::string& to) {
    try {
        automerge::Document doc;
        automerge::ObjId text;
        {
            auto tx = doc.transaction();
            text = tx.put_object(automerge::ObjId::root(), "text", automerge::ObjType::Text);
            tx.update_text(text, from);
            tx.commit(0);
        }
        // Taken between the two commits, so it marks the state that holds only `from`. Taken any
        // earlier, the diff would also report the insertion of `from` itself.
        const automerge::Heads before = doc.heads();
        {
            auto tx = doc.transaction();
            tx.update_text(text, to);
            tx.commit(0);
        }
        return doc.diff_text(text, before, doc.heads());
    } catch (const automerge::Error& e) {
        document_error_answer(e);
    }
}

}  // namespace

Json handle_full_text_diff(AppState& state, const std::string& sid, const QueryMap& query) {
    const int64_t from = query_positive_int(query, "from");
    const int64_t to = query_positive_int(query, "to");
    // Only equal versions are refused; "from" may be the later one, which gives the change
    // backwards.
    if (from == to) throw RouteError(422, "from and to must be different versions");
    const FullTextPair texts = run_db(state, [&](Connection& conn) { return db_full_text_pair(conn, sid, from, to); });

    // Each patch counts positions in the text as the patches before it left it; taking off
    // what those inserted and deleted puts every hunk at its place in the "from" text.
    Json hunks = Json::array();
    // Net length added so far. From "abcdef" to "aXYbcdf", inserting XY at 1 raises it to 2; the
    // deletion of e then comes at index 6, and 6 - 2 = 4 is where e stands in "abcdef".
    int64_t offset = 0;
    for (const auto& p : text_patches(texts.from, texts.to)) {
        Json h = Json::object();
        h["pos"] = static_cast<int64_t>(p.index) - offset;
        if (p.kind == automerge::TextPatch::Kind::Splice) {
            h["delete_len"] = 0;
            h["insert"] = p.text;
            offset += static_cast<int64_t>(p.length);
        } else {
            h["delete_len"] = p.length;
            h["insert"] = "";
            // May go below zero: after a deletion of 3, a patch at index 10 belongs at 10 + 3 = 13
            // in the "from" text.
            offset -= static_cast<int64_t>(p.length);
        }
        hunks.push_back(std::move(h));
    }
    Json out = Json::object();
    out["from_version"] = from;
    out["to_version"] = to;
    out["hunks"] = std::move(hunks);
    return out;
}

}  // namespace norvex::server
