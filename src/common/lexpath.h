// Lexical handling of slash-separated paths (remote object paths): the text
// alone decides, no file system is consulted.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common::lexpath {

// Collapses repeated slashes, drops "." elements, resolves ".." against the
// element before it (".." at the root is dropped), removes a trailing slash
// except for the root itself. The empty path cleans to ".".
std::string clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty
// gives the empty text.
std::string join(std::initializer_list<std::string_view> elems);

// Everything but the last element, cleaned: dir("/a/b") is "/a",
// dir("/a/b/") is "/a/b", dir("a") is ".".
std::string dir(std::string_view path);

// The last element after trailing slashes are removed; "" gives ".", a path
// of only slashes gives "/".
std::string base(std::string_view path);

// path relative to root, both cleaned: "" for root itself, the rest without
// a leading slash for a path below it, and the cleaned path for one outside.
std::string rel(std::string_view root, std::string_view path);

}  // namespace common::lexpath
