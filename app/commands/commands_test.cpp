/*
 * Tests how a command travels from its name and JSON arguments to one answer, and which side
 * effects it leaves. The harness sends each call through the shell's routing and the dispatcher to
 * a router that records requests and returns a prepared result, then waits for the reply. Wake-ups
 * and log lines are checked beside the answers, because success, failure and method each change
 * them. Other tests read requests and classify them without a dispatcher, or check the answer-once
 * rule of the responder alone. A prepared result must be set before the call that should return
 * it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/commands/dispatcher.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/error/route_error.hpp"
#include "server/router/route.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvex::app {
namespace {

using shell::Caller;
using shell::Responder;

// One reply as the page would receive it. When the text channel is used, `written` is filled and
// `value` stays null, so a test can tell the two channels apart.
struct Answer {
    bool ok = false;
    Json value;
    std::optional<std::string> written;  // the text, when the channel took text
};

// Runs one command through the shell's routing and the dispatcher, waiting for its answer.
struct Harness {
    // Members are built in this order and destroyed in reverse, so the pool and the wake-up
    // signals exist before the dispatcher constructed from them and outlast it.
    base::rt::WorkerPool pool{2};
    Wakeups w;
    CommandDispatcher d{pool, w};
    std::vector<ApiRequest> routed;
    server::RouteResult next = Json::object();

    // Every request that gets here is recorded, so an empty `routed` proves that a call was turned
    // away by the name, permission or argument checks.
    Harness() {
        d.add_api([this](const ApiRequest& r) {
            routed.push_back(r);
            return next;
        });
    }

    // The promise is shared with both callbacks, because the reply may come from another thread
    // and copies of the responder may live on after this function has returned. Only one of the
    // callbacks may run, since a promise can be set just once.
    Answer call(const std::string& name, const Json& args, Caller caller = {}, bool takes_text = false) {
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        Responder r([p](bool ok, Json v) { p->set_value({ok, std::move(v), std::nullopt}); },
                    takes_text ? Responder::CompleteWritten([p](std::string_view text) {
                        p->set_value({true, Json(), std::string(text)});
                    })
                               : Responder::CompleteWritten());
        shell::route_command(name, args, caller, r, nullptr,
                             [this](const std::string& n, const Json& a, const Caller& c, Responder resp) {
                                 return d(n, a, c, std::move(resp));
                             });
        // Gives up the harness's own copy before waiting. If the other copies are dropped without
        // an answer, the last one then rejects and get() returns; holding on to this copy would
        // make it wait forever.
        r = Responder();
        return f.get();
    }

    // A zero wait polls without blocking. Both signals are expected to be raised together, so a
    // difference fails the test. Polling uses the notification up: the error cases below expect
    // false after an earlier true.
    bool woke() {
        using namespace std::chrono_literals;
        bool lib = w.library_changed.wait_for({}, 0ms) == base::rt::WakeReason::Notified;
        bool jr = w.journal_changed.wait_for({}, 0ms) == base::rt::WakeReason::Notified;
        EXPECT_EQ(lib, jr);
        return lib;
    }
};

// Wraps the request under the key `req`, the argument name that the `api` command looks up.
Json req(std::string method, std::string path) { return Json{{"req", {{"method", method}, {"path", path}}}}; }

// Covers both accepted forms. Unknown keys such as `extra` are ignored, a null body reads as none,
// and an array may leave the body out.
TEST(ApiRequestTest, ReadsObjectAndArrayForms) {
    auto a = read_api_request(Json::parse(R"({"method":"POST","path":"/api/x","body":{"a":1},"extra":1})"));
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.path, "/api/x");
    EXPECT_EQ(a.body, Json({{"a", 1}}));
    EXPECT_FALSE(read_api_request(Json::parse(R"({"method":"GET","path":"/a","body":null})")).body);
    auto b = read_api_request(Json::parse(R"(["GET","/api/papers"])"));
    EXPECT_EQ(b.path, "/api/papers");
    EXPECT_FALSE(b.body);
    EXPECT_EQ(read_api_request(Json::parse(R"(["PUT","/p",[1]])")).body, Json::array({1}));

    const std::vector<std::pair<const char*, const char*>> bad = {
        {R"({"path":"/a"})", "missing field `method`"},
        {R"({"method":"GET"})", "missing field `path`"},
        {R"(["GET"])", "invalid length 1, expected struct ApiRequest with 3 elements"},
        {R"(["GET","/a",null,4])", "invalid length 4, expected struct ApiRequest with 3 elements"},
        {R"({"method":1,"path":"/a"})", "expected a string for field `method`"},
        {R"("GET /a")", "expected struct ApiRequest"},
    };
    for (auto [text, msg] : bad) {
        try {
            read_api_request(Json::parse(text));
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            // The table holds only the telling part of each message, so the test searches for it
            // instead of comparing the whole text.
            EXPECT_NE(std::string(e.what()).find(msg), std::string::npos) << text << ": " << e.what();
        }
    }
}

// Pins down which requests count as read-only and so send no wake-ups.
TEST(ApiRequestTest, ReadOnlyTable) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        bool read_only;
    };
    // The arXiv search counts as a write only when `save` is the boolean true and the body is
    // otherwise well formed: a missing `query`, a `save` of "yes" or a textual `max_results` makes
    // it read-only again. Repeated and trailing slashes do not matter, a query string is ignored,
    // an extra path segment breaks the match, and the lower-case method `get` is not GET.
    const Case cases[] = {
        {"GET", "/api/anything", nullptr, true},
        {"DELETE", "/api/papers/x", nullptr, false},
        {"POST", "/api/arxiv/search", nullptr, true},
        {"POST", "/api/arxiv/search", R"({"query":"q"})", true},
        {"POST", "/api/arxiv/search", R"({"query":"q","save":false})", true},
        {"POST", "/api/arxiv/search", R"({"query":"q","save":true})", false},
        {"POST", "/api/arxiv/search", R"({"save":true})", true},
        {"POST", "/api/arxiv/search", R"({"query":"q","save":"yes"})", true},
        {"POST", "/api/arxiv/search", R"({"query":"q","save":true,"max_results":"x"})", true},
        {"POST", "/api/openalex/search", nullptr, true},
        {"POST", "/api/crossref/search", nullptr, true},
        {"POST", "/api/doi/resolve", nullptr, true},
        {"POST", "/api/doi/save", nullptr, false},
        {"POST", "/api/papers/saved", nullptr, true},
        {"PUT", "//api//reading-status/x/", nullptr, true},
        {"POST", "/api/search/state", nullptr, true},
        {"POST", "/api/editor/vault/1/fs", nullptr, true},
        {"POST", "/api/projects/import/preview", nullptr, true},
        {"POST", "/api/projects/anything/export?format=bib", nullptr, true},
        {"POST", "/api/projects/1/export/extra", nullptr, false},
        {"DELETE", "/api/projects/1", nullptr, false},
        {"POST", "/api/storage/backup", nullptr, true},
        {"POST", "/api/storage/restore", nullptr, false},
        {"get", "/api/papers", nullptr, false},
    };
    for (const auto& c : cases) {
        // A null pointer in the table means a request with no body at all.
        ApiRequest r{c.method, c.path, c.body ? std::optional<Json>(Json::parse(c.body)) : std::nullopt};
        EXPECT_EQ(is_read_only_api_request(r), c.read_only) << c.method << " " << c.path << " " << (c.body ? c.body : "");
    }
    // Share requests follow their own rule: apart from GET, only the presence path stays quiet,
    // with its query string ignored and its escapes decoded.
    EXPECT_FALSE(share_request_wakes({"GET", "/api/share/x", {}}));
    EXPECT_FALSE(share_request_wakes({"POST", "/api/share/presence?x=1", {}}));
    EXPECT_FALSE(share_request_wakes({"POST", "//api/share/%70resence", {}}));
    EXPECT_TRUE(share_request_wakes({"POST", "/api/share/presence/extra", {}}));
    EXPECT_TRUE(share_request_wakes({"POST", "/api/share/publish", {}}));
}

// The log sink is a plain function pointer and cannot capture, so the lines are gathered in a
// global that the test clears before use.
std::vector<std::string> g_lines;
void capture(std::string_view line, void*) { g_lines.emplace_back(line); }

// A GET and failed requests must not wake anything, while a successful POST to the tags path must.
TEST(DispatcherTest, ApiRoundTripWakeupsAndErrors) {
    Harness h;
    h.next = Json{{"papers", Json::array()}};
    auto a = h.call("api", req("GET", "/api/papers?limit=5"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, Json({{"papers", Json::array()}}));
    ASSERT_EQ(h.routed.size(), 1u);
    EXPECT_EQ(h.routed[0].path, "/api/papers?limit=5");
    EXPECT_FALSE(h.woke());

    // Sends the positional form, which shows that the dispatcher accepts it as well as the object
    // form.
    a = h.call("api", Json{{"req", Json::array({"POST", "/api/tags"})}});
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(h.woke());

    base::set_log_sink(&capture, nullptr);
    g_lines.clear();
    struct ErrCase {
        const char* path;
        std::uint16_t status;
        bool logged;
    };
    // All three reject with the same shape of status and detail and wake nothing. They differ in
    // the log: the 404 for a paper stays silent, while the 404 for an annotation and the 502 are
    // written.
    for (auto c : {ErrCase{"/api/annotations/9", 404, true}, ErrCase{"/api/papers/x", 404, false},
                   ErrCase{"/api/arxiv/fetch", 502, true}}) {
        h.next = core::RouteError(c.status, "boom");
        a = h.call("api", req("POST", c.path));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, Json::parse(R"({"status":)" + std::to_string(c.status) + R"(,"detail":"boom"})"));
        EXPECT_FALSE(h.woke()) << c.path;
    }
    // Removes the sink before the comparison, so later tests do not add to the global.
    base::set_log_sink(nullptr, nullptr);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"[norvex] POST /api/annotations/9 -> 404: boom",
                                                 "[norvex] POST /api/arxiv/fetch -> 502: boom"}));
}

// Handlers that answer text read from a file or a row, which need not be UTF-8.
Json title_of_bytes(const server::RouteCall& call) {
    // The byte 0xFF never occurs in UTF-8, so "bad" gives text that cannot be written as JSON,
    // while the other title holds a valid two-byte letter.
    return Json{{"title", call.param(0) == "bad" ? std::string("ban\xff") : std::string("th\xc3\xa9orie")}};
}
Json fails_with_bytes(const server::RouteCall&) {
    throw core::RouteError(404, "Tag x\xffy not found");
}
const server::Route kByteRoutes[] = {
    {"GET", "/api/title/{which}", title_of_bytes},
    {"GET", "/api/fail", fails_with_bytes},
};
const server::RouteGroup kByteGroups[] = {{"bytes", kByteRoutes}};

// The window takes the router's path too: whatever a handler answers, the command's reply is
// JSON the bridge can write, and a value that is not UTF-8 is the route error the other
// transports give.
TEST(DispatcherTest, RepliesAreWritableWhateverTheHandlerRead) {
    Harness h;
    // Static storage lets the lambda below use the state without capturing it.
    static server::AppState state;
    // Takes the place of the harness's recording router: the expected answers come from the byte
    // routes and not from `next`.
    h.d.add_api([](const ApiRequest& r) { return server::dispatch_request(kByteGroups, state, r); });
    struct Case {
        const char* path;
        bool ok;
        Json value;
    };
    // Invalid text is treated differently by place. In a successful answer it turns the whole
    // reply into a 500, whereas in an error's detail only the bad byte is replaced, by U+FFFD (EF
    // BF BD), and the 404 stays.
    const Case cases[] = {
        {"/api/title/bad", false, Json{{"status", 500}, {"detail", "answer contains invalid UTF-8 characters"}}},
        {"/api/fail", false, Json{{"status", 404}, {"detail", "Tag x\xef\xbf\xbdy not found"}}},
        {"/api/title/good", true, Json{{"title", "th\xc3\xa9orie"}}},
    };
    for (const auto& c : cases) {
        const Answer a = h.call("api", req("GET", c.path));
        EXPECT_EQ(a.ok, c.ok) << c.path;
        EXPECT_EQ(a.value, c.value) << c.path;
        // Writes the reply out as the bridge would, so a stray invalid byte shows up as an
        // exception here.
        EXPECT_NO_THROW(base::to_compact(Json{{"ok", a.ok}, {"value", a.value}})) << c.path;
    }
}

// An answer the router has as text goes to a channel that takes text as that text, and to one
// that takes values as the value it spells.
TEST(DispatcherTest, WrittenAnswersReachThePageAsWritten) {
    Harness h;
    auto next = [] {
        base::JsonWriter w;
        w.begin_object().key("papers").begin_array().value("é \"x\"").end_array().end_object();
        return std::move(w).finish();
    };
    h.next = next();
    // The last argument offers a text channel, so the router's text must arrive unchanged, with
    // its escaped quotes still escaped.
    auto a = h.call("api", req("GET", "/api/graph"), {}, true);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.written, R"({"papers":["é \"x\""]})");
    h.next = next();
    // Without a text channel the same answer has to be parsed into a value, and the quotes are
    // then plain characters.
    a = h.call("api", req("GET", "/api/graph"));
    EXPECT_TRUE(a.ok);
    EXPECT_FALSE(a.written);
    EXPECT_EQ(a.value, Json({{"papers", {"é \"x\""}}}));
}

TEST(DispatcherTest, ArgumentAndNameErrors) {
    Harness h;
    auto a = h.call("nope", Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("Command nope not found"));
    // Command names are compared with case, so `Api` is an unknown command.
    a = h.call("Api", req("GET", "/api"));
    EXPECT_EQ(a.value, Json("Command Api not found"));

    a = h.call("api", Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("invalid args `req` for command `api`"), std::string::npos);
    // The reader's own message must survive inside the dispatcher's error, so the page learns
    // which field is missing.
    a = h.call("api", Json{{"req", {{"method", "GET"}}}});
    EXPECT_NE(a.value.get<std::string>().find("missing field `path`"), std::string::npos) << a.value;
    EXPECT_TRUE(h.routed.empty());

    // The application's commands exist only for its own origin; plug-in commands follow the
    // grant table.
    Caller other{"main", false};
    a = h.call("api", req("GET", "/api/papers"), other);
    EXPECT_EQ(a.value, Json("Command api not allowed by ACL"));
    // Comes from the default caller, so this refusal is due to the command lacking a grant and not
    // to the origin.
    a = h.call("plugin:window|set_title", Json::object());
    EXPECT_EQ(a.value, Json("Command plugin:window|set_title not allowed by ACL"));
    a = h.call("plugin:dialog|open", Json::object(), other);
    EXPECT_EQ(a.value, Json("Command plugin:dialog|open not allowed by ACL"));
    EXPECT_TRUE(h.routed.empty());
}

// The expected messages fix the order of the checks: absolute path, then existence, then file
// type. Only a path that passes all three reaches the opener.
TEST(DispatcherTest, OpenPdfInSystemChecksInOrder) {
    norvex::testing::TempDir dir;
    std::ofstream(dir / "notes.txt") << "x";
    std::ofstream(dir / "PAPER.PDF") << "%PDF";
    // A name that is only `.pdf` has no extension in std::filesystem, so it must be refused like
    // the text file, while the upper-case `.PDF` passes.
    std::ofstream(dir / ".pdf") << "%PDF";
    Harness h;
    std::vector<std::string> opened;
    std::optional<std::string> opener_error;
    h.d.add_open_pdf_in_system([&](const std::string& p) {
        opened.push_back(p);
        return opener_error;
    });
    auto call = [&](const std::string& p) { return h.call("open_pdf_in_system", Json{{"path", p}}); };
    EXPECT_EQ(call("rel/a.pdf").value, Json("Refusing to open a non-absolute path"));
    EXPECT_EQ(call("").value, Json("Refusing to open a non-absolute path"));
    // This path is both missing and of the wrong type; the answer "not found" shows that existence
    // is tested first.
    EXPECT_EQ(call((dir / "missing.txt").string()).value, Json("PDF file not found on disk"));
    EXPECT_EQ(call((dir / "notes.txt").string()).value, Json("Refusing to open a non-PDF file in the system viewer"));
    EXPECT_EQ(call((dir / ".pdf").string()).value, Json("Refusing to open a non-PDF file in the system viewer"));
    EXPECT_TRUE(opened.empty());
    auto a = call((dir / "PAPER.PDF").string());
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    // The opener captures this variable by reference, so the change takes effect on the next call.
    opener_error = "no handler";
    EXPECT_EQ(call((dir / "PAPER.PDF").string()).value, Json("System viewer could not open the PDF: no handler"));
    // Two calls reached the opener, the successful one and the failing one; the refused paths
    // added none.
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_FALSE(h.call("open_pdf_in_system", Json::object()).ok);

    h.d.add_menu_popup_offset([] { return std::array<int, 2>{3, -4}; });
    EXPECT_EQ(h.call("menu_popup_offset", Json::object()).value, Json::array({3, -4}));

    int drawn = 0;
    h.d.add_first_frame_drawn([&] { ++drawn; });
    EXPECT_TRUE(h.call("first_frame_drawn", Json::object()).ok);
    EXPECT_EQ(drawn, 1);
}

// Copies of a responder share one answer: the first reply wins and later ones are ignored. A
// responder that is dropped unanswered reports a failure.
TEST(ResponderTest, AnswersExactlyOnce) {
    int calls = 0;
    Json last;
    {
        Responder r([&](bool, Json v) {
            ++calls;
            last = std::move(v);
        });
        Responder copy = r;
        copy.resolve(Json(1));
        r.reject(Json(2));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, Json(1));
    // Starts as true, so the false expected below can only come from the callback run when the
    // responder was destroyed.
    bool ok = true;
    { Responder dropped([&](bool o, Json) { ok = o; }); }
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace norvex::app
