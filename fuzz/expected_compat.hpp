// Force-included into the fuzz build. clang 14 lacks the C++20 concepts
// level that libstdc++ 12 asks of <expected> (its copy members need
// conditionally trivial special members), so the header defines nothing
// there. This supplies the small part of std::expected the sources use.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)
#include <expected>  // defines nothing under clang 14; included so it cannot clash later
#include <new>
#include <type_traits>
#include <utility>

namespace std {

// Stores either a value or an error in one piece of memory, with a flag that says which of the two
// is alive. An error travels inside unexpected, so that a return statement selects the error
// constructor even where value and error have the same type. The general template builds and
// destroys its members by hand, and the form for void keeps a plain error member instead. No
// accessor looks at the flag, so callers must test has_value() or the bool conversion before they
// read either side.
template <class E> class unexpected {
public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

private:
  E e_;
};
template <class E> unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // The explicit constructor keeps an empty pair of braces from turning into this tag by accident.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E> class expected {
public:
  using value_type = T;
  using error_type = E;

  // A default-made object is a success holding a value-initialised T, for example 0 for an int.
  expected() : ok_(true) { new (&v_) T(); }
  // The second condition leaves expected itself out. Without it, copying a non-const expected
  // could choose this template over the copy constructor.
  template <class U = T, class = enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected>>>
  expected(U&& v) : ok_(true) { new (&v_) T(std::forward<U>(v)); }
  // G may differ from E as long as E can be built from it, so an unexpected holding a const char*
  // can fill a std::string error.
  template <class G> expected(const unexpected<G>& u) : ok_(false) { new (&e_) E(u.error()); }
  template <class G> expected(unexpected<G>&& u) : ok_(false) { new (&e_) E(std::move(u.error())); }
  template <class... A> explicit expected(unexpect_t, A&&... a) : ok_(false) { new (&e_) E(std::forward<A>(a)...); }
  expected(const expected& o) : ok_(o.ok_) {
    if (ok_) new (&v_) T(o.v_);
    else new (&e_) E(o.e_);
  }
  // The source keeps its flag, and its moved-from member stays alive until its own destructor
  // runs. Being noexcept lets std::vector move elements rather than copy them when it grows.
  expected(expected&& o) noexcept : ok_(o.ok_) {
    if (ok_) new (&v_) T(std::move(o.v_));
    else new (&e_) E(std::move(o.e_));
  }
  expected& operator=(const expected& o) {
    // On self-assignment destroy() would end the very object that is about to be copied.
    if (this != &o) {
      // This must come before the flag changes, because destroy() reads the flag to learn which
      // member is alive.
      destroy();
      ok_ = o.ok_;
      if (ok_) new (&v_) T(o.v_);
      else new (&e_) E(o.e_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      ok_ = o.ok_;
      if (ok_) new (&v_) T(std::move(o.v_));
      else new (&e_) E(std::move(o.e_));
    }
    return *this;
  }
  ~expected() { destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  template <class U> T value_or(U&& u) const& { return ok_ ? v_ : static_cast<T>(std::forward<U>(u)); }
  E& error() & { return e_; }
  const E& error() const& { return e_; }

private:
  void destroy() {
    if (ok_) v_.~T();
    else e_.~E();
  }
  // A union neither constructs nor destroys members of class type, so each constructor starts
  // exactly one with placement new and destroy() ends that same one.
  union {
    T v_;
    E e_;
  };
  bool ok_;
};

// expected<void, E>: a success that carries nothing.
template <class E> class expected<void, E> {
public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G> expected(const unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G> expected(unexpected<G>&& u) : ok_(false), e_(std::move(u.error())) {}
  template <class... A> explicit expected(unexpect_t, A&&... a) : ok_(false), e_(std::forward<A>(a)...) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void operator*() const {}
  void value() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }

private:
  bool ok_ = true;
  // The error member exists on success too, so E must be default-constructible here. In return,
  // the implicit copy, move and destructor are enough.
  E e_{};
};

} // namespace std
#endif
