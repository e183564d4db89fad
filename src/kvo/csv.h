// SPDX-License-Identifier: MIT
#pragma once

// CSV input for the store's import: RFC 4180 with these rules. Fields are
// separated by commas; a field may be enclosed in double quotes, with two
// double quotes standing for one, and may then hold commas and line breaks
// (kept as they are); a record ends at a line feed or a carriage return and
// line feed; empty lines are skipped; every record has as many fields as the
// first; a double quote inside an unquoted field is an error; spaces belong
// to the field; there are no comment lines. A carriage return just before the
// end of the input is dropped like a line end.

#include <string>
#include <string_view>
#include <vector>

#include "kvo/error.h"

namespace kvo::csv {

using Row = std::vector<std::string>;

// Parses the whole of `text` into `rows` (replacing its contents). On a
// malformed input returns an error (Code::Failed) whose text names the line
// and the fault, and leaves `rows` empty.
Error parse(std::string_view text, std::vector<Row>& rows);

// True when the whole of `cell` is a number of 64-bit floating point: a
// decimal number with optional sign, fraction and exponent that lies within
// the type's range (1e400 does not; 1e-400 reads as 0), or a word for
// infinity or not-a-number ("inf", "infinity", "nan") in any letter case with
// an optional sign. An empty cell does not parse. Sets `out` when it parses.
bool parseNumber(std::string_view cell, double& out);

}  // namespace kvo::csv
