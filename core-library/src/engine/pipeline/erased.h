// The pipeline run behind one small interface: the run (engine/pipeline/run.h)
// and the worker pool are compiled once, in engine/pipeline/ask_all.cpp, for
// an asker and a host whose inputs, rows and failures travel as boxes; every
// caller's typed asker and host reach it through the adapters here. A
// virtual call per input and per row is noise next to a request; a small
// value is boxed without an allocation.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/pack.h"
#include "engine/pipeline.h"

namespace velquorin::engine::pipeline::erased {

// One owned value of a type that the code which boxed it knows; only that
// code takes it out again. A small value that moves without throwing (an
// input's text and number) lives in the box itself, so boxing it costs no
// allocation; a larger one is held on the heap.
class Box {
 public:
  Box() noexcept = default;
  Box(Box&& other) noexcept { take(other); }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() { reset(); }

  template <class T>
  static Box of(T value) {
    Box box;
    if constexpr (kInline<T>) {
      ::new (static_cast<void*>(box.bytes_)) T(std::move(value));
    } else {
      *reinterpret_cast<T**>(box.bytes_) = new T(std::move(value));
    }
    box.ops_ = &kOps<T>;
    return box;
  }

  // The value, which must be a T.
  template <class T>
  T& as() noexcept {
    if constexpr (kInline<T>) {
      return *std::launder(reinterpret_cast<T*>(bytes_));
    } else {
      return **reinterpret_cast<T**>(bytes_);
    }
  }
  template <class T>
  const T& as() const noexcept {
    return const_cast<Box&>(*this).as<T>();
  }

 private:
  static constexpr std::size_t kBytes = 48;
  template <class T>
  static constexpr bool kInline = sizeof(T) <= kBytes &&
                                  alignof(T) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<T>;

  // What the box does with its value without knowing its type.
  struct Ops {
    void (*destroy)(Box&) noexcept;
    // Moves the value of `from` into the empty `to`.
    void (*move)(Box& to, Box& from) noexcept;
  };

  alignas(std::max_align_t) std::byte bytes_[kBytes];
  const Ops* ops_ = nullptr;

  // The operations are member functions, not lambdas in kOps' initialiser:
  // a static member's initialiser is no complete-class context, so clang
  // rejects a call of as<T>() on a Box there, while a member function's
  // body sees the whole class.
  template <class T>
  static void destroy_value(Box& b) noexcept {
    if constexpr (kInline<T>) {
      std::destroy_at(&b.as<T>());
    } else {
      delete &b.as<T>();
    }
  }
  template <class T>
  static void move_value(Box& to, Box& from) noexcept {
    if constexpr (kInline<T>) {
      ::new (static_cast<void*>(to.bytes_)) T(std::move(from.as<T>()));
      std::destroy_at(&from.as<T>());
    } else {
      *reinterpret_cast<T**>(to.bytes_) = &from.as<T>();
    }
  }
  template <class T>
  static constexpr Ops kOps{&destroy_value<T>, &move_value<T>};

  void take(Box& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(*this, other);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(*this);
  }
};

// The asker of the compiled run (see engine/pipeline.h for the contract).
class Asker {
 public:
  using Input = Box;
  using Row = Box;
  using Miss = Box;

  virtual ~Asker() = default;
  [[nodiscard]] virtual std::expected<std::vector<core::pack::Ask>, Box> asks(const Box& input) = 0;
  [[nodiscard]] virtual std::expected<Box, Box> row(const Box& input,
                                                    std::vector<Answered> answers) = 0;
  virtual std::size_t record(const Box& input) = 0;
};

using Row = RowResult<Asker>;
using ErasedEvent = Event<Box, Box>;

// The host of the compiled run, flush() included.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool ask(std::size_t room) = 0;
  virtual bool row(std::size_t number, Row result) = 0;
  virtual bool flush() = 0;
};

// Makes the run's host from its port, once; the host lives until the run
// has ended.
using MakeHost = std::move_only_function<Host&(Port<Box, Box>)>;

template <class A>
class AskerOf final : public Asker {
 public:
  using I = typename A::Input;
  using M = typename A::Miss;

  explicit AskerOf(A& asker) noexcept : asker_(asker) {}

  [[nodiscard]] std::expected<std::vector<core::pack::Ask>, Box> asks(const Box& input) override {
    auto asks = asker_.asks(input.as<I>());
    if (!asks) return std::unexpected(Box::of<M>(std::move(asks.error())));
    return std::move(*asks);
  }
  [[nodiscard]] std::expected<Box, Box> row(const Box& input,
                                            std::vector<Answered> answers) override {
    auto row = asker_.row(input.as<I>(), std::move(answers));
    if (!row) return std::unexpected(Box::of<M>(std::move(row.error())));
    return Box::of<typename A::Row>(std::move(*row));
  }
  std::size_t record(const Box& input) override { return asker_.record(input.as<I>()); }

 private:
  A& asker_;
};

// A row of the compiled run as the typed asker's row.
template <class A>
[[nodiscard]] RowResult<A> typed(Row row) {
  using M = typename A::Miss;
  if (row) return std::move(row->template as<typename A::Row>());
  using F = Failed<M>;
  return std::unexpected(std::visit(
      [](auto& v) -> F {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Failed<Box>::Miss>) {
          return F{typename F::Miss{std::move(v.value.template as<M>())}};
        } else if constexpr (std::is_same_v<V, Failed<Box>::Pack>) {
          return F{typename F::Pack{std::move(v.refusal)}};
        } else if constexpr (std::is_same_v<V, Failed<Box>::Request>) {
          return F{typename F::Request{std::move(v.error), v.first, v.last}};
        } else {
          return F{typename F::Run{std::move(v.error)}};
        }
      },
      row.error().value));
}

// The typed port a caller's host sends on: each input and the host's
// failure are boxed on their way to the compiled run.
template <class I, class M>
Port<I, M> port_of(Port<Box, Box> port) {
  return Port<I, M>(typename Port<I, M>::Send(
      [port = std::move(port)](Event<I, M> event) {
        if (auto* inputs = std::get_if<Inputs<I, M>>(&event.value)) {
          Inputs<Box, Box> boxed;
          boxed.items.reserve(inputs->items.size());
          for (I& item : inputs->items) boxed.items.push_back(Box::of<I>(std::move(item)));
          if (inputs->miss) boxed.miss.emplace(Box::of<M>(std::move(*inputs->miss)));
          return port.send(ErasedEvent{std::move(boxed)});
        }
        if (std::holds_alternative<typename Event<I, M>::End>(event.value)) {
          return port.send(ErasedEvent{ErasedEvent::End{}});
        }
        // A host sends only inputs or the end; the workers' reports never
        // pass through a port.
        return port.send(ErasedEvent{std::move(std::get<typename Event<I, M>::Done>(event.value))});
      }));
}

template <class A, class H>
class HostOf final : public Host {
 public:
  explicit HostOf(H host) : host_(std::move(host)) {}

  bool ask(std::size_t room) override { return host_.ask(room); }
  bool row(std::size_t number, Row result) override {
    return host_.row(number, typed<A>(std::move(result)));
  }
  bool flush() override { return flush_rows(host_); }

 private:
  H host_;
};

}  // namespace velquorin::engine::pipeline::erased
