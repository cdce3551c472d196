#include "p2p/auth/member_codes.hpp"

#include "base/codec/hex.hpp"
#include "base/codec/record.hpp"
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
        card.emplace(mintrel::read_key_op(r));
    } catch (const std::exception& e) {
        throw P2pError(std::string("malformed contact card: ") + e.what());
    }
    auto ingest = [c = std::move(*card)](mintrel::Mintrel& m) {
        try {
            return m.receive_contact_card(c)->id().bytes;
        } catch (const std::exception& e) {
            throw P2pError(std::string("ingesting contact card: ") + e.what());
        }
    };
    auto id = co_await auth->with_engine(std::move(ingest));
    co_await save_membership_state(auth);
    co_return id;
}

std::string member_code_text(std::span<const std::uint8_t> card) { return base::codec::encode_hex(card); }

std::optional<Bytes> read_member_code(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    try {
        return base::codec::decode_hex_pairs(text);
    } catch (const base::codec::HexCharError&) {
        return std::nullopt;
    }
}

}  // namespace norvex::p2p
