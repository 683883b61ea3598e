// Holds the one-instance lock in $XDG_RUNTIME_DIR as the running
// application does and appends each line handed over to it to a file
// ("ready" first, once it listens). Argument: the file.
#include <chrono>
#include <fstream>
#include <thread>

#include "base/concurrency/manual_executor.h"
#include "platform/desktop/single_instance.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using platform::desktop::SingleInstance;
    auto claim = SingleInstance::claim(SingleInstance::runtimeFolder("vantoril"), "vantoril", "activate");
    if (!claim.primary) return 1;
    base::ManualExecutor executor;
    std::ofstream out(argv[1], std::ios::app);
    claim.primary->listen(executor, [&out](std::string line) { out << line << std::endl; });
    out << "ready" << std::endl;
    while (true) {
        executor.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
