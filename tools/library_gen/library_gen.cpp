/*
 * Fills a SQLite library with synthetic papers, full texts, notes, projects and trashed entries,
 * unless the one on disk already has the requested shape. Papers are saved in batches first; the
 * rest then refers to their stored keys inside one transaction. A single seeded random generator
 * feeds both the vocabulary and the picks, so adding, removing or reordering a draw changes all
 * data after it. The stamp file is deleted at the start and written last, which marks a library as
 * complete.
 */
#include "tools/library_gen/library_gen.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "core/formats/source_paper.hpp"
#include "core/storage/db.hpp"
#include "core/storage/migrations.hpp"
#include "core/storage/queries/paper_ids.hpp"
#include "core/storage/rows.hpp"

namespace norvex::tools {

namespace fs = std::filesystem;

// The identity of a generated library, compared as one line of text. A shape value missing here
// could change without a rebuild. The leading literal depends on no field, so changing it forces a
// rebuild when the generator itself produces different data.
std::string LibraryShape::stamp() const {
    return fmt::format("v3 papers={} second={} authors={} tags={} text={}x{} notes={} projects={}x{} trashed={} seed={}",
                       papers, second_version_share, authors_per_paper, tags_per_paper, full_text_share,
                       full_text_bytes, notes, projects, papers_per_project, trashed_share, seed);
}

namespace {

// A vocabulary of 30,000 words with skewed frequencies. It keeps a reference to the caller's
// generator, which must outlive it and is advanced by each word drawn.
class Words {
public:
    explicit Words(std::mt19937_64& rng) : rng_(rng) {
        std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
        words_.reserve(30'000);
        // First place means the largest weight: 1 out of a total near 10.9, so about 9% of drawn
        // words are this term.
        words_.push_back(kCommonTerm);
        while (words_.size() < 30'000) {
            std::string w;
            for (int i = len(rng_); i > 0; --i) w += static_cast<char>('a' + letter(rng_));
            // The rare term is kept out of the vocabulary, so it occurs only where it is appended
            // on purpose and its number of matches stays known. Other words may repeat.
            if (w != kRareTerm) words_.push_back(std::move(w));
        }
        // Zipf-like weights, so some words are everywhere and most are rare.
        std::vector<double> weights(words_.size());
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
        zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }
    const std::string& any() { return words_[zipf_(rng_)]; }
    std::string sentence(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += any();
        }
        return s;
    }
    // Opens with the common term, so every full text contains it, even for a size of 0. The loop
    // ends at the first length of at least `bytes`, so the result can run over by part of a word;
    // the extra 16 bytes reserved leave room for that.
    std::string text(size_t bytes) {
        std::string s;
        s.reserve(bytes + 16);
        s += kCommonTerm;
        while (s.size() < bytes) {
            s += ' ';
            s += any();
        }
        return s;
    }

private:
    std::mt19937_64& rng_;
    std::vector<std::string> words_;
    std::discrete_distribution<size_t> zipf_;
};

}  // namespace

void ensure_library_fixture(const fs::path& db, const LibraryShape& shape) {
    const fs::path stamp_file = db.string() + ".shape";
    {
        std::ifstream in(stamp_file);
        std::string stamp;
        // A matching stamp counts only while the database itself is still there.
        if (in && std::getline(in, stamp) && stamp == shape.stamp() && fs::exists(db)) return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::fprintf(stderr, "generating %s (%s)\n", db.c_str(), shape.stamp().c_str());
    fs::create_directories(db.parent_path());
    // The log files go too, since SQLite could take an old write-ahead log for part of the new
    // database. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm", ".shape"}) fs::remove(db.string() + suffix);

    auto conn = core::open_db(db);
    core::run_migrations(conn);
    // Gives up durability on a power cut for speed; the content can be generated again.
    conn.exec("PRAGMA synchronous = OFF");

    std::mt19937_64 rng(shape.seed);
    Words words(rng);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Days after 1 January 1990; the highest, 12775, falls in December 2024.
    std::uniform_int_distribution<int> day(0, 35 * 365);
    std::vector<std::string> authors;
    // Three authors for every two papers: 1000 papers draw on 1500 names.
    for (size_t i = 0; i < shape.papers * 3 / 2; ++i) {
        authors.push_back(fmt::format("{} {} {}", words.any(), static_cast<char>('A' + i % 26), words.any()));
    }
    // Skewed so that authors share papers, as in a real library.
    std::vector<double> author_weights(authors.size());
    // The square root makes a gentler slope than the vocabulary's: the 4th author has half the
    // weight of the first, the 100th a tenth.
    for (size_t i = 0; i < author_weights.size(); ++i) author_weights[i] = 1.0 / std::sqrt(static_cast<double>(i + 1));
    std::discrete_distribution<size_t> pick_author(author_weights.begin(), author_weights.end());
    std::vector<std::string> tags;
    // The number keeps the 300 tags distinct when a word is drawn twice.
    for (int i = 0; i < 300; ++i) tags.push_back(fmt::format("{}-{}", words.any(), i));
    std::uniform_int_distribution<size_t> pick_tag(0, tags.size() - 1);

    // The trashed papers come on top, so `papers` stay in the library.
    const auto trashed = static_cast<size_t>(static_cast<double>(shape.papers) * shape.trashed_share);
    const size_t total = shape.papers + trashed;
    std::vector<core::SourcePaper> batch;
    for (size_t i = 0; i < total; ++i) {
        core::SourcePaper p;
        // Unique for each i: paper 0 is arxiv:1000.00000, and paper 90,000 starts the next prefix
        // as arxiv:1001.00000.
        p.source_id = fmt::format("arxiv:{:04}.{:05}", 1000 + i / 90'000, i % 90'000);
        p.title = words.sentence(8);
        p.summary = words.sentence(120);
        // Papers 7, 107, 207 and so on get a date in year 1, far outside the usual range, and draw
        // no random day.
        p.published = i % 100 == 7 ? std::chrono::sys_days{std::chrono::year{1} / 1 / 1}
                                   : std::chrono::sys_days{std::chrono::year{1990} / 1 / 1} + std::chrono::days{day(rng)};
        p.category = fmt::format("cs.{}", static_cast<char>('A' + i % 20));
        p.categories = std::vector<std::string>{*p.category, "stat.ML"};
        p.url = fmt::format("https://arxiv.org/pdf/{}v1", p.source_id.substr(6));
        p.doi = fmt::format("10.5555/{}", i);
        p.source = "arxiv";
        for (size_t a = 0; a < shape.authors_per_paper; ++a) p.authors.push_back(authors[pick_author(rng)]);
        // Makes the list present even when no tags are asked for, so it is empty and not absent.
        p.tags.emplace();
        for (size_t t = 0; t < shape.tags_per_paper; ++t) p.tags->push_back(tags[pick_tag(rng)]);
        // Copied, not moved, because the second version below reuses the same paper with its
        // source id.
        batch.push_back(p);
        if (unit(rng) < shape.second_version_share) {
            p.version = 2;
            p.updated = p.published + std::chrono::days{30};
            batch.push_back(std::move(p));
        }
        // A paper may add two entries, so a batch can reach 5001. The second condition saves the
        // remainder after the last paper.
        if (batch.size() >= 5000 || i + 1 == total) {
            core::save_papers_batch(conn, batch);
            batch.clear();
        }
    }

    base::sql::Transaction tx(conn);
    // Root keys have gaps (a root insert that is ignored still uses up a key), so pick from
    // the stored ones.
    std::vector<int64_t> roots;
    {
        // The fixed order makes the same random index select the same key on each run.
        auto st = conn.prepare("SELECT SOURCE_FK FROM PAPER_ROOTS ORDER BY SOURCE_FK");
        while (st.step()) roots.push_back(st.row().get_i64(0));
    }
    // Both bounds are inclusive, and at least one stored root is required.
    std::uniform_int_distribution<size_t> pick_index(0, roots.size() - 1);
    auto pick_root = [&] { return roots[pick_index(rng)]; };
    if (shape.full_text_share > 0) {
        // Full text on the latest version of every tenth paper; the rare term in three of them.
        auto latest = conn.prepare("SELECT MAX(PAPER_ID) FROM PAPER GROUP BY SOURCE_FK ORDER BY SOURCE_FK");
        std::vector<int64_t> ids;
        while (latest.step()) ids.push_back(latest.row().get_i64(0));
        // A share becomes a step: 0.1 takes every 10th paper, 0.3 every 3rd, and anything above
        // 0.5 takes all. The enclosing check keeps a share of 0 away from this division.
        const size_t every = std::max<size_t>(1, static_cast<size_t>(1.0 / shape.full_text_share));
        size_t rare = 0;
        for (size_t i = 0; i < ids.size(); i += every) {
            std::string text = words.text(shape.full_text_bytes);
            // i is a multiple of the step, so this picks every 997th text: with a step of 10,
            // papers 0, 9970 and 19940. Smaller libraries hold the rare term fewer times.
            if (rare < 3 && i % (every * 997) == 0) {
                text += std::string(" ") + kRareTerm;
                ++rare;
            }
            conn.execute("UPDATE PAPER_META SET FULL_TEXT = ?, DOWNLOADED_SOURCE = 1 WHERE PAPER_ID = ?", text, ids[i]);
        }
    }
    {
        for (size_t n = 0; n < shape.notes; ++n) {
            std::string body = words.sentence(60);
            // Counted from 0, so a library needs at least 18 notes to have this match.
            if (n == 17) body += std::string(" ") + kRareTerm;
            // Times and ids derive from n, so they are distinct and repeatable: note 90 is dated
            // 01:30 on 1 January 2024.
            conn.execute("INSERT INTO NOTE (SOURCE_FK, TITLE, NOTE, NOTE_UUID, UPDATED_AT) VALUES (?, ?, ?, ?, "
                         "datetime('2024-01-01', '+' || ? || ' minutes'))",
                         pick_root(), words.sentence(4), body,
                         fmt::format("00000000-0000-4000-8000-{:012x}", n), static_cast<int64_t>(n));
        }
    }
    {
        for (size_t p = 1; p <= shape.projects; ++p) {
            conn.execute("INSERT INTO PROJECT (PROJECT_FK, NAME) VALUES (?, ?)", static_cast<int64_t>(p),
                         words.sentence(2));
            // The same root may be drawn twice; the repeat is ignored, so a project can end up
            // with fewer papers than asked.
            for (size_t k = 0; k < shape.papers_per_project; ++k) {
                conn.execute("INSERT OR IGNORE INTO PROJECT_TO_PAPER (PROJECT_FK, SOURCE_FK) VALUES (?, ?)",
                             static_cast<int64_t>(p), pick_root());
            }
        }
    }
    {
        // Spreads the trash evenly: 1050 roots with 50 trashed give a step of 21, starting at
        // index 10 and ending at 1039. The other branch only avoids dividing by zero, as the loop
        // then does not run.
        const size_t every = trashed > 0 ? roots.size() / trashed : roots.size() + 1;
        for (size_t n = 0, i = every / 2; n < trashed && i < roots.size(); ++n, i += every) {
            conn.execute("UPDATE PAPER_ROOTS SET STATUS = 'deleted', DELETED_AT = datetime('now') WHERE SOURCE_FK = ?",
                         roots[i]);
            // Takes every version of the trashed paper out of the search index, whose row ids are
            // paper ids.
            conn.execute("DELETE FROM papers_fts WHERE rowid IN (SELECT PAPER_ID FROM PAPER WHERE SOURCE_FK = ?)",
                         roots[i]);
        }
    }
    // The checkpoint cannot run inside the open transaction, so the commit comes first. Truncating
    // then moves the log into the main file, which holds the whole library by itself.
    tx.commit();
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    conn.close();
    // Written only after everything else succeeded; an interrupted run leaves no stamp, so the
    // next call starts over.
    base::write_file_atomic(stamp_file, shape.stamp() + "\n");
    std::fprintf(stderr, "generated in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace norvex::tools
