// Statement helpers of the board's own files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "board/board.h"

namespace kiv::board {

void bindArgs(base::Stmt& st, const Args& args, int first = 1);
// A statement without rows.
base::Status run(base::Lease& q, std::string_view sql, const Args& args = {});
// The first column of the first row (0 without a row).
base::Result<int64_t> count(base::Lease& q, std::string_view sql, const Args& args = {});
// A comment's columns id … steps from the current row.
base::Result<Comment> scanComment(base::Stmt& s);
// The stored steps text; null is an empty list.
base::Result<std::vector<std::string>> decodeSteps(const std::string& text);
std::string encodeSteps(const std::vector<std::string>& steps);

}  // namespace kiv::board
