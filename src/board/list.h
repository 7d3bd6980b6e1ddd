// A record list as a JSON array: every list of the board's documents is
// written as [] when empty, never as null.
#pragma once

#include <vector>

#include "base/json.h"

namespace kiv::board {

template <class T>
base::ordered_json list(const std::vector<T>& items) {
  base::ordered_json l = base::ordered_json::array();
  for (const auto& i : items) l.push_back(i);
  return l;
}

}  // namespace kiv::board
