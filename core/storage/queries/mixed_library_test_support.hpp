/*
 * Fills an existing schema through one connection, taking its random choices from a single seeded
 * generator, so a draw added, removed or moved changes the rows that follow. Rows go in by
 * dependency: tags and authors, then the roots, then versions with their authors and metadata, and
 * last projects and notes, which pick from the root keys collected earlier. It opens no
 * transaction of its own.
 */
#pragma once

// A generated library with the awkward rows a real one collects, for tests that compare a
// read against the plain statement it replaces: trashed roots, versions stored out of order
// and with gaps (1, 2, 5), versions without metadata (the newest one too), papers without a
// PDF, a version whose SOURCE_FK points at another root than its SOURCE_ID, tags that differ
// only in case or white space, authors without a name, projects of every status. The same seed
// gives the same library.
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/sql/sql.hpp"

namespace norvex::core::testing {

// With roots at 0 only tags, authors and projects with their tags are stored, and below 4 no
// project gets a paper, since roots / 4 rounds down to 0.
inline void fill_mixed_library(base::sql::Connection& c, int roots, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // The range is inclusive, so it ends at size - 1; an empty list would wrap that around, hence
    // a list must hold something. An entry listed twice is drawn twice as often.
    auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };

    // Hard cases for text matching: graph also sits inside paragraph, % and _ are wildcards in
    // LIKE, and the quote and the backslash need escaping in JSON.
    const std::vector<std::string> words = {"graph", "Graph", "neural", "paragraph", "zeta", "Émile", "x\"y", "a\\b",
                                            "50%", "under_score", "日本語", "ml"};
    const std::vector<const char*> tags = {"ML", " ml ", "", "Vision", "été", "Été", "reading-list", "Reading-List",
                                           "tab\there", "日本語", "  Unlisted ", "unlisted"};
    const std::vector<const char*> categories = {"cs.LG", "math.CO", "cs.lg", "", "stat.ML"};
    const std::vector<const char*> dates = {"2024-01-15", "2023-12-31", "2024-01-15", "0001-01-01", "1999-07-04",
                                            "2024-02-29"};

