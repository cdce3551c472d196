/*
 * Builds sample projects, writes them into documents and runs node scripts whose JSON the tests
 * can compare with. doc_with writes a project through write_project_root and can apply an edit on
 * top, and obj_at steps from one object to a nested one. The oracle helpers go through run_node,
 * which reports trouble as a test failure and then returns a null JSON value.
 */
#pragma once

// Test support for the share model's tests: small projects, documents edited through a
// callback, and the reference implementation under node.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "automerge/document.hpp"
#include "base/testing/oracles.hpp"
#include "base/testing/temp_dir.hpp"
#include "share/model/model.hpp"
#include "share/model/write.hpp"

namespace norvex::share::model::testing {

namespace am = automerge;

inline SharedPaper paper(std::string id, std::string title = "A title") {
    SharedPaper p;
    p.source_id = std::move(id);
    p.version = 1;
    p.published = "2024-01-15";
    p.title = std::move(title);
    p.summary = "summary";
    p.authors = {"Ada", "Grace"};
    p.tags = {"ml"};
    // One entry for each author, in the same order: the first has none, the second has one.
    p.author_orcids = {std::nullopt, "0000-0001-0000-0001"};
    return p;
}

inline SharedProject project(std::string share_id = "7d5c1f0e-2b7a-4f1e-9d53-0c2b8f6e4a11") {
    SharedProject p;
    p.share_id = std::move(share_id);
    p.name = "Reading group";
    p.description = "weekly";
    p.color = 5;
    p.tags = {"ml", "theory"};
    p.papers = {paper("arxiv:1"), paper("arxiv:2")};
    // The note hangs on the first paper and the annotation on the second, so the ids here must
    // stay in step with the papers above.
    p.notes = {{"0b8f3a52-6a4e-4b8e-9c1e-2f1b0c7d9e01", "arxiv:1", "Plan", "Read all", "2024-01-02 10:00:00",
                "2024-01-02 10:00:00"}};
    p.annotations = {{"1c9a4b63-7b5f-4c9f-8d2f-3a2c1d8e0f12", "arxiv:2", "{\"page\":1}", "nice",
                      "2024-01-03 11:00:00", std::nullopt}};
    return p;
}

// A document holding `p`, then edited by `edit` in a second change.
inline am::Document doc_with(const SharedProject& p, const std::function<void(am::Transaction&)>& edit = {}) {
    am::Document d;
    {
        // The inner scope ends this transaction before another is opened on the same document.
        auto tx = d.transaction();
        write_project_root(tx, p);
        tx.commit(1);
    }
    // An empty function tests false, so without an edit the document gets only the first
    // transaction.
    if (edit) {
        auto tx = d.transaction();
        edit(tx);
        tx.commit(2);
    }
    return d;
}

inline am::ObjId obj_at(const am::ReadView& d, const am::ObjId& obj, am::Prop prop) {
    // The property must exist and hold an object: the result of get is dereferenced unchecked, and
    // std::get throws std::bad_variant_access for another kind of value.
    return std::get<am::ObjRef>(*d.get(obj, prop)).id;
}

// A readable picture of a project for test failure messages.
inline std::string describe(const SharedProject& p) {
    // Quotes tell the text "null" from an absent value.
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("null"); };
    auto list = [](const std::vector<std::string>& v) {
        std::string out = "[";
        // Every item is followed by a comma, so {"ml", "theory"} prints as [ml,theory,].
        for (const auto& s : v) out += s + ",";
        return out + "]";
    };
    std::string out = "share_id=" + p.share_id + " name=" + p.name + " description=" + p.description +
                      " color=" + (p.color ? std::to_string(*p.color) : "null") + " tags=" + list(p.tags) + "\n";
    for (const auto& x : p.papers) {
        out += " paper " + x.source_id + " v" + std::to_string(x.version) + " published=" + opt(x.published) +
               " title=" + x.title + " summary=" + x.summary + " authors=" + list(x.authors) + " tags=" + list(x.tags) +
               " pdf=" + opt(x.pdf_blob) + " orcids=";
        for (const auto& o : x.author_orcids) out += opt(o) + ",";
        out += "\n";
    }
    for (const auto& n : p.notes) {
        out += " note " + n.uuid + " paper=" + opt(n.paper_source_id) + " " + n.title + "/" + n.body + " " +
               opt(n.created_at) + " " + opt(n.updated_at) + "\n";
    }
    for (const auto& a : p.annotations) {
        out += " annotation " + a.uuid + " paper=" + a.paper_source_id + " " + a.anchor + "/" + a.comment + " " +
               opt(a.created_at) + " " + opt(a.updated_at) + "\n";
    }
    return out;
}

inline std::filesystem::path source_dir() { return norvex::testing::source_dir(); }

// The reference implementation under node, which share_oracle.mjs loads from the document
// library's oracle folder; a run that requires the oracles fails the test that finds it missing.
inline bool node_oracle_available() {
    return norvex::testing::node_package_oracle(source_dir() / "automerge" / "oracle", "@automerge/automerge");
}

// Runs `node <script> <args>` and parses the one line of JSON it prints.
inline nlohmann::json run_node(const std::filesystem::path& script, const std::string& args) {
    // The args reach the shell as written, so one string can hold several and any quoting is the
    // caller's. Error output joins the same stream: it shows up in the failure message, but a
    // successful run must print nothing except its JSON.
    const std::string cmd = "node '" + script.string() + "' " + args + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) {
        // ADD_FAILURE lets the test go on, as gtest's ASSERT macros cannot be used in a function
        // that returns a value. The caller then sees null.
        ADD_FAILURE() << "cannot start node";
        return {};
    }
    // The output is read to its end before the close, so node cannot block on a full pipe while it
    // is being waited for.
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    // release() takes the stream from the pointer, so that pclose runs once and its status can be
    // read.
    const int rc = pclose(p.release());
    if (rc != 0) {
        ADD_FAILURE() << cmd << " failed: " << out.substr(0, 2000);
        return {};
    }
    // Throws nlohmann's parse error when the output is not JSON.
    return nlohmann::json::parse(out);
}

inline nlohmann::json automerge_oracle(const std::string& args) {
    return run_node(source_dir() / "automerge" / "oracle" / "oracle.mjs", args);
}
inline nlohmann::json share_oracle(const std::string& args) {
    return run_node(source_dir() / "share" / "model" / "oracle" / "share_oracle.mjs", args);
}

}  // namespace norvex::share::model::testing
