// Where the tests find the source tree and their data (tests/data). The
// paths are compiled into one generated file per build, not into every test,
// so that a clone in another folder still reuses the compiler cache for the
// tests.
#pragma once

namespace ombrel_test {
const char* source_dir();
const char* testdata_dir();
}  // namespace ombrel_test
