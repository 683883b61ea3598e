#pragma once
// An input method on a Wayland seat for tests, held as a language's input
// method (a CJK one) holds it: the seat's one input method is taken and
// nothing else is done with it (no keyboard grab). While it lives, the
// compositor hands no other client the seat's input method, so a keyboard
// grab of another client is refused.
#include <memory>
#include <string>

namespace vantoril::testing {

class SeatInputMethod {
public:
    // Returns once the compositor handed over the seat's input method.
    // Throws std::runtime_error when it offers none, or refuses it because
    // another client holds it.
    explicit SeatInputMethod(const std::string& socket);
    ~SeatInputMethod();
    SeatInputMethod(const SeatInputMethod&) = delete;
    SeatInputMethod& operator=(const SeatInputMethod&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoril::testing
