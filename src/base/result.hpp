// A value or the error that took its place, which the caller must look at.
//
// Result<T, E> is a std::expected<T, E> whose class is [[nodiscard]]: every
// function returning one warns when its caller drops the result, without a
// [[nodiscard]] of its own. Coroutines return awaitable<Result<T, E>>; GCC
// does not apply [[nodiscard]] to a `co_await f();` statement; clang does, and
// scripts/clang-check makes each such drop an error. To ignore a result
// on purpose, say so: `(void)co_await f();  // why`.
#pragma once

#include <expected>
#include <utility>

namespace zz::base {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  // A std::expected of the same types converts, so code building one can
  // return it.
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};

}  // namespace zz::base
