// Packet input of the QUIC endpoint: whatever arrives on the UDP socket must never crash the
// process or leave connections behind that no handshake earned. The input is a sequence of
// datagrams, each prefixed by a two-byte big-endian length, all from one made-up peer.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>

#include <asio/io_context.hpp>

#include "net/quic/quic_internal.hpp"

using namespace norvex::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    static const SecretKey key = SecretKey::generate();
    // The kernel switches receive coalescing on globally while any socket asks for it, which is
    // costly; one socket that lives as long as the fuzzer keeps it switched on between inputs.
    static const auto keep_gro_on = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
        return fd;
    }();
    (void)keep_gro_on;
    // A fresh endpoint per input, so runs do not depend on each other's half-open connections.
    quic::EndpointOptions o(key.clone());
    o.bind = {DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
    auto ep = std::make_shared<quic::QuicEndpoint>(io, std::move(o));
    ep->open_sockets();
    ep->set_alpns({"fuzz/0"});
    // Answers go to the discard port.
    const DirectAddr peer(asio::ip::make_address("127.0.0.1"), 9);
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        len = std::min(len, size - pos);
        ep->inject(0, peer, std::span(data + pos, len));
        pos += len;
        io.poll();
        io.restart();
    }
    ep.reset();
    io.poll();
    io.restart();
    return 0;
}
