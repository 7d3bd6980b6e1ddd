// The most pixels kiv-ocr decodes or renders for one image or page. Files come
// from uploads, so a page box of several metres or an image header announcing
// a gigapixel must not decide how much memory the program takes.
#pragma once

#include <cstdint>

namespace kiv::ocr {

inline constexpr std::uint64_t kPixelBudget = 100'000'000;

// Pages are rendered at twice their size in points.
inline constexpr double kPageDpi = 144.0;

// The resolution at which a page of w x h points is rendered: kPageDpi, or the
// largest resolution at which the page still fits the budget.
double page_dpi(double width_pt, double height_pt);

}  // namespace kiv::ocr
