#include "platform/x11/key_translation.h"

#include <X11/X.h>
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <array>
#include <utility>

namespace platform::x11 {
namespace {

// Key positions of the ANSI layout, as the stored codes number them.
constexpr std::array<std::pair<std::uint16_t, KeySym>, 75> kKeys = {{
    {0, XK_a},        {1, XK_s},          {2, XK_d},
    {3, XK_f},        {4, XK_h},          {5, XK_g},
    {6, XK_z},        {7, XK_x},          {8, XK_c},
    {9, XK_v},        {11, XK_b},         {12, XK_q},
    {13, XK_w},       {14, XK_e},         {15, XK_r},
    {16, XK_y},       {17, XK_t},         {18, XK_1},
    {19, XK_2},       {20, XK_3},         {21, XK_4},
    {22, XK_6},       {23, XK_5},         {24, XK_equal},
    {25, XK_9},       {26, XK_7},         {27, XK_minus},
    {28, XK_8},       {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},       {32, XK_u},         {33, XK_bracketleft},
    {34, XK_i},       {35, XK_p},         {36, XK_Return},
    {37, XK_l},       {38, XK_j},         {39, XK_apostrophe},
    {40, XK_k},       {41, XK_semicolon}, {42, XK_backslash},
    {43, XK_comma},   {44, XK_slash},     {45, XK_n},
    {46, XK_m},       {47, XK_period},    {48, XK_Tab},
    {49, XK_space},   {50, XK_grave},     {51, XK_BackSpace},
    {53, XK_Escape},  {96, XK_F5},        {97, XK_F6},
    {98, XK_F7},      {99, XK_F3},        {100, XK_F8},
    {101, XK_F9},     {103, XK_F11},      {109, XK_F10},
    {111, XK_F12},    {115, XK_Home},     {116, XK_Prior},
    {117, XK_Delete}, {118, XK_F4},       {119, XK_End},
    {120, XK_F2},     {121, XK_Next},     {122, XK_F1},
    {123, XK_Left},   {124, XK_Right},    {125, XK_Down},
    {126, XK_Up},     {105, XK_F13},      {107, XK_F14},
}};

constexpr std::array<std::pair<std::uint64_t, unsigned int>, 4> kModifiers = {{
    {kMacShiftFlag, ShiftMask},
    {kMacControlFlag, ControlMask},
    {kMacOptionFlag, Mod1Mask},
    {kMacCommandFlag, Mod4Mask},
}};

}  // namespace

std::optional<KeySym> keysymForMacKeyCode(std::uint16_t keyCode) noexcept {
    for (const auto& [code, keysym] : kKeys)
        if (code == keyCode) return keysym;
    return std::nullopt;
}

std::optional<std::uint16_t> macKeyCodeForKeysym(KeySym keysym) noexcept {
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    if (keysym == XK_KP_Enter) keysym = XK_Return;
    for (const auto& [code, sym] : kKeys)
        if (sym == keysym) return code;
    return std::nullopt;
}

std::uint64_t macFlagsForXState(unsigned int state) noexcept {
    std::uint64_t flags = 0;
    for (const auto& [flag, mask] : kModifiers)
        if (state & mask) flags |= flag;
    return flags;
}

unsigned int xStateForMacFlags(std::uint64_t flags) noexcept {
    unsigned int state = 0;
    for (const auto& [flag, mask] : kModifiers)
        if (flags & flag) state |= mask;
    return state;
}

}  // namespace platform::x11
