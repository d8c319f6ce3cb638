#pragma once

// Names of the settings the messaging layer reads through Tamrin::GetSettingU64 / GetSettingText
// (environment variable TARVEX_<name>, or Tamrin::SetSetting). Each is read when a connection or
// listener is made, so a change applies to connections made afterwards.

#include <cstdint>

namespace LNK
{
// Address the listener binds to; empty (the default) means all interfaces.
constexpr const char *SETTING_LISTEN_ADDRESS = "LISTEN_ADDRESS";
// Bytes a connection may hold for a peer that does not read, before it disconnects it.
constexpr const char *SETTING_MAX_PENDING_OUTPUT = "LINK_MAX_PENDING_OUTPUT";
constexpr std::uint64_t DEFAULT_MAX_PENDING_OUTPUT = 64ull * 1024 * 1024;
// Milliseconds a write may make no progress before the connection is ended.
constexpr const char *SETTING_WRITE_DEADLINE_MS = "LINK_WRITE_DEADLINE_MS";
constexpr std::uint64_t DEFAULT_WRITE_DEADLINE_MS = 10000;
// The bus's bound on the data length of a frame read from a peer (the bus reads frames, this layer
// only sizes its receive bound by it). Taken as at most 2^31 - 1, what the signed length field
// can hold.
constexpr const char *SETTING_MAX_FRAME_DATA = "MAX_FRAME_DATA";
constexpr std::uint64_t DEFAULT_MAX_FRAME_DATA = 64ull * 1024 * 1024;
// Unconsumed received bytes a connection holds before it disconnects the peer. Never less than a
// whole frame of the largest data length (the 30-byte header plus MAX_FRAME_DATA), which is also
// the default: a smaller value is raised to that.
constexpr const char *SETTING_MAX_RECEIVE_BUFFER = "LINK_MAX_RECEIVE_BUFFER";
// The listener's bound on a socket's first frame: bytes and milliseconds in all.
constexpr const char *SETTING_FIRST_FRAME_MAX_BYTES = "LINK_FIRST_FRAME_MAX_BYTES";
constexpr std::uint64_t DEFAULT_FIRST_FRAME_MAX_BYTES = 1024ull * 1024;
constexpr const char *SETTING_FIRST_FRAME_TIMEOUT_MS = "LINK_FIRST_FRAME_TIMEOUT_MS";
constexpr std::uint64_t DEFAULT_FIRST_FRAME_TIMEOUT_MS = 10000;
// Bytes one listener holds, for all its sockets together, of first frames not yet complete; a
// socket whose first frame would pass it is not accepted.
constexpr const char *SETTING_FIRST_FRAME_TOTAL_BYTES = "LINK_FIRST_FRAME_TOTAL_BYTES";
constexpr std::uint64_t DEFAULT_FIRST_FRAME_TOTAL_BYTES = 64ull * 1024 * 1024;
// Milliseconds a client connect attempt (resolve and connect) may take before it fails with 10060.
constexpr const char *SETTING_CONNECT_TIMEOUT_MS = "LINK_CONNECT_TIMEOUT_MS";
constexpr std::uint64_t DEFAULT_CONNECT_TIMEOUT_MS = 10000;
// Bound on what a client keeps while not ready to send.
constexpr std::uint64_t MAX_DISCONNECTED_BYTES = 4ull * 1024 * 1024;
constexpr std::uint64_t MAX_DISCONNECTED_FRAMES = 10000;
} // namespace LNK
