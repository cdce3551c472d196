// Load, save and clone of a library-sized document, one changed paper reconciled and saved, the
// library synced to an empty peer, and a long text updated, each beside the reference
// implementation doing the same work on the same content under node in the same run. The
// counter "ratio" is our time over the reference's (≤ 1 is the target). Last, a history of many
// small changes: what a document holds per change, and the work that walks its changes. Then a
// library's papers' fields read one by one beside all of a paper's in one lookup.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "automerge/document.hpp"
#include "automerge/sync.hpp"

using namespace norvex::automerge;

namespace {

std::string pad(size_t i, size_t w) {
    std::string s = std::to_string(i);
    return std::string(w > s.size() ? w - s.size() : 0, '0') + s;
}

// The same papers the oracle script builds, field for field.
Document library(size_t n) {
    Document d;
    d.set_actor(ActorId::from_hex(std::string(32, 'b')));
    auto tx = d.transaction();
    const ObjId root = ObjId::root();
    tx.put(root, "share_id", Scalar::str("library"));
    tx.put(root, "name", Scalar::str("Library"));
    tx.put(root, "description", Scalar::str(""));
    tx.put(root, "color", Scalar::null());
    tx.put_object(root, "tags", ObjType::List);
    auto papers = tx.put_object(root, "papers", ObjType::List);
    for (size_t i = 0; i < n; ++i) {
        auto p = tx.insert_object(papers, i, ObjType::Map);
        tx.put(p, "source_id", Scalar::str("arxiv:" + std::to_string(2400 + i) + "." + pad(i, 5)));
        tx.put(p, "version", Scalar::integer(1));
        tx.put(p, "published", i % 3 ? Scalar::str("2024-01-" + pad(1 + i % 28, 2)) : Scalar::null());
        tx.put(p, "title", Scalar::str("On the structure of problem " + std::to_string(i)));
        tx.put(p, "summary", Scalar::str("We study case " + std::to_string(i) + "."));
        auto authors = tx.put_object(p, "authors", ObjType::List);
        tx.insert(authors, 0, Scalar::str("Ada " + std::to_string(i)));
        tx.insert(authors, 1, Scalar::str("Grace " + std::to_string(i * 7)));
        auto tags = tx.put_object(p, "tags", ObjType::List);
        std::string tag = "t";  // appended: g++ 12 warns about `"t" + …` in an optimised build
        tag += std::to_string(i % 5);
        tx.insert(tags, 0, Scalar::str(tag));
        tx.put(p, "pdf_blob", Scalar::null());
        auto orcids = tx.put_object(p, "author_orcids", ObjType::List);
        tx.insert(orcids, 0, Scalar::null());
        tx.insert(orcids, 1, Scalar::str("0000-0001-" + std::to_string(i)));
    }
    tx.put_object(root, "notes", ObjType::List);
    tx.put_object(root, "annotations", ObjType::List);
    tx.commit(1);
    return d;
}

// Without the reference's timings every ratio would be missing, and a run without ratios
// reads like one that met its targets: so a reference side that does not run, fails, or
// answers anything but its timings ends the program with the reason.
[[noreturn]] void oracle_failed(const std::string& why) {
    std::fprintf(stderr, "automerge_bench: the reference side (node oracle.mjs bench) failed: %s\n",
                 why.c_str());
    std::exit(EXIT_FAILURE);
}

// Runs `node oracle.mjs <args>` and returns its JSON, which must be an object (or, with `each`,
// an array of objects) holding a positive number under every one of `keys`.
nlohmann::json oracle_run(const std::string& args, std::initializer_list<const char*> keys, bool each = false) {
    // Node's own complaint goes to our standard error, above the reason given here.
    std::string cmd = std::string("node '") + NORVEX_SOURCE_DIR + "/automerge/oracle/oracle.mjs' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) oracle_failed(std::string("cannot start it: ") + std::strerror(errno));
    std::string out;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    const bool read_failed = std::ferror(p) != 0;
    const int status = pclose(p);
    if (read_failed) oracle_failed("its output could not be read");
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        oracle_failed(status != -1 && WIFEXITED(status)
                          ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                          : std::string("it did not exit normally"));
    }
    std::string excerpt = out.substr(0, 200);
    while (!excerpt.empty() && (excerpt.back() == '\n' || excerpt.back() == '\r')) excerpt.pop_back();
    auto all = nlohmann::json::parse(out, nullptr, false);
    if (all.is_discarded() || (each ? !all.is_array() : !all.is_object())) {
        oracle_failed(std::string("its output is not a JSON ") + (each ? "array" : "object") + ": \"" + excerpt + "\"");
    }
    for (const auto& times : each ? all : nlohmann::json::array({all})) {
        for (const char* key : keys) {
            if (!times.is_object() || !times.contains(key) || !times[key].is_number() ||
                !(times[key].get<double>() > 0)) {
                oracle_failed(std::string("its output has no positive \"") + key + "\": " + excerpt);
            }
        }
    }
    return all;
}

