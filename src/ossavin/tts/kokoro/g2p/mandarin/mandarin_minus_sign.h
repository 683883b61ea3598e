#pragma once
// Tells a minus sign from a range dash in Chinese text. A dash before a
// digit is a range dash between two quantities: right after a digit
// (2020-2021) or a letter, or after a digit and its unit with nothing
// between the unit and the dash (3月-5月, 30%-50%). A unit of one or two
// characters is taken as written; a longer one, or one with a slash, only
// when the second quantity repeats it (1个小时-2个小时, 3元/斤-5元/斤). A
// word that links to what follows (至, 到, 为, 降至, 等于, ...) is no unit:
// after it, and after a colon or anything else, the dash is a minus sign
// (气温3至-5度, 3度到-5度, 价格:-5元).

#include <cstddef>
#include <string_view>

namespace ossavin::MandarinMinusSign {

// Whether the dash at text[dashBegin, dashEnd), followed by a digit, is a
// minus sign. `text` is valid UTF-8. Looks at a bounded number of
// characters on each side, so a pass over a long text stays linear.
bool isMinus(std::string_view text, std::size_t dashBegin, std::size_t dashEnd);

}  // namespace ossavin::MandarinMinusSign
