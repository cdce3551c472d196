/*
 * Carries contact cards between the engine, raw bytes and hex text. A received card is parsed,
 * ingested, saved and only then remembered in auth->received_cards, which is read and written
 * inside with_engine calls.
 */
#include "p2p/auth/member_codes.hpp"

#include "base/codec/hex.hpp"
#include "base/codec/record.hpp"
#include "base/crypto/blake3.hpp"
#include "mintrel/engine.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

asio::awaitable<Bytes> local_contact_card_bytes(std::shared_ptr<MembershipAuth> auth) {
    co_return co_await auth->with_engine([](mintrel::Mintrel& m) {
        base::codec::RecordWriter w;
        mintrel::write_compact(w, m.get_existing_contact_card());
        return w.take();
    });
}

asio::awaitable<MemberId> receive_contact_card_bytes(std::shared_ptr<MembershipAuth> auth,
                                                     std::span<const std::uint8_t> card_bytes) {
    std::optional<mintrel::ContactCard> card;
    try {
        base::codec::RecordReader r(card_bytes);
        // Parsing comes before the engine call, so malformed bytes never reach the engine.
        card.emplace(mintrel::read_key_op(r));
    } catch (const std::exception& e) {
        throw P2pError(std::string("malformed contact card: ") + e.what());
    }
    // A card taken in and saved before (every session brings the peer's) is held already.
    const auto key = base::crypto::blake3(card_bytes);
    // The bool tells whether a save is still due. The key hashes all the bytes given, so the same
    // card with extra trailing bytes misses the look-up and is ingested and saved again. Card and
    // key are captured by value, so card_bytes is not read after this point.
    auto ingest = [auth, key, c = std::move(*card)](mintrel::Mintrel& m) -> std::pair<MemberId, bool> {
        if (auto it = auth->received_cards.find(key); it != auth->received_cards.end()) return {it->second, false};
        try {
            return {m.receive_contact_card(c)->id().bytes, true};
        } catch (const std::exception& e) {
            throw P2pError(std::string("ingesting contact card: ") + e.what());
        }
    };
    auto [id, fresh] = co_await auth->with_engine(std::move(ingest));
    if (!fresh) co_return id;
    co_await save_membership_state(auth);
    // Only once saved: a card whose save failed is saved again when it next arrives.
    auto remember = [auth, key, id](mintrel::Mintrel&) { auth->received_cards.insert_or_assign(key, id); };
    co_await auth->with_engine(std::move(remember));
    co_return id;
}

std::string member_code_text(std::span<const std::uint8_t> card) { return base::codec::encode_hex(card); }

std::optional<Bytes> read_member_code(std::string_view text) {
    for (char c : text) {
        // The cast matters where char is signed: byte 0xC3 would be -61 there and pass as below
        // 0x80.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    try {
        // Empty text gives empty bytes, not none.
        return base::codec::decode_hex_pairs(text);
    } catch (const base::codec::HexCharError&) {
        return std::nullopt;
    }
}

}  // namespace norvex::p2p
