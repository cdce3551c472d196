/*
 * Turns free text into FTS5 and LIKE expressions and answers library searches with rows of the
 * papers' latest versions. A search first merges ranked hits from the paper and note indexes by
 * source_id, then fills the remaining places with papers whose notes hold the query literally.
 * Failures in the ranked part only shrink the result, while a failing note scan or row lookup by
 * key surfaces as ServiceError. Row lookups return in an order of their own, so the search puts
 * the rows back into hit order.
 */
#include "core/storage/queries/search.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/in_list.hpp"

namespace norvex::core {

using base::sql::Connection;

// Compares with case, so a lower-case or is an ordinary word. Pushed terms carry their quotes, so
// a quoted "OR" in the token list is never taken for an operator.
bool is_fts_operator(std::string_view token) {
    return token == "OR" || token == "AND" || token == "NOT";
}

void push_fts_term(std::vector<std::string>& tokens, std::string_view term, bool prefix) {
    bool has_alnum = false;
    // Reads whole code points, not bytes, so a term of non-ASCII letters is kept while one of
    // punctuation alone is dropped.
    size_t pos = 0;
    while (pos < term.size() && !has_alnum) has_alnum = base::is_alphanumeric(base::next_code_point(term, pos));
    if (!has_alnum) return;
    // The scan never lets a double quote into a term, so nothing inside needs escaping.
    std::string quoted;
    // Room for two quotes and the star.
    quoted.reserve(term.size() + 3);
    quoted.append("\"").append(term).append("\"");
    if (prefix) quoted += '*';
    tokens.push_back(std::move(quoted));
}

// Scans once from left to right into a token list, then joins it. For example, AND foo* OR "a b"
// NOT loses its first operator because no term precedes it and its last because none follows,
// which gives "foo"* OR "a b".
std::optional<std::string> fts_match_expression(std::string_view query) {
    std::string text;
    text.reserve(query.size());
    for (char c : query) {
        // FTS5 reads the expression as a C string, so a NUL would cut it off inside a quoted term.
        if (c != '\0') text += c;
    }
    std::vector<std::string> tokens;
    auto push_operator = [&](std::string_view op) {
        // An operator is taken only right after a term, so of a OR AND b just the OR stays. This
        // keeps two operators from ever standing side by side.
        if (!tokens.empty() && !is_fts_operator(tokens.back())) tokens.emplace_back(op);
    };
    const std::string_view s(text);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        const char32_t c = base::next_code_point(s, next);
        if (base::is_white_space(c)) {
            pos = next;
            continue;
        }
        if (c == U'"') {
            const size_t start = next;
            const size_t close = s.find('"', start);
            // A phrase without a closing quote takes the rest of the text, and the scan then ends.
            const std::string_view phrase = s.substr(start, close == std::string_view::npos ? close : close - start);
            pos = close == std::string_view::npos ? s.size() : close + 1;
            bool prefix = false;
            // The star counts only when it directly follows the closing quote.
            if (pos < s.size() && s[pos] == '*') {
                prefix = true;
                ++pos;
            }
            push_fts_term(tokens, phrase, prefix);
            continue;
        }
        // A word runs to the next white space or double quote.
        const size_t start = pos;
        size_t end = pos;
        while (end < s.size()) {
            size_t after = end;
            const char32_t w = base::next_code_point(s, after);
            if (w == U'"' || base::is_white_space(w)) break;
            // Moves on only past accepted characters, so a quote that ends the word is left to
            // open the next phrase: foo"bar" gives two terms.
            end = after;
        }
        std::string_view word = s.substr(start, end - start);
        pos = end;
        const bool prefix = word.ends_with('*');
        if (prefix) word.remove_suffix(1);
        // With a star, as in OR*, the word is a prefix term and not an operator.
        if (!prefix && is_fts_operator(word)) {
            push_operator(word);
        } else {
            push_fts_term(tokens, word, prefix);
        }
    }
    // One removal is enough, since push_operator never adds an operator after another.
    if (!tokens.empty() && is_fts_operator(tokens.back())) tokens.pop_back();
    if (tokens.empty()) return std::nullopt;
    std::string expr;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // FTS5 reads terms separated only by a space as joined by AND.
        if (i > 0) expr += ' ';
        expr += tokens[i];
    }
    return expr;
}

