// Local paths made from names that a remote listing gave.
#pragma once

#include <string>

namespace tesk {

// dir joined with a relative name (slash-separated), or false when the
// result would not lie strictly inside dir: an empty, absolute or "."/".."
// element name. Nothing may be written for such a name.
bool confinedJoin(const std::string& dir, const std::string& name, std::string* out);

}  // namespace tesk
