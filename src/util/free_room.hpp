#pragma once

#include <utility>

namespace tc {

// Gives a container's heap room back. Assigning an empty value is not enough: a string
// assigned from a short one and a vector assigned `{}` both keep their capacity.
template <class T>
void freeRoom(T& x) noexcept {
  T gone;
  using std::swap;
  swap(x, gone);
}

}  // namespace tc