    c.exec("INSERT INTO TAG (TAG) VALUES ('ML'), ('Vision'), ('été'), ('Été'), ('Reading-List'), ('日本語'), (NULL)");
    std::vector<int64_t> authors;
    for (int i = 0; i < 40; ++i) {
        const bool nameless = i % 13 == 7;
        // Five neighbours share a number, so names repeat: i = 0 and i = 2 both give Ada 0, while
        // i = 1 gives ADA 0, which differs in case only.
        const std::string name = i % 5 == 1 ? fmt::format("ADA {}", i / 5) : fmt::format("Ada {}", i / 5);
        if (nameless) {
            c.execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME) VALUES (NULL)");
        } else {
            c.execute("INSERT INTO AUTHOR (AUTHOR_FULL_NAME) VALUES (?)", i % 7 == 3 ? "Émile Ω " + name : name);
        }
        authors.push_back(c.last_insert_rowid());
    }

    std::vector<int64_t> fks;
    for (int i = 0; i < roots; ++i) {
        const std::string sid = fmt::format("arxiv:2401.{:05}", i);
        c.execute("INSERT INTO PAPER_ROOTS (SOURCE_ID, STATUS) VALUES (?, ?)", sid, chance(0.1) ? "deleted" : "active");
        fks.push_back(c.last_insert_rowid());
    }
    for (int i = 0; i < roots; ++i) {
        const std::string sid = fmt::format("arxiv:2401.{:05}", i);
        // Version 1 is always there and the other two are drawn apart, which gives 1, 1 2, 1 5 or
        // 1 2 5.
        std::vector<int64_t> versions = {1};
        if (chance(0.35)) versions.push_back(2);
        if (chance(0.15)) versions.push_back(5);
        std::shuffle(versions.begin(), versions.end(), rng);  // stored out of order
        for (int64_t v : versions) {
            // Now and then a version whose row names another root (what an interrupted merge
            // leaves): the view finds it by SOURCE_ID, the graph by SOURCE_FK.
            const int64_t fk = chance(0.03) ? pick(fks) : fks[static_cast<size_t>(i)];
            std::string title = pick(words) + " " + pick(words);
            if (chance(0.1)) title = "Same Title";
            // Drawn after the line above and able to replace its result, so about 9% of titles end
            // as Same Title and 10% as same title.
            if (chance(0.1)) title = "same title";
            const char* category = pick(categories);
            c.execute("INSERT INTO PAPER (SOURCE_ID, VERSION, TITLE, CATEGORY, HAS_PDF, SOURCE_FK) VALUES (?, ?, ?, ?, ?, ?)",
                      sid, v, title, *category ? std::optional<std::string>(category) : std::nullopt,
                      int64_t{chance(0.3) ? 1 : 0}, fk);
            const int64_t paper_id = c.last_insert_rowid();
            for (int a = 0, n = static_cast<int>(rng() % 4); a < n; ++a) {
                c.execute("INSERT OR IGNORE INTO PAPER_TO_AUTHOR (PAPER_ID, AUTHOR_FK, AUTHOR_INDEX) VALUES (?, ?, ?)",
                          paper_id, pick(authors), int64_t{a});
            }
            if (chance(0.06)) continue;  // no metadata row
            std::string tag_json = "[";
            for (int t = 0, n = static_cast<int>(rng() % 4); t < n; ++t) {
                if (t) tag_json += ",";
                std::string escaped;
                // Escapes by hand what a tag needs to be valid JSON: a tab becomes a backslash and
                // t, and other bytes, UTF-8 included, are copied as they are.
                for (char ch : std::string(pick(tags))) {
                    if (ch == '"' || ch == '\\') escaped += '\\';
                    if (ch == '\t') {
                        escaped += "\\t";
                        continue;
                    }
                    escaped += ch;
                }
                tag_json += "\"" + escaped + "\"";
            }
            tag_json += "]";
            const char* date = pick(dates);
            c.execute("INSERT INTO PAPER_META (PAPER_ID, URL, PUBLISHED, DOI, SUMMARY, AUTHORS, TAGS, PDF_PATH, FULL_TEXT) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      paper_id, chance(0.5) ? std::optional<std::string>("https://arxiv.org/abs/" + sid) : std::nullopt,
                      chance(0.1) ? std::nullopt : std::optional<std::string>(date),
                      chance(0.4) ? std::optional<std::string>("10.1/" + sid) : std::nullopt,
                      chance(0.2) ? std::nullopt : std::optional<std::string>("about " + pick(words)),
                      std::string(R"(["Ada"])"), chance(0.1) ? std::nullopt : std::optional<std::string>(tag_json),
                      chance(0.2) ? std::optional<std::string>("/pdfs/" + sid + ".pdf") : std::nullopt,
                      chance(0.2) ? std::optional<std::string>("text about " + pick(words)) : std::nullopt);
        }
    }

    const std::vector<std::pair<const char*, const char*>> projects = {
        {"active", "16777215"}, {"active", "NULL"}, {"archived", "255"}, {"deleted", "1"}, {"active", "-1"}, {"active", "0"}};
    for (size_t p = 0; p < projects.size(); ++p) {
        // Keys run from 10 down to 5 while the names count up, so project 0 has key 10 and an
        // order by key differs from one by name. The colour is pasted in as SQL text so that NULL
        // can be a real null.
        c.exec(fmt::format("INSERT INTO PROJECT (PROJECT_FK, NAME, COLOR, STATUS) VALUES ({}, 'project {}', {}, '{}')",
                           10 - p, p, projects[p].second, projects[p].first));
        const int64_t project = static_cast<int64_t>(10 - p);
        for (int k = 0; k < roots / 4; ++k) {
            c.execute("INSERT OR IGNORE INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (?, ?)", project, pick(fks));
        }
        c.execute("INSERT OR IGNORE INTO PROJECT_TO_TAG (PROJECT_FK, TAG_FK) SELECT ?, TAG_FK FROM TAG WHERE TAG_FK % 2 = ?",
                  project, static_cast<int64_t>(p % 2));
    }
    for (int n = 0; n < roots; ++n) {
        const std::string body = pick(words) + " " + pick(words) + (chance(0.2) ? " zyxquorbant" : "");
        // Offsets run from 0 to 499 minutes, so 125 gives 02:05 on that day, and two notes can
        // share a time.
        c.execute("INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE, UPDATED_AT) VALUES (?, ?, ?, datetime('2024-01-01', '+' || ? "
                  "|| ' minutes'))",
                  pick(fks), pick(words), body, static_cast<int64_t>(rng() % 500));
    }
}

}  // namespace norvex::core::testing
