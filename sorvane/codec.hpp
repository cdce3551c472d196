#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/ids.hpp"

namespace norvex::sorvane {

// A failed read. Decoders stop at their first fault, so it travels as an exception from the
// failing read to the decoder's entry point, which turns it into a value.
class ParseError : public std::exception {
public:
    enum class Kind { NotEnoughInput, Invalid };

    static ParseError not_enough_input() { return ParseError(Kind::NotEnoughInput, {}, {}); }
    static ParseError invalid(std::vector<std::string> labels, std::string message) {
        return ParseError(Kind::Invalid, std::move(labels), std::move(message));
    }

    Kind kind() const { return kind_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::string& message() const { return message_; }
    // "not enough input", or "error: <message>" with "\n  in <label>" per label.
    std::string text() const;
    const char* what() const noexcept override { return "sorvane parse error"; }

private:
    ParseError(Kind k, std::vector<std::string> labels, std::string message)
        : kind_(k), labels_(std::move(labels)), message_(std::move(message)) {}
    Kind kind_;
    std::vector<std::string> labels_;
    std::string message_;
};

// The error of decoding a whole message.
struct DecodeError {
    enum class Kind { NotEnoughInput, Invalid };
    Kind kind = Kind::NotEnoughInput;
    std::string detail;  // Invalid only

    static DecodeError from_parse(const ParseError& e);  // labels rendered as ["a", "b"]: msg
    std::string text() const;                            // "not enough input" / "invalid input: …"
};

void write_leb128(Bytes& out, std::uint64_t value);
void write_sleb128(Bytes& out, std::int64_t value);
void write_bytes(Bytes& out, ByteView bytes);  // length-prefixed
void write_text(Bytes& out, std::string_view text);
template <std::size_t N>
void write_array(Bytes& out, const ByteArray<N>& a) {
    out.insert(out.end(), a.bytes.begin(), a.bytes.end());
}

// The labelled reader every decoder works with.
class Input {
public:
    explicit Input(ByteView data) : pos_(data.data()), end_(data.data() + data.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    std::uint8_t read_byte();
    template <std::size_t N>
    ByteArray<N> read_array() {
        ByteArray<N> out;
        take(out.bytes.data(), N);
        return out;
    }
    std::uint64_t read_leb128();
    std::int64_t read_sleb128();
    Bytes read_bytes();
    std::string read_text();

    template <typename F>
    auto read_list(F&& read_one) -> std::vector<decltype(read_one(*this))> {
        push("number of items");
        std::uint64_t count = read_leb128();
        pop();
        // Grow element by element: a count is a claim, not a reason to allocate.
        std::vector<decltype(read_one(*this))> out;
        for (std::uint64_t k = 0; k < count; ++k) {
            push("element " + std::to_string(k));
            out.push_back(read_one(*this));
            pop();
        }
        return out;
    }

    template <typename F>
    auto read_optional(F&& read_one) -> std::optional<decltype(read_one(*this))> {
        if (read_byte() == 0) return std::nullopt;
        return read_one(*this);
    }

    template <typename F>
    auto labelled(std::string label, F&& read_one) -> decltype(read_one(*this)) {
        push(std::move(label));
        auto out = read_one(*this);
        pop();
        return out;
    }

    void push(std::string label) { labels_.push_back(std::move(label)); }
    void pop() { labels_.pop_back(); }
    [[noreturn]] void fail(std::string message) const;

private:
    void take(std::uint8_t* out, std::size_t n);
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::vector<std::string> labels_;
};

// The UTF-8 error text for invalid bytes, or nothing when they are valid.
std::optional<std::string> utf8_error(ByteView bytes);

}  // namespace norvex::sorvane