std::vector<std::pair<std::string, double>> ranked_fts_hits(Connection& conn, std::string_view sql,
                                                            std::string_view expression, int64_t limit) {
    std::vector<std::pair<std::string, double>> hits;
    try {
        auto& st = conn.cached(sql);
        base::sql::StatementScope scope(st.bind_all(expression, limit));
        while (st.step()) {
            // The inner try skips one unreadable row and goes on stepping, while an error from
            // step itself ends the loop through the outer one.
            try {
                const auto row = st.row();
                hits.emplace_back(row.get_text(0), row.get_f64(1));
            } catch (const base::sql::SqlError&) {
                // A row that does not read as (text, number) is no hit.
            }
        }
    } catch (const base::sql::SqlError&) {
        // A query FTS5 cannot parse, or a missing index, leaves the hits found so far.
    }
    return hits;
}

// Works only in statements that declare the backslash as ESCAPE. The query 50%_a becomes
// %50\%\_a%, and an empty query becomes %%, which matches any text.
std::string like_contains_pattern(std::string_view query) {
    std::string pattern = "%";
    for (char c : query) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Drops the first stretch and requires all later ones. For deep neural net, the word deep is
// skipped because a text may hold it as the end of a longer word, and the result is "neural" AND
// "net"*.
std::optional<std::string> note_index_expression(std::string_view query) {
    auto splits = [](char c) {
        // Bytes from 0x80 up never split, so UTF-8 characters stay whole. The cast matters because
        // isalnum is undefined for negative values.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && !std::isalnum(u);
    };
    auto has_ascii_word = [](std::string_view s) {
        return std::any_of(s.begin(), s.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x80 && std::isalnum(u);
        });
    };
    // A NUL would end the pattern early for LIKE; such a query keeps the scan.
    if (query.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> terms;
    size_t pos = 0;
    while (pos < query.size() && !splits(query[pos])) ++pos;  // the first stretch tells nothing
    while (pos < query.size()) {
        while (pos < query.size() && splits(query[pos])) ++pos;
        // When the query ends in a splitting character, the last stretch is empty and gets dropped
        // below, and the word before it gets no star because the text must end it there too.
        const size_t start = pos;
        while (pos < query.size() && !splits(query[pos])) ++pos;
        const std::string_view stretch = query.substr(start, pos - start);
        // A stretch without an ASCII letter or digit may hold no word of the index at all.
        if (!has_ascii_word(stretch)) continue;
        // No double quote inside: it is one of the splitting characters.
        std::string term = fmt::format("\"{}\"", stretch);
        if (pos == query.size()) term += '*';  // the last stretch may go on in the text
        terms.push_back(std::move(term));
    }
    if (terms.empty()) return std::nullopt;
    std::string expr;
    for (const auto& t : terms) {
        // A text holding the query holds every stretch, so AND narrows the candidates without
        // losing a match. The LIKE condition still decides.
        if (!expr.empty()) expr += " AND ";
        expr += t;
    }
    return expr;
}

namespace {

// Papers with a note holding the query literally, most recently edited note first: through
// the notes index where it can name the candidates, else by reading every note.
std::vector<int64_t> literal_note_hits(Connection& conn, std::string_view query, int64_t limit) {
    const std::string pattern = like_contains_pattern(query);
    // The index only preselects notes; both statements apply the same pattern, order and limit, so
    // either path gives the same answer.
    if (const auto expr = note_index_expression(query)) {
        try {
            return conn.query_values<int64_t>(NOTE_TEXT_LIKE_IN_INDEX_HITS_SQL, pattern, limit, *expr);
        } catch (const base::sql::SqlError&) {
            // An index that cannot be read leaves the answer to the scan.
        }
    }
    return service_call([&] { return conn.query_values<int64_t>(NOTE_TEXT_LIKE_SQL, pattern, limit); });
}

// Rows of the hits' latest versions in hit order; any failure gives no rows, so the search
// still answers from the notes.
std::vector<PaperRow> rows_for_hits(Connection& conn, const std::vector<std::pair<std::string, double>>& hits) {
    try {
        std::unordered_map<std::string, PaperRow> by_id;
        // Splits the identifiers so that no statement has more than kMaxInListKeys placeholders;
        // the last chunk may be smaller.
        for (size_t i = 0; i < hits.size(); i += kMaxInListKeys) {
            const size_t n = std::min(kMaxInListKeys, hits.size() - i);
            auto st = conn.prepare(fmt::format("SELECT {} FROM latest_papers WHERE source_id IN ({})", PAPER_LIST_COLUMNS,
                                               in_list_placeholders(n, ", ")));
            // SQL parameters count from 1, the hits from 0.
            for (size_t k = 0; k < n; ++k) st.bind(static_cast<int>(k + 1), hits[i + k].first);
            while (st.step()) {
                auto row = PaperRow::from_row(st.row());
                auto id = row.source_id;
                by_id.insert_or_assign(std::move(id), std::move(row));
            }
        }
        std::vector<PaperRow> rows;
        for (const auto& [source_id, score] : hits) {
            // The row is moved out of the map, so each source_id may occur only once in the hits;
            // the merge in search_library sees to that. Hits without a row in latest_papers are
            // left out.
            if (auto it = by_id.find(source_id); it != by_id.end()) rows.push_back(std::move(it->second));
        }
        return rows;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// A blank query has no MATCH expression and skips the ranked part, so it lists papers by their
// most recently edited note.
std::vector<PaperRow> search_library(Connection& conn, std::string_view query, size_t limit) {
    const auto sql_limit = static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX));
    std::vector<PaperRow> rows;
    if (const auto expr = fts_match_expression(query)) {
        std::vector<std::pair<std::string, double>> merged;
        std::unordered_map<std::string, size_t> index;
        auto add = [&](std::vector<std::pair<std::string, double>> hits) {
            for (auto& [id, score] : hits) {
                // The index maps an identifier to its position in merged. A paper found in both
                // lists keeps its lower score, because a lower bm25 is better: -2.0 from the text
                // and -3.5 from a note give -3.5.
                auto [it, fresh] = index.emplace(id, merged.size());
                if (fresh) {
                    merged.emplace_back(std::move(id), score);
                } else if (score < merged[it->second].second) {
                    merged[it->second].second = score;
                }
            }
        };
        add(ranked_fts_hits(conn, RANKED_PAPER_HITS_SQL, *expr, sql_limit));
        add(ranked_fts_hits(conn, RANKED_NOTE_HITS_SQL, *expr, sql_limit));
        // Stable, so on equal scores papers from the first list stay ahead of those found only
        // through notes.
        std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        // Each list brings up to limit hits, so the merged one can hold twice as many.
        if (merged.size() > limit) merged.resize(limit);
        if (!merged.empty()) rows = rows_for_hits(conn, merged);
    }
    // A limit of 0 also ends here, before the notes are read.
    if (rows.size() >= limit) {
        rows.resize(limit);
        return rows;
    }
    std::set<std::string, std::less<>> listed;
    for (const auto& r : rows) listed.insert(r.source_id);
    // The full limit is enough despite overlaps: with k papers listed, at most k of these hits can
    // repeat them, which leaves limit minus k for the open places.
    const std::vector<int64_t> note_fks = literal_note_hits(conn, query, sql_limit);
    std::unordered_map<int64_t, PaperRow> by_fk;
    // These rows come sorted by publication date, so they are keyed here and picked below in the
    // order of note_fks.
    for (auto& row : query_paper_rows_in(conn, note_fks)) {
        const int64_t fk = row.source_fk;
        by_fk.insert_or_assign(fk, std::move(row));
    }
    for (int64_t fk : note_fks) {
        if (rows.size() >= limit) break;
        auto it = by_fk.find(fk);
        // The insert both tests and marks the paper, so one already listed by the ranked part is
        // skipped.
        if (it == by_fk.end() || !listed.insert(it->second.source_id).second) continue;
        rows.push_back(std::move(it->second));
    }
    return rows;
}

std::vector<PaperRow> query_paper_rows_in(Connection& conn, const std::vector<int64_t>& source_fks) {
    return service_call([&] {
        std::vector<PaperRow> rows;
        static const std::string head =
            fmt::format("SELECT {} FROM latest_papers WHERE source_fk IN (", PAPER_LIST_COLUMNS);
        query_in_chunks(conn, head, ")", source_fks,
                        [&](const base::sql::Row& row) { rows.push_back(PaperRow::from_row(row)); });
        // Sorted here and not in SQL, since the keys may be spread over several statements whose
        // rows arrive chunk by chunk.
        std::stable_sort(rows.begin(), rows.end(), [](const PaperRow& a, const PaperRow& b) {
            if (a.published != b.published) {
                // Reached only when the dates differ, so at most one is missing, and the undated
                // row goes last. Equal dates, or two missing ones, fall through to paper_id.
                if (!a.published) return false;
                if (!b.published) return true;
                return *a.published > *b.published;
            }
            return a.paper_id > b.paper_id;
        });
        return rows;
    });
}

// The statement has no ORDER BY, so callers cannot count on any order.
std::vector<PaperRow> list_papers_with_pdf(Connection& conn) {
    return service_call([&] {
        static const std::string sql = fmt::format("SELECT {} FROM latest_papers WHERE has_pdf = 1", PAPER_LIST_COLUMNS);
        return conn.query_rows<PaperRow>(sql);
    });
}

}  // namespace norvex::core
