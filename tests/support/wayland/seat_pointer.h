#pragma once
// A pointer on a Wayland seat for tests, as a person's mouse is: it moves to
// a point of the compositor's layout and clicks its left button there
// (the virtual-pointer protocol). Its arrival gives the seat a pointer, so
// windows that map before it get one too.
#include <memory>
#include <string>

namespace vantoril::testing {

class SeatPointer {
public:
    // `width` and `height` are the layout's size, which absolute motion is
    // measured against. Throws std::runtime_error when the compositor
    // refuses the pointer.
    SeatPointer(const std::string& socket, unsigned width, unsigned height);
    ~SeatPointer();
    SeatPointer(const SeatPointer&) = delete;
    SeatPointer& operator=(const SeatPointer&) = delete;

    // Moves to the point and presses and lets go the left button there;
    // returns once the compositor took all of it. Throws std::runtime_error
    // for a point outside the layout or when the compositor broke.
    void clickAt(unsigned x, unsigned y);
    // Moves there without a click, as a hand resting the pointer.
    void moveTo(unsigned x, unsigned y);
    // Presses or lets go the left button where the pointer is (a drag is
    // a press, moves and a release).
    void setButton(bool down);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoril::testing
