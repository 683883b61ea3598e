#pragma once
// Where sway's keyboard goes back to once it was left on one of our windows
// that takes no typing (the capsule): sway gives a window the keyboard when
// the pointer enters it, and keeps it there when the pointer leaves onto no
// window. The window that had it before is the one next in the focus order
// of that window's workspace, as sway's tree lists it.
#include <string>
#include <string_view>

namespace vantoril::app {

// The sway command that gives the keyboard back (`[con_id=N] focus`) when
// the tree (sway's get_tree answer) has it on the window with this
// application id and title; empty when the keyboard is elsewhere, no other
// window on its workspace had it, or the tree cannot be read. Reads at most
// a few hundred levels of nesting and ignores ids that are no whole numbers.
std::string swayKeyboardReturn(const std::string& tree, std::string_view appID, std::string_view title);

}  // namespace vantoril::app
