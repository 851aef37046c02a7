// The pieces every representation of a recognition or relation result is
// made of: numbers in their shortest plain form, quoted rule names, and the
// sizes that stand in for record text. Free of the interpreter.
#pragma once

#include <string>
#include <string_view>

namespace velquorin::py::asked::repr {

// The shortest decimal that reads back to `value`, in plain notation
// without an exponent and without a fraction when whole: 0.5, 1, 0.
std::string number(double value);

// `name` (UTF-8) between double quotes, with \" \\ \t \r \n \0 escaped and
// every other character that is not printable (general categories Cc, Cf,
// Cs, Co, Cn, Zl, Zp and Zs but the space) and every combining mark (Mn, Mc,
// Me) of Unicode 15.0 written as \u{hex}.
std::string quoted(std::string_view name);

// "<N bytes withheld>" for a text of N UTF-8 bytes.
std::string withheld(std::string_view text);

}  // namespace velquorin::py::asked::repr
