// The board's schema statements (see schema.cpp for the disk format).
#pragma once

#include <string>
#include <vector>

namespace kiv::board {

// CREATE TABLE and CREATE INDEX of the first column group, in order.
const std::vector<std::string>& tableStatements();
// The column migrations, each to follow "ALTER TABLE ".
const std::vector<std::string>& migrations();
// The table a CREATE TABLE statement or a migration names; empty for
// anything else.
std::string tableOf(const std::string& statement);
// A CREATE TABLE statement with its table's migrated columns appended, in
// the migrations' order: the table as the migrations would leave it, made
// without rewriting the schema once per column.
std::string withMigratedColumns(const std::string& create);
// The revision counter, the deleted ids and the triggers.
std::vector<std::string> syncSchema();
// An index on rev of the five revision-stamped tables, and one that counts
// a ticket's plain comments.
const std::vector<std::string>& revIndexes();

}  // namespace kiv::board
