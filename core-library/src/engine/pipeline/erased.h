// The pipeline run behind one small interface: the run (engine/pipeline/run.h)
// and the worker pool are compiled once, in engine/pipeline/ask_all.cpp, for
// an asker and a host whose inputs, rows and failures travel as boxes; every
// caller's typed asker and host reach it through the adapters here. A box
// and a virtual call per input and per row are noise next to a request.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/pack.h"
#include "engine/pipeline.h"

namespace velquorin::engine::pipeline::erased {

// One owned value of a type that the code which boxed it knows; only that
// code takes it out again.
class Box {
 public:
  Box() = default;

  template <class T>
  static Box of(T value) {
    Box box;
    box.held_ = std::make_unique<Held<T>>(std::move(value));
    return box;
  }

  // The value, which must be a T.
  template <class T>
  T& as() noexcept {
    return static_cast<Held<T>&>(*held_).value;
  }
  template <class T>
  const T& as() const noexcept {
    return static_cast<const Held<T>&>(*held_).value;
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Held final : Base {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
  };
  std::unique_ptr<Base> held_;
};

// The asker of the compiled run (see engine/pipeline.h for the contract).
class Asker {
 public:
  using Input = Box;
  using Row = Box;
  using Miss = Box;

  virtual ~Asker() = default;
  virtual std::expected<std::vector<core::pack::Ask>, Box> asks(const Box& input) = 0;
  virtual std::expected<Box, Box> row(const Box& input, std::vector<Answered> answers) = 0;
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

  std::expected<std::vector<core::pack::Ask>, Box> asks(const Box& input) override {
    auto asks = asker_.asks(input.as<I>());
    if (!asks) return std::unexpected(Box::of<M>(std::move(asks.error())));
    return std::move(*asks);
  }
  std::expected<Box, Box> row(const Box& input, std::vector<Answered> answers) override {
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
RowResult<A> typed(Row row) {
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
