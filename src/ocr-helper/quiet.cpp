/*
 * Raises leptonica's message threshold to none and gives poppler an error handler that drops what
 * it receives.
 */
#include "quiet.h"

#include <leptonica/allheaders.h>
#include <poppler-global.h>

#include <string>

namespace kiv::ocr {

namespace {
void ignore_poppler(const std::string&, void*) {}
}  // namespace

void silence_libraries() {
  setMsgSeverity(L_SEVERITY_NONE);
  poppler::set_debug_error_function(ignore_poppler, nullptr);
}

}  // namespace kiv::ocr