nlohmann::json oracle_times(size_t n) {
    return oracle_run("bench " + std::to_string(n) + (n > 20000 ? " 1" : " 3"),
                      {"load_ms", "save_ms", "clone_ms", "reconcile_save_ms"});
}

struct Fixture {
    Document doc;
    std::vector<uint8_t> bytes;
    nlohmann::json oracle;
};

Fixture& fixture(size_t n) {
    static std::map<size_t, std::unique_ptr<Fixture>> all;
    auto& f = all[n];
    if (!f) {
        f = std::make_unique<Fixture>();
        f->bytes = library(n).save();
        f->doc = Document::load(f->bytes);
        f->oracle = oracle_times(n);
    }
    return *f;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
void run(benchmark::State& state, const char* oracle_key, F&& body) {
    auto n = static_cast<size_t>(state.range(0));
    Fixture& f = fixture(n);
    double total_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        body(f);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    double ours = total_ms / static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours;
    double theirs = f.oracle.at(oracle_key).get<double>();  // checked when it was read
    state.counters["oracle_ms"] = theirs;
    state.counters["ratio"] = ours / theirs;
    state.counters["bytes"] = static_cast<double>(f.bytes.size());
}

void BM_Load(benchmark::State& s) {
    run(s, "load_ms", [](Fixture& f) { benchmark::DoNotOptimize(Document::load(f.bytes)); });
}
void BM_Save(benchmark::State& s) {
    run(s, "save_ms", [](Fixture& f) { benchmark::DoNotOptimize(f.doc.save()); });
}
void BM_Clone(benchmark::State& s) {
    run(s, "clone_ms", [](Fixture& f) { benchmark::DoNotOptimize(f.doc.clone()); });
}
// What the journal does per pass for one edited paper, on the document it just loaded: find the
// paper, change its title, commit, save. Both sides edit their loaded document in place.
void BM_ReconcileSave(benchmark::State& s) {
    static int counter = 0;
    run(s, "reconcile_save_ms", [](Fixture& f) {
        Document& d = f.doc;
        auto papers = std::get<ObjRef>(*d.get(ObjId::root(), "papers")).id;
        auto mid = d.length(papers) / 2;
        auto p = std::get<ObjRef>(*d.get(papers, mid)).id;
        auto tx = d.transaction();  // the fixture is not shared, so this copies nothing
        tx.put(p, "title", Scalar::str("Changed " + std::to_string(++counter)));
        tx.commit(2);
        benchmark::DoNotOptimize(d.save());
    });
}

// The saved library synced to an empty peer with the plain-share round loop, every message
// encoded and decoded on the way, from loading the saved bytes to both sides having no more to
// say; the reference does the same in memory.
struct SyncOutcome {
    size_t rounds = 0, bytes = 0, messages = 0;
    bool equal = false;
};

SyncOutcome sync_to_empty(const std::vector<uint8_t>& saved) {
    Document a = Document::load(saved);
    Document b;
    sync::State sa, sb;
    SyncOutcome r;
    auto pass = [&](Document& from, sync::State& sf, Document& to, sync::State& st) {
        auto m = sync::generate(from, sf);
        if (!m) return false;
        auto wire = m->encode();
        r.bytes += wire.size();
        ++r.messages;
        sync::receive(to, st, sync::Message::decode(wire));
        return true;
    };
    for (;;) {
        ++r.rounds;
        bool first = pass(a, sa, b, sb);
        bool second = pass(b, sb, a, sa);
        if (!first && !second) break;
    }
    r.equal = a.heads() == b.heads();
    return r;
}

void BM_SyncToEmpty(benchmark::State& state) {
    auto n = static_cast<size_t>(state.range(0));
    auto saved = library(n).save();
    auto theirs = oracle_run("sync-bench " + std::to_string(n), {"ms", "rounds", "bytes"});
    if (!theirs.value("equal", false)) oracle_failed("its two peers did not end with equal heads");
    double total_ms = 0;
    SyncOutcome last;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        last = sync_to_empty(saved);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (!last.equal) state.SkipWithError("our peers did not end with equal heads");
    double ours = total_ms / static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours;
    state.counters["oracle_ms"] = theirs["ms"].get<double>();
    state.counters["ratio"] = ours / theirs["ms"].get<double>();
    state.counters["rounds"] = static_cast<double>(last.rounds);
    state.counters["oracle_rounds"] = theirs["rounds"].get<double>();
    state.counters["bytes"] = static_cast<double>(last.bytes);
    state.counters["oracle_bytes"] = theirs["bytes"].get<double>();
}

// A 300,000-character text of words, and the same with words replaced until `percent` of its
// characters have changed.
std::pair<std::string, std::string> text_pair(size_t percent) {
    static const char* words[] = {"the", "structure", "of", "problem", "we", "study", "graphs",
                                  "and", "their", "spectra", "in", "detail", "lemma", "proof",
                                  "bound", "é", "naïve", "数据", "a", "random"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
    std::vector<std::string> text;
    size_t chars = 0;
    while (chars < 300000) {
        text.emplace_back(words[pick(rng)]);
        chars += text.back().size() + 1;
    }
    std::string from;
    for (const auto& w : text) from += w + " ";
    from.resize(300000);  // the vocabulary's multi-byte letters keep it short of a cut inside one
    while ((static_cast<unsigned char>(from.back()) & 0xc0) == 0x80) from.pop_back();
    std::uniform_int_distribution<size_t> where(0, text.size() - 1);
    size_t changed = 0;
    while (changed * 100 < from.size() * percent) {
        auto& w = text[where(rng)];
        std::string other = words[pick(rng)];
        if (other == w) continue;
        changed += std::max(w.size(), other.size());
        w = other;
    }
    std::string to;
    for (const auto& w : text) to += w + " ";
    to.resize(std::min(to.size(), from.size()));
    while ((static_cast<unsigned char>(to.back()) & 0xc0) == 0x80) to.pop_back();
    return {from, to};
}

void BM_UpdateText(benchmark::State& state) {
    auto percent = static_cast<size_t>(state.range(0));
    auto [from, to] = text_pair(percent);
    std::string file = "/tmp/norvex_automerge_bench_text_" + std::to_string(percent) + ".json";
    std::ofstream(file) << nlohmann::json::array({{{"from", from}, {"to", to}}}).dump();
    auto theirs = oracle_run("text-bench '" + file + "'", {"update_ms", "set_ms"}, true)[0];
    std::remove(file.c_str());
    if (!theirs.value("equal", false)) oracle_failed("its text did not come out as the newer one");
    double update_ms = 0, set_ms = 0;
    for (auto _ : state) {
        Document d;
        auto tx = d.transaction();
        ObjId t = tx.put_object(ObjId::root(), "text", ObjType::Text);
        tx.commit(1);
        auto t0 = std::chrono::steady_clock::now();
        auto tx1 = d.transaction();
        tx1.update_text(t, from);
        tx1.commit(2);
        auto t1 = std::chrono::steady_clock::now();
        auto tx2 = d.transaction();
        tx2.update_text(t, to);
        tx2.commit(3);
        auto t2 = std::chrono::steady_clock::now();
        set_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        update_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        if (d.text(t) != to) state.SkipWithError("our text did not come out as the newer one");
    }
    auto it = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = update_ms / it;
    state.counters["oracle_ms"] = theirs["update_ms"].get<double>();
    state.counters["ratio"] = update_ms / it / theirs["update_ms"].get<double>();
    state.counters["set_ms"] = set_ms / it;
    state.counters["oracle_set_ms"] = theirs["set_ms"].get<double>();
}

// The heap in use, every arena counted.
double heap_bytes() { return static_cast<double>(mallinfo2().uordblks); }

// A project's history as its edits make it: `n` changes, each a put of one of 50 keys at the root.
Document small_changes(size_t n) {
    Document d;
    d.set_actor(ActorId::from_hex(std::string(32, 'c')));
    for (size_t i = 0; i < n; ++i) {
        // Appended: g++ 12 warns about `"k" + …` in an optimised build.
        std::string key = "k", value = "value ";
        key += std::to_string(i % 50);
        value += std::to_string(i);
        auto tx = d.transaction();
        tx.put(ObjId::root(), key, Scalar::str(value));
        tx.commit(1'700'000'000 + static_cast<int64_t>(i));
    }
    return d;
}

// A document of `n` small changes: the heap it holds per change when it applied them decoded in
// one call (as a member catching up does), when it made them itself, when it loaded their saved
// form, and for a copy that took one more edit; beside them the changes' own bytes, the least a
// document that keeps its changes can hold. Then the time of what walks the changes: decoding
// and applying them in one call, saving, loading, a copy's first edit, the changes since the
// first three quarters' heads, and a sync message that sends the last quarter to a peer holding
// the rest.
void BM_ManySmallChanges(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<std::vector<uint8_t>> chunks;
    double chunk_bytes = 0;
    Heads most;
    {
        Document source = small_changes(n);
        for (const auto& c : source.changes()) {
            chunks.emplace_back(c.bytes().begin(), c.bytes().end());
            chunk_bytes += static_cast<double>(c.bytes().size());
        }
        most = {source.changes()[n - n / 4 - 1].hash()};
    }
    const double per = static_cast<double>(n);
    double applied_b = 0, committed_b = 0, loaded_b = 0, copied_b = 0;
    double apply_ms = 0, save_ms = 0, load_ms = 0, copy_ms = 0, since_ms = 0, sync_ms = 0;
    size_t checks = 0;
    for (auto _ : state) {
        double h0 = heap_bytes();
        auto t0 = std::chrono::steady_clock::now();
        Document applied;
        {
            std::vector<Change> decoded;
            decoded.reserve(n);
            for (const auto& b : chunks) decoded.push_back(Change::decode(b));
            applied.apply_changes(decoded);
        }
        apply_ms += ms_since(t0);
        applied_b = heap_bytes() - h0;

        h0 = heap_bytes();
        {
            Document made = small_changes(n);
            committed_b = heap_bytes() - h0;
        }

        t0 = std::chrono::steady_clock::now();
        const auto saved = applied.save();
        save_ms += ms_since(t0);
        h0 = heap_bytes();
        t0 = std::chrono::steady_clock::now();
        {
            Document loaded = Document::load(saved);
            load_ms += ms_since(t0);
            loaded_b = heap_bytes() - h0;
            checks += loaded.heads() == applied.heads();
        }

        h0 = heap_bytes();
        t0 = std::chrono::steady_clock::now();
        {
            Document copy = applied;
            auto tx = copy.transaction();
            tx.put(ObjId::root(), "k0", Scalar::str("copied"));
            tx.commit(1);
            copy_ms += ms_since(t0);
            copied_b = heap_bytes() - h0;
        }

        t0 = std::chrono::steady_clock::now();
        checks += applied.changes_since(most).size() == n / 4;
        since_ms += ms_since(t0);

        // A peer that holds the first three quarters and says so: our answer carries the rest.
        Document peer;
        {
            std::vector<Change> first;
            for (size_t i = 0; i < n - n / 4; ++i) first.push_back(applied.changes()[i]);
            peer.apply_changes(first);
        }
        sync::State ours, theirs;
        auto hello = sync::generate(peer, theirs);
        sync::receive(applied, ours, sync::Message::decode(hello->encode()));
        t0 = std::chrono::steady_clock::now();
        auto answer = sync::generate(applied, ours);
        const auto wire = answer->encode();
        sync_ms += ms_since(t0);
        checks += answer->changes.size() == n / 4;
        benchmark::DoNotOptimize(wire);
    }
    if (checks != 3 * static_cast<size_t>(state.iterations())) state.SkipWithError("a result came out wrong");
    const double it = static_cast<double>(state.iterations());
    state.counters["chunk_B_per_change"] = chunk_bytes / per;
    state.counters["applied_B_per_change"] = applied_b / per;
    state.counters["committed_B_per_change"] = committed_b / per;
    state.counters["loaded_B_per_change"] = loaded_b / per;
    state.counters["copy_B_per_change"] = copied_b / per;
    state.counters["decode_apply_ms"] = apply_ms / it;
    state.counters["save_ms"] = save_ms / it;
    state.counters["load_ms"] = load_ms / it;
    state.counters["copy_edit_ms"] = copy_ms / it;
    state.counters["changes_since_ms"] = since_ms / it;
    state.counters["sync_answer_ms"] = sync_ms / it;
}

// A library's one change, as an encrypted share's member receives it, decoded and applied to an
// empty document, the document then let go: the first-change build, without the load's path.
void BM_FirstChangeApply(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    Document source = library(n);
    if (source.changes().size() != 1) {
        state.SkipWithError("the library is not one change");
        return;
    }
    const auto& only = source.changes().front();
    const std::vector<uint8_t> chunk(only.bytes().begin(), only.bytes().end());
    double apply_ms = 0, drop_ms = 0;
    size_t checks = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto d = std::make_unique<Document>();
        d->apply_changes({Change::decode_keeping_ops(chunk)});
        apply_ms += ms_since(t0);
        checks += d->heads() == source.heads();
        t0 = std::chrono::steady_clock::now();
        d.reset();
        drop_ms += ms_since(t0);
    }
    if (checks != static_cast<size_t>(state.iterations())) state.SkipWithError("the heads came out wrong");
    const double it = static_cast<double>(state.iterations());
    state.counters["apply_ms"] = apply_ms / it;
    state.counters["drop_ms"] = drop_ms / it;
    state.counters["chunk_kB"] = static_cast<double>(chunk.size()) / 1e3;
}

// A loaded library's papers, each paper's nine fields read as the model read does: every field
// from its own get() beside all of them from one get_keys(), in the same run, alternating.
void BM_RecordFieldsTogetherVsOneByOne(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    const Document doc = Document::load(library(n).save());
    static constexpr std::array<std::string_view, 9> kFields{
        "source_id", "version", "published", "title", "summary", "authors", "tags", "pdf_blob", "author_orcids"};
    const auto papers = std::get<ObjRef>(*doc.get(ObjId::root(), "papers")).id;
    const auto entries = doc.elements(papers);
    double one_ms = 0, together_ms = 0;
    size_t found_one = 0, found_together = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& e : entries) {
            const auto& id = std::get<ObjRef>(e).id;
            for (auto key : kFields) found_one += doc.get(id, key).has_value();
        }
        one_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (const auto& e : entries) {
            for (const auto& v : doc.get_keys(std::get<ObjRef>(e).id, kFields)) found_together += v.has_value();
        }
        together_ms += ms_since(t0);
    }
    if (found_one != found_together || found_one != n * kFields.size() * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("the two reads found different fields");
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["one_by_one_ms"] = one_ms / it;
    state.counters["together_ms"] = together_ms / it;
    state.counters["together_over_one"] = together_ms / one_ms;
}

}  // namespace

BENCHMARK(BM_ManySmallChanges)->Arg(12000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncToEmpty)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpdateText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Save)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Clone)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReconcileSave)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstChangeApply)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RecordFieldsTogetherVsOneByOne)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
