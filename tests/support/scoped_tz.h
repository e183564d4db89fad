// SPDX-License-Identifier: MIT
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qbx::test {

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~ScopedTz() { set(old_ ? old_->c_str() : nullptr); }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // TZ set to `tz`, or removed for nullptr, then read again.
  static void set(const char* tz) {
#ifdef _WIN32
    // The C runtime reads TZ in the POSIX form too ("CET-1"); an empty
    // value removes it.
    _putenv_s("TZ", tz != nullptr ? tz : "");
    _tzset();
#else
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

  std::optional<std::string> old_;
};

}  // namespace qbx::test
