#pragma once

// The strict LEB128 byte format of the document sync engine: single bytes, raw fixed arrays,
// minimal unsigned and signed LEB128 numbers, length-prefixed byte strings and UTF-8 texts,
// counted lists and flagged optional values; no header, version or checksum.
//
// Decoding goes through Input, which keeps a stack of labels naming what is being read, so a
// failure reports where it happened. Every read throws ParseError at its first fault and the
// caller abandons the whole input. Nothing is allocated for a length or count before the
// input is known to hold that many bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace norvex::base::codec {

void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);
void write_sleb128(std::vector<std::uint8_t>& out, std::int64_t value);
// Length as unsigned LEB128, then the bytes.
void write_leb_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void write_leb_text(std::vector<std::uint8_t>& out, std::string_view text);

class ParseError : public std::exception {
public:
    enum class Kind { NotEnoughInput, Invalid };

    static ParseError not_enough_input();
    ParseError(std::vector<std::string> labels, std::string message);

    Kind kind() const noexcept { return kind_; }
    // Outermost first; empty for NotEnoughInput.
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::string& message() const noexcept { return message_; }

    // "not enough input", or "error: " + message + "\n  in " + label for each label.
    const char* what() const noexcept override { return text_.c_str(); }

    // The one-line form carried by message-level decode errors: the labels as
    // ["a", "b"] followed by ": " and the message ("[]: ..." without labels).
    std::string labelled_text() const;

private:
    Kind kind_;
    std::vector<std::string> labels_;
    std::string message_;
    std::string text_;
};

class Input {
public:
    explicit Input(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    bool empty() const noexcept { return remaining() == 0; }
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

    std::uint8_t read_byte();
    // The next n bytes as a view into the input.
    std::span<const std::uint8_t> read_span(std::size_t n);
    template <std::size_t N>
    std::array<std::uint8_t, N> read_array() {
        auto s = read_span(N);
        std::array<std::uint8_t, N> a;
        for (std::size_t i = 0; i < N; ++i) a[i] = s[i];
        return a;
    }

    std::uint64_t read_leb128();
    std::int64_t read_sleb128();
    std::vector<std::uint8_t> read_bytes();
    std::string read_text();

    // `label` must outlive the read (string literals do); element numbers are rendered only
    // when an error is built.
    template <typename F>
    auto labelled(std::string_view label, F&& reader) -> decltype(reader(*this)) {
        Guard g(*this, Label{label, 0, false});
        return reader(*this);
    }

    template <typename F>
    auto read_list(F&& element) -> std::vector<std::decay_t<decltype(element(*this))>> {
        std::uint64_t count;
        {
            Guard g(*this, Label{"number of items", 0, false});
            count = read_leb128();
        }
        using T = std::decay_t<decltype(element(*this))>;
        std::vector<T> out;
        // Made to size, so a long list does not grow through copies of itself; but the count is
        // the sender's word, so never more than a few times the bytes the sender gave.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() * 4 / sizeof(T) + 1)));
        for (std::uint64_t k = 0; k < count; ++k) {
            Guard g(*this, Label{{}, k, true});
            out.push_back(element(*this));
        }
        return out;
    }

    // Flag 0 is absent; every other flag value is present.
    template <typename F>
    auto read_optional(F&& reader) -> std::optional<std::decay_t<decltype(reader(*this))>> {
        if (read_byte() == 0) return std::nullopt;
        return reader(*this);
    }

    // Fails the read as Invalid with the labels in force.
    [[noreturn]] void fail(std::string message) const;

private:
    struct Label {
        std::string_view text;
        std::uint64_t element;
        bool is_element;
    };
    struct Guard {
        Input& in;
        Guard(Input& i, Label l) : in(i) { in.labels_.push_back(l); }
        ~Guard() { in.labels_.pop_back(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    };

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::vector<Label> labels_;
};

inline std::uint64_t read_leb128(Input& in) { return in.read_leb128(); }
inline std::int64_t read_sleb128(Input& in) { return in.read_sleb128(); }

// Writes an optional value with the flag byte 1 or 0.
template <typename T, typename F>
void write_leb_optional(std::vector<std::uint8_t>& out, const std::optional<T>& v, F&& writer) {
    out.push_back(v ? 1 : 0);
    if (v) writer(out, *v);
}

}  // namespace norvex::base::codec
