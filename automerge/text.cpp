#include "automerge/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "automerge/columns.hpp"
#include "automerge/document.hpp"
#include "automerge/document_impl.hpp"
#include "automerge/error.hpp"

namespace norvex::automerge {

namespace detail {

namespace {

class Myers {
public:
    Myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) : a_(a), b_(b) {}

    std::vector<Edit> run() {
        // Ranges wait on a stack rather than in recursion: the right half of a split goes
        // below the left one, so edits still come out in order.
        struct Range {
            size_t a0, a1, b0, b1;
        };
        std::vector<Range> todo{{0, a_.size(), 0, b_.size()}};
        while (!todo.empty()) {
            auto [a0, a1, b0, b1] = todo.back();
            todo.pop_back();
            while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
            while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
            if (a0 == a1 && b0 == b1) continue;
            if (b0 == b1) {
                emit(false, a0, b0, a1 - a0);
            } else if (a0 == a1) {
                emit(true, a0, b0, b1 - b0);
            } else {
                auto [x, y] = middle_snake(a0, a1, b0, b1);
                if ((x == a0 && y == b0) || (x == a1 && y == b1)) {
                    // A split that makes no progress would come back forever; never seen, and
                    // the edit stays correct if not minimal.
                    emit(false, a0, b0, a1 - a0);
                    emit(true, a0, b0, b1 - b0);
                    continue;
                }
                todo.push_back({x, a1, y, b1});
                todo.push_back({a0, x, b0, y});
            }
        }
        return std::move(out_);
    }

private:
    void emit(bool insert, size_t at, size_t from, size_t len) {
        // Neighbouring deletions come from neighbouring ranges; one edit covers them.
        if (!insert && !out_.empty() && !out_.back().insert && out_.back().at + out_.back().len == at) {
            out_.back().len += len;
            return;
        }
        out_.push_back({insert, at, from, len});
    }

    // The start of the middle snake of an optimal path through a[a0, a1) × b[b0, b1), both
    // ranges non-empty and their first and last elements different.
    std::pair<size_t, size_t> middle_snake(size_t a0, size_t a1, size_t b0, size_t b1) {
        const auto n = static_cast<ptrdiff_t>(a1 - a0);
        const auto m = static_cast<ptrdiff_t>(b1 - b0);
        const ptrdiff_t delta = n - m;
        const bool odd = (delta & 1) != 0;
        const ptrdiff_t dmax = (n + m + 1) / 2 + 1;
        const ptrdiff_t off = dmax + 1;
        vf_.assign(static_cast<size_t>(2 * off + 1), 0);
        vb_.assign(static_cast<size_t>(2 * off + 1), 0);
        auto vf = [&](ptrdiff_t k) -> ptrdiff_t& { return vf_[static_cast<size_t>(k + off)]; };
        auto vb = [&](ptrdiff_t k) -> ptrdiff_t& { return vb_[static_cast<size_t>(k + off)]; };
        auto at = [](const std::vector<uint32_t>& v, size_t base, ptrdiff_t i) {
            return v[base + static_cast<size_t>(i)];
        };
        for (ptrdiff_t d = 0; d < dmax; ++d) {
            for (ptrdiff_t k = d; k >= -d; k -= 2) {
                ptrdiff_t x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
                ptrdiff_t y = x - k;
                const ptrdiff_t x0 = x, y0 = y;
                while (x >= 0 && y >= 0 && x < n && y < m && at(a_, a0, x) == at(b_, b0, y)) ++x, ++y;
                vf(k) = x;
                if (odd && std::abs(k - delta) <= d - 1 && vf(k) + vb(-(k - delta)) >= n) {
                    return clamp(a0, n, b0, m, x0, y0);
                }
            }
            for (ptrdiff_t k = d; k >= -d; k -= 2) {
                ptrdiff_t x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
                ptrdiff_t y = x - k;
                while (x >= 0 && y >= 0 && x < n && y < m &&
                       at(a_, a0, n - 1 - x) == at(b_, b0, m - 1 - y)) {
                    ++x, ++y;
                }
                vb(k) = x;
                if (!odd && std::abs(k - delta) <= d && vb(k) + vf(-(k - delta)) >= n) {
                    return clamp(a0, n, b0, m, n - x, m - y);
                }
            }
        }
        // Unreachable: paths from both ends meet by d = (n + m + 1) / 2.
        return {a0 + static_cast<size_t>(n), b0};
    }

    static std::pair<size_t, size_t> clamp(size_t a0, ptrdiff_t n, size_t b0, ptrdiff_t m, ptrdiff_t x,
                                           ptrdiff_t y) {
        x = std::clamp<ptrdiff_t>(x, 0, n);
        y = std::clamp<ptrdiff_t>(y, 0, m);
        return {a0 + static_cast<size_t>(x), b0 + static_cast<size_t>(y)};
    }

