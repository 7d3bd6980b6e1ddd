// The board's schema statements (see schema.cpp for the disk format).
#pragma once

#include <string>
#include <vector>

namespace kiv::board {

// CREATE TABLE and CREATE INDEX of the first column group, in order.
const std::vector<std::string>& tableStatements();
// The column migrations, each to follow "ALTER TABLE ".
const std::vector<std::string>& migrations();
// The revision counter, the deleted ids and the triggers.
std::vector<std::string> syncSchema();

}  // namespace kiv::board
