/*
 * Formats seconds since the epoch as the fixed 29-character HTTP date by writing each field at its
 * fixed offset in an HttpDate. It also keeps the current date cached per thread, so a thread
 * formats it at most once per second.
 */
#include "grpc_server/http_date.h"

#include <time.h>

#include <algorithm>

namespace grpc_server {

namespace {

// Writes `value` as two decimal digits, so callers pass 0 to 99; for example, 6 gives "06".
void put2(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

HttpDate format_http_date(std::time_t seconds) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm tm;
  gmtime_r(&seconds, &tm);
  HttpDate date;
  char* p = date.text.data();
  // Names are packed three letters each, so the index times 3 picks one; for example, tm_wday 0
  // gives "Sun".
  std::copy_n(kDays + 3 * tm.tm_wday, 3, p);
  p[3] = ',';
  p[4] = ' ';
  put2(p + 5, tm.tm_mday);
  p[7] = ' ';
  std::copy_n(kMonths + 3 * tm.tm_mon, 3, p + 8);
  p[11] = ' ';
  const int year = tm.tm_year + 1900;
  // The year is written as two halves: 1994 gives "19", then "94".
  put2(p + 12, year / 100 % 100);
  put2(p + 14, year % 100);
  p[16] = ' ';
  put2(p + 17, tm.tm_hour);
  p[19] = ':';
  put2(p + 20, tm.tm_min);
  p[22] = ':';
  put2(p + 23, tm.tm_sec);
  std::copy_n(" GMT", 4, p + 25);
  return date;
}

HttpDate http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local HttpDate cached;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // The cache is thread_local, so no lock is needed; the starting -1 makes the first call format.
  if (now.tv_sec != cached_second) {
    cached = format_http_date(now.tv_sec);
    cached_second = now.tv_sec;
  }
  return cached;
}

}  // namespace grpc_server
