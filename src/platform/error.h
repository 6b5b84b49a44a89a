#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tamsel {

// A platform failure as the program sees it: only its description ever reaches
// an output line, so nothing else is carried.
struct Error {
  std::string description;
};

// The outcome of a platform call that yields a value or fails.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tamsel
