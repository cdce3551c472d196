#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/export/writers.hpp"

namespace norvex::core {

namespace {

using export_detail::present;

// Characters that end or break a citation key in BibTeX readers become "_", so does every "/"
// and "." of the source id; the prefix colon stays.
std::string key_base(const std::string& source_id) {
    std::string key = source_id.empty() ? std::string("unknown") : source_id;
    for (char& c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '.' || u <= 0x20 || u == 0x7f || std::string_view(",{}()\"#%'=\\~@").find(c) !=
                                                                      std::string_view::npos) {
            c = '_';
        }
    }
    return key;
}

// The first of key, key_2, key_3, … not given out yet in this file.
std::string unique_key(const std::string& base, std::set<std::string>& taken) {
    std::string key = base;
    for (int n = 2; !taken.insert(key).second; ++n) key = fmt::format("{}_{}", base, n);
    return key;
}

// A brace without its partner would swallow the rest of the file on reading; such braces are
// written as the TeX commands for the characters, matched pairs stay as they are.
std::string balance_braces(const std::string& value) {
    std::vector<bool> unmatched(value.size(), false);
    std::vector<size_t> open;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '{') {
            open.push_back(i);
        } else if (value[i] == '}') {
            if (open.empty()) {
                unmatched[i] = true;
            } else {
                open.pop_back();
            }
        }
    }
    for (size_t i : open) unmatched[i] = true;
    if (std::find(unmatched.begin(), unmatched.end(), true) == unmatched.end()) return value;
    std::string out;
    out.reserve(value.size() + 32);
    for (size_t i = 0; i < value.size(); ++i) {
        if (!unmatched[i]) {
            out += value[i];
        } else {
            out += value[i] == '{' ? "\\textbraceleft{}" : "\\textbraceright{}";
        }
    }
    return out;
}

void append_field(std::string& out, std::string_view name, const std::string& raw) {
    const std::string value = balance_braces(raw);
    out += ",\n    ";
    out += name;
    out += " = ";
    if (value.find('"') != std::string::npos) {
        out += '{';
        out += value;
        out += '}';
    } else {
        out += '"';
        out += value;
        out += '"';
    }
}

std::string year_text(const std::optional<base::Date>& d) {
    if (!d) return {};
    const int y = static_cast<int>(std::chrono::year_month_day{*d}.year());
    return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
}

}  // namespace

std::string write_bibtex(const std::vector<PaperRow>& papers) {
    std::string out;
    std::set<std::string> taken;
    for (size_t i = 0; i < papers.size(); ++i) {
        const auto& p = papers[i];
        if (i > 0) out += '\n';
        out += "@article{";
        out += unique_key(key_base(p.source_id), taken);
        append_field(out, "title", p.title);
        append_field(out, "year", year_text(p.published));
        append_field(out, "abstract", p.summary.value_or(""));
        if (present(p.doi)) append_field(out, "doi", *p.doi);
        if (present(p.journal_ref)) append_field(out, "journal", *p.journal_ref);
        if (present(p.url)) append_field(out, "url", *p.url);
        out += "\n}\n";
    }
    return out;
}

}  // namespace norvex::core
