#pragma once

#include <utility>
#include <variant>

#include "base/error.hpp"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;

  // Implicit both ways, as std::expected: `return value;` and `return error;`.
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::move(std::get<0>(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(data_); }
  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::move(std::get<1>(data_)); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  Error& error() & { return std::get<1>(data_); }
  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::move(std::get<1>(data_)); }

 private:
  std::variant<std::monostate, Error> data_;
};

}  // namespace base

// Propagation in one line, as the TRY of tl::expected users: returns the
// error of `expression` (a Result) from the enclosing function, which must
// itself return a Result.
#define QM_TRY(expression)                                   \
  do {                                                       \
    if (auto qm_try_result_ = (expression); !qm_try_result_) { \
      return std::move(qm_try_result_).error();                \
    }                                                          \
  } while (false)

// `QM_TRY_ASSIGN(auto x, f());` declares (or assigns) `x` from the value of
// f() or returns its error. The temporary's name carries the line number so
// that several may share a scope.
#define QM_TRY_ASSIGN(target, expression) \
  QM_TRY_ASSIGN_IMPL_(QM_TRY_CONCAT_(qm_try_value_, __LINE__), target, expression)
#define QM_TRY_CONCAT_(a, b) QM_TRY_CONCAT_IMPL_(a, b)
#define QM_TRY_CONCAT_IMPL_(a, b) a##b
#define QM_TRY_ASSIGN_IMPL_(temporary, target, expression) \
  auto temporary = (expression);                           \
  if (!temporary) {                                        \
    return std::move(temporary).error();                   \
  }                                                        \
  target = std::move(*temporary)
