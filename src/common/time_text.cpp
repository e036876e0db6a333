/*
 * Turns time points and durations into text by integer arithmetic, so no digit is lost to floating
 * point. The time point formatters share one routine that splits the time into whole seconds and a
 * non-negative rest, shifts the seconds by the zone offset and prints the calendar fields; the
 * local variant first asks the system for the offset. Durations take a separate path that picks
 * the unit by magnitude.
 */
#include "common/time_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace nodewarden {
namespace {

using std::chrono::system_clock;

// "int.frac" of `value` / `scale` with the fraction's trailing zeros dropped.
std::string Scaled(uint64_t value, uint64_t scale, int digits) {
  std::string text = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return text;
  // The zero padding keeps the place value: 1050 at scale 1000 leaves 50, which becomes "050" and
  // then "05", so the result is "1.05" and not "1.5". For this, `digits` must equal the number of
  // zeros in `scale`.
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return text + "." + f;
}

std::string Format(system_clock::time_point t, std::chrono::seconds utc_offset, bool fraction) {
  using namespace std::chrono;
  // Whole seconds and the rest without turning seconds back into the clock's
  // nanoseconds (as floor() does), which overflows at the ends of its range.
  const auto since = t.time_since_epoch();
  auto whole_seconds = duration_cast<seconds>(since);
  auto rest = since - whole_seconds;
  // duration_cast rounds toward zero, so times before the epoch leave a negative rest. At -0.25 s
  // the parts 0 and -0.25 become -1 and 0.75, which is the second the time falls in.
  if (rest < rest.zero()) {
    whole_seconds -= seconds(1);
    rest += seconds(1);
  }
  const sys_seconds whole(whole_seconds);
  // The shifted value is used only to read off the calendar fields; the offset is whole seconds,
  // so the fraction needs no change.
  const auto local = whole + utc_offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (fraction) {
    const auto nanos = duration_cast<nanoseconds>(rest).count();
    if (nanos > 0) {
      std::string digits = fmt::format("{:09d}", nanos);
      // nanos is above zero here, so a non-zero digit exists to stop at: "250000000" becomes "25".
      digits.erase(digits.find_last_not_of('0') + 1);
      out += "." + digits;
    }
  }
  if (utc_offset == seconds::zero()) {
    out += 'Z';
  } else {
    // Hours and minutes are taken from the magnitude so that the sign is printed once: -19800 s
    // gives "-05:30".
    const auto abs = utc_offset < seconds::zero() ? -utc_offset : utc_offset;
    out += fmt::format("{}{:02d}:{:02d}", utc_offset < seconds::zero() ? '-' : '+',
                       duration_cast<hours>(abs).count(),
                       duration_cast<minutes>(abs % hours(1)).count());
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(system_clock::time_point t, std::chrono::seconds utc_offset) {
  return Format(t, utc_offset, false);
}

std::string FormatRFC3339Nano(system_clock::time_point t, std::chrono::seconds utc_offset) {
  return Format(t, utc_offset, true);
}

std::chrono::seconds LocalUtcOffset(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
  // _mkgmtime reads the local calendar fields as if they were UTC, so the difference to the real
  // time is the offset: 10800 for a zone three hours ahead.
  return std::chrono::seconds(static_cast<long long>(_mkgmtime(&tm) - tt));
#else
  localtime_r(&tt, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
#endif
}

std::string FormatRFC3339Local(system_clock::time_point t) {
  // The offset is looked up for `t` and not for the present, so a time on the other side of a
  // daylight saving change keeps its own offset.
  return FormatRFC3339(t, LocalUtcOffset(t));
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negated as unsigned, because the lowest int64_t value has no positive counterpart and negating
  // it signed would overflow.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Scaled(u, 1000, 3) + "µs";
  if (u < 1'000'000'000) return sign + Scaled(u, 1'000'000, 6) + "ms";
  const uint64_t secs = u / 1'000'000'000;
  const std::string sec_text =
      Scaled(secs % 60 * 1'000'000'000 + u % 1'000'000'000, 1'000'000'000, 9);
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, sec_text);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, sec_text);
  return sign + sec_text + "s";
}

}  // namespace nodewarden
