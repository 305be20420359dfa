#pragma once
// Marks allocations that live for the whole process by design (type and meta
// registrations, registry loading) so that LeakSanitizer does not report them.
// Use it only around such one-time set-up, never around the code under test.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace oxutest {

class OneTimeAllocations {
public:
#if defined(__SANITIZE_ADDRESS__)
    OneTimeAllocations() { __lsan_disable(); }
    ~OneTimeAllocations() { __lsan_enable(); }
#else
    OneTimeAllocations() {}
    ~OneTimeAllocations() {}
#endif
    OneTimeAllocations(const OneTimeAllocations&) = delete;
    OneTimeAllocations& operator=(const OneTimeAllocations&) = delete;
};

} // namespace oxutest
