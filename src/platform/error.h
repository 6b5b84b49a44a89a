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

// The outcome of a call that yields a value or fails. An action that yields
// nothing returns a [[nodiscard]] std::optional<Error> instead (checked by
// scripts/check_errors); those two carry every failure.
template <typename T>
class [[nodiscard]] Result {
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
