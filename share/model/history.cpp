/*
 * Turns stored project documents into summaries, change lists and past states.
 * list_project_summaries scans a folder and skips entries whose name or content does not fit,
 * while list_doc_changes and load_project_doc_at work on one id and let their errors reach the
 * caller. Whenever a document is opened, it is through read_project_doc, and the automerge errors
 * caught here leave as ShareError.
 */
#include "share/model/history.hpp"

#include <algorithm>
#include <set>

#include "automerge/error.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/read.hpp"
#include "share/model/share_error.hpp"
#include "share/model/utils.hpp"

namespace norvex::share::model {

namespace fs = std::filesystem;
namespace am = automerge;

namespace {

// Gives text only for a string scalar. A missing key, an object or another scalar kind gives
// nullopt, and the kind is tested before as_str is dereferenced.
std::optional<std::string> root_text(const am::ReadView& doc, std::string_view key) {
    auto v = doc.get(am::ObjId::root(), key);
    if (!v) return std::nullopt;
    const auto* s = std::get_if<am::Scalar>(&*v);
    if (s == nullptr || s->kind != am::ScalarKind::Str) return std::nullopt;
    return *s->as_str();
}

// Checks the byte pattern: the lead byte sets the length, and each later byte must look like
// 10xxxxxx. For 0xC3, c >> 5 is 6, so two bytes are expected; a lone 0x80 fits no lead pattern,
// gets length 0 and is rejected.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The size test rejects a sequence cut off at the end before the inner loop could read
        // beyond the view.
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::optional<ProjectSummary> summarize(const fs::path& dir, const ShareId& id) {
    try {
        const auto doc = read_project_doc(dir, id);
        ProjectSummary s;
        auto share_id = root_text(doc, "share_id");
        auto name = root_text(doc, "name");
        auto description = root_text(doc, "description");
        if (!share_id || !name || !description) return std::nullopt;
        s.share_id = std::move(*share_id);
        s.name = std::move(*name);
        s.description = std::move(*description);
        s.papers = count_doc_list(doc, "papers");
        s.notes = count_doc_list(doc, "notes");
        s.annotations = count_doc_list(doc, "annotations");
        s.tags = count_doc_list(doc, "tags");
        // A document file copied or renamed to another id still carries its old share_id, so it is
        // left out here rather than listed under an id it does not hold.
        if (s.share_id != id.str()) return std::nullopt;
        return s;
    } catch (const ShareError&) {
        return std::nullopt;
    }
}

}  // namespace

uint64_t count_doc_list(const am::ReadView& doc, std::string_view key) {
    std::optional<am::Value> v;
    try {
        v = doc.get(am::ObjId::root(), key);
    } catch (const am::Error& e) {
        throw ShareError::crdt(e.what());
    }
    // A missing key, a scalar and a map all fail the same test below, so callers see one error for
    // each of them.
    const auto* ref = v ? std::get_if<am::ObjRef>(&*v) : nullptr;
    if (ref == nullptr || ref->type != am::ObjType::List) {
        throw ShareError::crdt("doc has no " + std::string(key) + " list");
    }
    return doc.length(ref->id);
}

std::vector<ProjectSummary> list_project_summaries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        throw ShareError::io(ec);
    }
    std::vector<ProjectSummary> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw ShareError::io(ec);
        const auto& p = it->path();
        if (p.extension() != ".automerge") continue;
        const auto stem = p.stem().string();
        if (!valid_utf8(stem)) continue;
        const auto id = ShareId::checked(stem);
        if (!id) continue;
        if (auto s = summarize(dir, *id)) out.push_back(std::move(*s));
    }
    // A failed increment(ec) makes the iterator equal to end, which simply stops the loop. Without
    // this check a partial listing would be returned as if complete.
    if (ec) throw ShareError::io(ec);
    return out;
}

std::vector<DocChange> list_doc_changes(const fs::path& dir, std::string_view id) {
    const auto doc = read_project_doc(dir, ShareId::require(id));
    std::vector<DocChange> out;
    out.reserve(doc.changes().size());
    for (const auto& c : doc.changes()) {
        DocChange d;
        d.hash = c.hash().hex();
        d.actor = c.actor().hex();
        for (const auto& dep : c.deps()) d.deps.push_back(dep.hex());
        d.message = c.message();
        d.time = c.time();
        out.push_back(std::move(d));
    }
    return out;
}

SharedProject load_project_doc_at(const fs::path& dir, std::string_view id, const std::vector<std::string>& hashes) {
    if (hashes.empty()) {
        SharedProject empty;
        empty.share_id = std::string(id);
        return empty;
    }
    const auto doc = read_project_doc(dir, ShareId::require(id));
    am::Heads heads;
    for (const auto& h : parse_change_hashes(hashes)) {
        // Repeated hashes are dropped in first-seen order, so fork_at gets each head once.
        if (std::find(heads.begin(), heads.end(), h) == heads.end()) heads.push_back(h);
    }
    am::Document fork;
    try {
        fork = doc.fork_at(heads);
    } catch (const am::Error& e) {
        throw ShareError::crdt(e.what());
    }
    try {
        return hydrate_project(fork);
    } catch (const DocReadError& e) {
        throw read_error_to_share_error(e);
    }
}

}  // namespace norvex::share::model
