// The search language: free words, looked up in the full-text tables as
// quoted prefix terms (so no word or character of a query ever acts as a
// full-text operator), mixed with filters that become SQL conditions over the
// notes table under the alias n:
//   tag:x          the tag x and every tag nested below it
//   folder:x       notes at any depth below folder x
//   created:D, updated:D, with >= or <= before D (YYYY-MM-DD, local days)
//   has:image, has:pdf
// Double quotes group a phrase or a filter value with blanks into one field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::vault {

// Splits a query at white space outside double quotes; the quotes are
// dropped and empty fields never produced.
std::vector<std::string> fields(std::string_view query);

using sqlArg = std::variant<std::string, int64_t>;

struct parsedQuery {
  std::string match;                // free terms joined by blanks; empty when none
  std::vector<std::string> conds;   // in the order of the query's fields
  std::vector<sqlArg> args;         // the conditions' parameters, in order
  size_t terms = 0;                 // free terms
  size_t filters = 0;               // filter fields, usable or not
};

// Most free terms, and most filters, one query may hold.
inline constexpr size_t kMaxQueryTerms = 64;
inline constexpr size_t kMaxQueryFilters = 64;
// How long one search may hold the index.
inline constexpr int kSearchBudgetMs = 2000;

parsedQuery parseQuery(std::string_view query);

}  // namespace kiv::vault
