// The general error class. Components raise it (or a class derived from it)
// with a Windows-1251 message; every thread and callback boundary catches it
// and logs the message.
#pragma once
#include <stdexcept>
#include <string>

namespace fsrv {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fsrv
