/*
 * Fixes the version text at compile time; defining KIV_VERSION replaces the default.
 */
#include "api/version.h"

#ifndef KIV_VERSION
#define KIV_VERSION "0.2.0"
#endif

namespace kiv::api {

const std::string_view Version = KIV_VERSION;

}  // namespace kiv::api
