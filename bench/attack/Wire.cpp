/*
 * Builds request frames, sends and reads them on a stream socket under a deadline, and picks the
 * few fields needed out of an answer's text. Sends and reads both wait in Await and then make a
 * non-blocking call, so the deadline also holds on a blocking socket. RequestFrame goes through
 * JSONFrame, while FrameHeader yields a bare length with no payload behind it. After makes
 * deadlines on the same Clock that the waits compare against.
 */
#include "Wire.h"

#include "StreamSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quillattack {

namespace {

// Milliseconds to wait in poll before `until`, at least 0.
int WaitMilliseconds(Clock::time_point until) {
  // Capped at 1000 so the result fits poll's int and Await looks at the clock again at least that
  // often: 2500 ms left gives 1000.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), 1000)));
}

// Waits for `events` on the socket; false once `until` passes.
bool Await(int socket, short events, Clock::time_point until) {
  for (;;) {
    pollfd entry{socket, events, 0};
    const int ready = poll(&entry, 1, WaitMilliseconds(until));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call reports the error
    if (Clock::now() >= until) return false;
  }
}

// Reads exactly `count` bytes; kClosed on an end or an error.
ReadOutcome ReadExactly(int socket, std::uint8_t* bytes, std::size_t count,
                        Clock::time_point until) {
  while (count > 0) {
    if (!Await(socket, POLLIN, until)) return ReadOutcome::kTimedOut;
    const ssize_t got = recv(socket, bytes, count, MSG_DONTWAIT);
    // Readiness may be gone by the time recv runs; going round again waits anew under the same
    // deadline.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return ReadOutcome::kClosed;
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return ReadOutcome::kFrame;
}

}  // namespace

std::string JSONFrame(const std::string& json) {
  std::string units;
  // Two bytes per character plus the zero unit: "{}" becomes six payload bytes.
  units.reserve(json.size() * 2 + 2);
  for (const char c : json) {
    units.push_back(c);
    units.push_back('\0');
  }
  units.append(2, '\0');
  std::string frame;
  frame.reserve(units.size() + quillbench::kFrameHeaderBytes);
  quillbench::AppendFrame(frame, reinterpret_cast<const std::uint8_t*>(units.data()), units.size());
  return frame;
}

std::string FrameHeader(std::uint32_t bytes) {
  std::string header;
  for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(bytes >> shift));
  return header;
}

std::string RequestFrame(std::uint64_t id, const std::string& method, const std::string& params) {
  return JSONFrame("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                   "\",\"params\":" + params + "}");
}

bool SendUntil(int socket, const char* bytes, std::size_t count, Clock::time_point until,
               std::size_t* written) {
  std::size_t sent = 0;
  bool complete = true;
  while (sent < count) {
    if (!Await(socket, POLLOUT, until)) {
      complete = false;
      break;
    }
    // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t took = send(socket, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (took < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (took <= 0) {
      complete = false;
      break;
    }
    sent += static_cast<std::size_t>(took);
  }
  if (written != nullptr) *written = sent;
  return complete;
}

ReadOutcome ReadFrameText(int socket, std::string& text, Clock::time_point until) {
  std::uint8_t header[quillbench::kFrameHeaderBytes];
  ReadOutcome outcome = ReadExactly(socket, header, sizeof header, until);
  if (outcome != ReadOutcome::kFrame) return outcome;
  std::vector<std::uint8_t> payload(quillbench::FrameLength(header));
  outcome = ReadExactly(socket, payload.data(), payload.size(), until);
  if (outcome != ReadOutcome::kFrame) return outcome;
  text.clear();
  text.reserve(payload.size() / 2);
  // Stops at the first unit whose two bytes are both zero, the terminator, and ignores an odd last
  // byte. The sum is an int, so 0x80 + 0x80 is 256 and not a false zero.
  for (std::size_t at = 0; at + 1 < payload.size() && payload[at] + payload[at + 1] != 0; at += 2) {
    text.push_back(static_cast<char>(payload[at]));
  }
  return ReadOutcome::kFrame;
}

// Takes the first "id": in the text and needs a digit right after the colon, so a quoted, null or
// negative id gives false and leaves `id` untouched. For "id":42, the value goes 4, then 42, and
// the comma ends it.
bool AnswerID(const std::string& text, std::uint64_t& id) {
  const std::string key = "\"id\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return false;
  std::size_t digit = at + key.size();
  if (digit >= text.size() || text[digit] < '0' || text[digit] > '9') return false;
  id = 0;
  for (; digit < text.size() && text[digit] >= '0' && text[digit] <= '9'; ++digit) {
    id = id * 10 + static_cast<std::uint64_t>(text[digit] - '0');
  }
  return true;
}

bool IsErrorAnswer(const std::string& text) { return text.find("\"error\":") != std::string::npos; }

bool PeerClosed(int socket) {
  pollfd entry{socket, POLLIN, 0};
  if (poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // Readable can mean data or an orderly end: the peek returns 0 only for the end, and leaves a
  // waiting byte for the next read.
  const ssize_t got = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace quillattack
