// A failed allocation on demand, for the tests of what the server does when memory runs out: the test
// runner's global allocation functions fail the one allocation a test names.
#pragma once

#include <cstddef>

namespace ov::httpdtest {

// The next allocation through operator new of exactly size bytes throws std::bad_alloc, once.
void FailNextAllocationOf(std::size_t size);

}  // namespace ov::httpdtest
