#pragma once

// The line prefix of the RPC log, "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm ", read back.

#include <cstddef>
#include <string>

namespace quilltest {

// The parts of the line prefix "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm " that starts every entry.
struct LinePrefix {
  long long mProcessID = 0;
  long long mThreadID = 0;
  int mMonth = 0, mDay = 0, mYear = 0, mHour = 0, mMinute = 0, mSecond = 0, mMillisecond = 0;
};

// Matches a line prefix at text[position]; returns its length, or 0 when there is none.
// In the pattern P is one or more decimal digits, T one or more lowercase hexadecimal
// digits and N exactly one decimal digit.
inline std::size_t MatchLinePrefix(const std::string& text, std::size_t position,
                                   LinePrefix& prefix) {
  static const char kPattern[] = "[P:T] NN/NN/NNNN NN:NN:NN.NNN ";
  long long* const runs[] = {&prefix.mProcessID, &prefix.mThreadID};
  int* const fields[] = {&prefix.mMonth,  &prefix.mDay,    &prefix.mYear,       &prefix.mHour,
                         &prefix.mMinute, &prefix.mSecond, &prefix.mMillisecond};
  int run = 0;
  int field = -1;
  bool inField = false;
  std::size_t at = position;
  for (const char* p = kPattern; *p != '\0'; ++p) {
    if (*p == 'P' || *p == 'T') {
      const int base = *p == 'P' ? 10 : 16;
      const std::size_t start = at;
      long long value = 0;
      while (at < text.size()) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) break;
        value = value * base + digit;
        ++at;
      }
      if (at == start) return 0;
      *runs[run++] = value;
      inField = false;
    } else if (*p == 'N') {
      if (at >= text.size() || text[at] < '0' || text[at] > '9') return 0;
      if (!inField) *fields[++field] = 0;
      inField = true;
      *fields[field] = *fields[field] * 10 + (text[at++] - '0');
    } else {
      if (at >= text.size() || text[at] != *p) return 0;
      ++at;
      inField = false;
    }
  }
  return at - position;
}

}  // namespace quilltest
