// The one way into Asio for the HTTP side. Boost 1.74's asio/awaitable.hpp uses std::exchange
// without including <utility>, so <utility> must come first: this header keeps that order, which
// sorted include lists elsewhere would undo.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
