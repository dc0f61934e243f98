#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillattack {

// The messages the attacks send and read, as plain bytes on a stream socket: a frame is the
// payload's length as 4 bytes, little-endian, then the payload, the JSON text as UTF-16LE and
// one zero unit. Threads: any; each socket is used by one thread at a time.

typedef std::chrono::steady_clock Clock;

// The frame that carries `json` (ASCII only).
std::string JSONFrame(const std::string& json);
// The 4 bytes that announce a payload of `bytes`.
std::string FrameHeader(std::uint32_t bytes);
// The frame of {"id":ID,"method":METHOD,"params":PARAMS}; `params` is a JSON array text.
std::string RequestFrame(std::uint64_t id, const std::string& method, const std::string& params);

// Writes all of `bytes` unless the peer goes or `until` passes first; `written` says how many
// went. The socket may be blocking or not.
bool SendUntil(int socket, const char* bytes, std::size_t count, Clock::time_point until,
               std::size_t* written = nullptr);
inline bool SendUntil(int socket, const std::string& bytes, Clock::time_point until) {
  return SendUntil(socket, bytes.data(), bytes.size(), until);
}

// How reading one frame ended.
enum class ReadOutcome { kFrame, kClosed, kTimedOut };
// Reads the next frame and gives its payload as text: every second byte of the UTF-16LE, which
// keeps ASCII as it is, enough to find an answer's "id" and "error".
ReadOutcome ReadFrameText(int socket, std::string& text, Clock::time_point until);

// The "id" of an answer text, or false when it has none.
bool AnswerID(const std::string& text, std::uint64_t& id);
bool IsErrorAnswer(const std::string& text);

// True when the peer closed the socket or reset it, without waiting.
bool PeerClosed(int socket);

// A monotonic deadline `seconds` from now.
Clock::time_point After(double seconds);

}  // namespace quillattack
