#pragma once
// The mlrt-run command:
//   mlrt-run [--describe] [--function NAME] MODEL_DIR [INPUT_NAME=FILE.npy ...] [-o OUT_DIR]
// Returns the exit status: 0 on success, 2 after writing "error: <message>"
// to `err`.

#include <ostream>
#include <string>
#include <vector>

namespace mlrt::tool {

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mlrt::tool
