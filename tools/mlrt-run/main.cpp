// mlrt-run: check a compiled model folder by hand.
#include <iostream>

#include "run_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return mlrt::tool::runCommand(args, std::cout, std::cerr);
}
