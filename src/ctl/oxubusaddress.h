#pragma once
// D-Bus addresses as they may be shown to the user. Only the keys that locate
// a bus keep their values (a socket's path or directory, a host and port, the
// server's guid); every other value, the user part of a "user@host", and an
// element or pair that does not parse are cut out ("***"), since nothing says
// what they carry.

#include <string>

std::string OxuBusAddressShown(const std::string& address);

// `text` (GIO quotes the address, an element or a pair of it in its errors)
// with every such quotation of `address` replaced by its shown form.
std::string OxuBusAddressScrub(const std::string& text, const std::string& address);
