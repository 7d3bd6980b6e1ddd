#pragma once

#include <string>

namespace kiv::api {

// $HOME, else the user database's home folder of the real user; empty when
// neither gives one.
std::string home_dir();

}  // namespace kiv::api
