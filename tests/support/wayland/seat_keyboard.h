#pragma once
// A keyboard on a Wayland seat for tests, as a person's keyboard is: keys
// go down and up one at a time, any number held together, through one
// device with one keymap (the virtual-keyboard protocol). The keymap holds
// the keys the tests press: Control_L, F9, Escape and the letter a.
#include <cstdint>
#include <memory>
#include <string>

namespace vantoril::testing {

class SeatKeyboard {
public:
    // Throws std::runtime_error when the compositor refuses the keyboard.
    explicit SeatKeyboard(const std::string& socket);
    ~SeatKeyboard();
    SeatKeyboard(const SeatKeyboard&) = delete;
    SeatKeyboard& operator=(const SeatKeyboard&) = delete;

    // A key of the keymap by its keysym; throws std::runtime_error for
    // another key or when the compositor broke.
    void press(std::uint32_t keysym);
    void release(std::uint32_t keysym);
    // Hands the compositor the keyboard's keymap again: a reload of sway's
    // configuration puts the configured one on every keyboard.
    void sendKeymap();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoril::testing
