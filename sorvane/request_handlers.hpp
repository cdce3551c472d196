#pragma once

#include "sorvane/effects.hpp"

namespace norvex::sorvane {

inline constexpr std::size_t kFirstSymbolCount = 10;
inline constexpr std::size_t kMoreSymbolCount = 100;

// Answers one request of a peer; every refusal is an Err answer, the task itself never fails.
Task<Response> handle_request(Effects fx, PeerId from_peer, Request request);

}  // namespace norvex::sorvane
