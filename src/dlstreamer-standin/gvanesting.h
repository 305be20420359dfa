#pragma once
// Nesting checks run before a recursive parser sees a file: json-glib and
// OpenCV's FileStorage recurse once a level, and a file nested deep enough
// (100,000 levels) overflows the stack of the thread that parses it.

#include <string>

// No more than `limit` levels of [ and { outside strings.
bool GvaJsonNestedWithin(const std::string& text, int limit);

// The same for a text that OpenCV's FileStorage reads: XML elements when it
// starts with '<', else the [ and { of its JSON or YAML.
bool GvaStorageNestedWithin(const std::string& text, int limit);