    const std::vector<uint32_t>& a_;
    const std::vector<uint32_t>& b_;
    std::vector<ptrdiff_t> vf_, vb_;
    std::vector<Edit> out_;
};

struct BreakIteratorDeleter {
    void operator()(icu::BreakIterator* b) const { delete b; }
};

size_t scalars(std::string_view utf8) {
    size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

}  // namespace

std::vector<Edit> myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return Myers(a, b).run();
}

std::vector<size_t> grapheme_bounds(std::string_view utf8) {
    std::vector<size_t> out{0};
    if (utf8.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), utext_close);
    std::unique_ptr<icu::BreakIterator, BreakIteratorDeleter> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw Error(Error::Kind::Decode, "grapheme segmentation failed");
    it->setText(ut.get(), status);
    if (U_FAILURE(status)) throw Error(Error::Kind::Decode, "grapheme segmentation failed");
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
        out.push_back(static_cast<size_t>(b));
    }
    if (out.back() != utf8.size()) out.push_back(utf8.size());
    return out;
}

}  // namespace detail

namespace {

// Graphemes as small integers, equal ones equal, so the difference compares numbers.
struct Graphemes {
    std::vector<size_t> bounds;  // byte offsets
    std::vector<uint32_t> ids;
};

Graphemes split(std::string_view text, std::unordered_map<std::string_view, uint32_t>& intern) {
    Graphemes g;
    g.bounds = detail::grapheme_bounds(text);
    g.ids.reserve(g.bounds.size() - 1);
    for (size_t i = 0; i + 1 < g.bounds.size(); ++i) {
        auto piece = text.substr(g.bounds[i], g.bounds[i + 1] - g.bounds[i]);
        auto [it, fresh] = intern.emplace(piece, static_cast<uint32_t>(intern.size()));
        g.ids.push_back(it->second);
    }
    return g;
}

}  // namespace

void Transaction::update_text(const ObjId& text, std::string_view new_text) {
    if (!detail::valid_utf8(new_text)) throw Error(Error::Kind::Decode, "invalid UTF-8 in updated text");
    const std::string old_text = this->text(text);
    // Positions below count scalar values, splices count elements: the two agree only while
    // every element is one character, as in every text this library writes.
    if (length(text) != detail::scalars(old_text)) {
        throw Error(Error::Kind::InvalidObject, "text " + text.to_string() + " holds elements that are not characters");
    }
    std::unordered_map<std::string_view, uint32_t> intern;
    Graphemes a = split(old_text, intern);
    Graphemes b = split(new_text, intern);
    auto edits = detail::myers(a.ids, b.ids);

    // Scalar offset of every old grapheme boundary: positions in the text object.
    std::vector<size_t> pos(a.bounds.size(), 0);
    for (size_t i = 1; i < a.bounds.size(); ++i) {
        pos[i] = pos[i - 1] + detail::scalars(std::string_view(old_text).substr(
                                  a.bounds[i - 1], a.bounds[i] - a.bounds[i - 1]));
    }
    // From the end backwards, so every position is still one of the old text: an insertion
    // then follows the old grapheme before it even where that one is deleted, as peers do it.
    for (auto e = edits.rbegin(); e != edits.rend(); ++e) {
        if (e->insert) {
            splice_text(text, pos[e->at], 0,
                        new_text.substr(b.bounds[e->from], b.bounds[e->from + e->len] - b.bounds[e->from]));
        } else {
            splice_text(text, pos[e->at], pos[e->at + e->len] - pos[e->at], "");
        }
    }
}

std::vector<TextPatch> Document::diff_text(const ObjId& text, const Heads& before, const Heads& after) const {
    const DocumentImpl& d = *impl_;
    uint32_t obj = d.require_obj(text);
    if (d.objs[obj].type != ObjType::Text && d.objs[obj].type != ObjType::List) {
        throw Error(Error::Kind::InvalidObject, "object " + text.to_string() + " is not a text");
    }
    auto from = d.clock_at(before);
    auto to = d.clock_at(after);
    auto chars = [&](uint32_t op) -> std::string_view {
        const Op& o = d.ops[op];
        if (o.type != 6 || o.action != Action::Set) return {};
        return std::string_view(d.arena).substr(o.v.u, o.vlen);
    };

    std::vector<TextPatch> out;
    size_t index = 0;
    auto del = [&](size_t n) {
        if (n == 0) return;
        if (!out.empty() && out.back().kind == TextPatch::Kind::Delete && out.back().index == index) {
            out.back().length += n;
        } else {
            out.push_back({TextPatch::Kind::Delete, index, {}, n});
        }
    };
    bool splicing = false;  // the last patch is a splice that ends at `index`
    auto splice = [&](std::string_view s) {
        size_t n = detail::scalars(s);
        if (n == 0) return;
        if (splicing) {
            out.back().text.append(s);
            out.back().length += n;
        } else {
            out.push_back({TextPatch::Kind::Splice, index, std::string(s), n});
        }
        index += n;
        splicing = true;
    };
    for (uint32_t slot : d.all_slots(obj)) {
        uint32_t was = d.winner_op(slot, from.get());
        uint32_t now = d.winner_op(slot, to.get());
        if (was == now) {
            if (now != kNone) {
                index += detail::scalars(chars(now));
                splicing = false;
            }
            continue;
        }
        if (was != kNone) {
            del(detail::scalars(chars(was)));
            splicing = false;
        }
        if (now != kNone) splice(chars(now));
    }
    return out;
}

}  // namespace norvex::automerge
