/*
 * Turns timestamp text into a system_clock time point and back. The parser walks the trimmed text
 * with one index, which the two helpers move forward only when they succeed. It then checks the
 * field ranges, lets timegm count the seconds as if the fields were UTC, and takes the zone offset
 * off at the end.
 */
#include "platform/rfc3339.h"

#include <ctime>

#include "platform/strings.h"

namespace skarnolith::platform {

namespace {

// Reads exactly n digits at s[i].
bool Digits(std::string_view s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  // The message quotes the text as it was given, before trimming.
  auto bad = [&] { return Fail(Errorf("parse time {}: not an RFC 3339 timestamp", Quote(text))); };
  std::string_view s = TrimSpace(text);
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, i, 4, year) || !expect(s, i, '-') || !Digits(s, i, 2, month) || !expect(s, i, '-') ||
      !Digits(s, i, 2, day)) {
    return bad();
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return bad();
  ++i;
  if (!Digits(s, i, 2, hour) || !expect(s, i, ':') || !Digits(s, i, 2, minute) || !expect(s, i, ':') ||
      !Digits(s, i, 2, second)) {
    return bad();
  }
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit is worth 100000000 ns and each further one a tenth of the one before: ".25"
    // gives 200000000 + 50000000. After nine digits the scale is 0, so more digits are accepted
    // but add nothing.
    int64_t scale = 100000000, ns = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
    frac = std::chrono::nanoseconds(ns);
  }
  int offset_minutes = 0;
  // The zone has to be the whole remainder, so a missing zone or text behind it fails.
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z" || zone == "UTC") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    size_t j = 1;
    int oh, om;
    if (!Digits(zone, j, 2, oh) || !expect(zone, j, ':') || !Digits(zone, j, 2, om)) return bad();
    offset_minutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = timegm(&tm);
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 gives 120
  // minutes and thus 10:00 UTC.
  auto tp = std::chrono::system_clock::from_time_t(t) - std::chrono::minutes(offset_minutes);
  return tp + std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the text and its terminator do not fit in buf; the result is then an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace skarnolith::platform
