#include "budget.h"

#include <algorithm>
#include <cmath>

namespace kiv::ocr {

namespace {

// Pixels of one side at dpi, rounded up as a renderer may round.
double pixels(double inches, double dpi) { return std::ceil(inches * dpi); }

}  // namespace

double page_dpi(double width_pt, double height_pt) {
  double w = width_pt / 72.0, h = height_pt / 72.0;  // inches
  if (!(w > 0) || !(h > 0) || !std::isfinite(w * h)) return kPageDpi;  // the renderer refuses such a box
  const double budget = static_cast<double>(kPixelBudget);
  double dpi = std::min(kPageDpi, std::sqrt(budget / (w * h)));
  // Rounding up can still overshoot, most on a very thin page: shrink until it fits.
  for (int i = 0; i < 1000; ++i) {
    double area = pixels(w, dpi) * pixels(h, dpi);
    if (area <= budget) break;
    dpi *= std::min(0.999, budget / area);
  }
  return dpi;
}

}  // namespace kiv::ocr
