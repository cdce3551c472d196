#pragma once

// Secret bytes that clear themselves. Nothing here can be printed: there is no stream
// operator and no formatter, so a secret cannot reach a log line by accident. Types built on
// these give their own fixed, redacted debug text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvex::base::crypto {

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// Compares in time that depends only on the length.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// A fixed-size secret. Copies are independent and each copy wipes itself when it goes away;
// a moved-from secret is left all zero.
template <std::size_t N>
class SecretBytes {
public:
    static constexpr std::size_t kSize = N;

    SecretBytes() noexcept : bytes_{} {}
    explicit SecretBytes(std::span<const std::uint8_t, N> from) noexcept {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
    }
    SecretBytes(const SecretBytes& o) noexcept : bytes_(o.bytes_) {}
    SecretBytes(SecretBytes&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
    SecretBytes& operator=(const SecretBytes& o) noexcept {
        bytes_ = o.bytes_;
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            bytes_ = o.bytes_;
            o.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    void wipe() noexcept { secure_wipe(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept {
        return std::span<const std::uint8_t, N>(bytes_);
    }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return constant_time_equal(a.span(), b.span());
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

// A secret of run-time length (decrypted key files, passphrase-derived keys).
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBuffer(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
    SecretBuffer(const SecretBuffer&) = default;
    SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBuffer& operator=(const SecretBuffer& o);
    SecretBuffer& operator=(SecretBuffer&& o) noexcept;
    ~SecretBuffer() { wipe(); }

    // Zeros the bytes and empties the buffer.
    void wipe() noexcept;

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace norvex::base::crypto
