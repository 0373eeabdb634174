#pragma once

namespace common {

// One visitor from several lambdas, for std::visit over a variant:
//   std::visit(common::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace common
